// The record of callbacks seen lately (table callback_seen), shared by every instance on the
// database. The platform delivers a callback again when an answer takes over 5 seconds (three
// tries in all); a repeated delivery within a minute gets the first one's reply content
// instead of being handled again. Entries older than a minute are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "mysql/fwd.h"
#include "wx/fwd.h"

namespace notice::callbacks {

class SeenCallbacks {
 public:
  // How long a repeated delivery waits for the first one's reply: the platform's own wait.
  static constexpr std::chrono::milliseconds kWait{5000};

  // db: the pool the record lives in; it must outlive the record.
  explicit SeenCallbacks(mysql::DB& db) : db_(db) {}

  // The key of a callback: "msg:" and the MsgId for a message, "event:" and the Event,
  // CreateTime and FromUserName for an event; empty (not recorded) when a part is missing or
  // the key is too long to store.
  static std::string KeyOf(const wx::TextMessage& msg);
  static std::string KeyOf(const wx::SubscribeEvent& event);

  // Records key as being handled. True: it was not seen within the last minute, and the
  // caller handles it and calls Answered. False: an earlier delivery has it, or another
  // instance claimed it at the same moment (a lost race). A record that cannot be written for
  // another reason counts as not seen, so that a database failure never loses a callback.
  bool Claim(const std::string& key);
  // Stores the reply content of a claimed key. On failure repeated deliveries get no reply.
  base::Status Answered(const std::string& key, const std::string& content);
  // The reply content of an earlier delivery, waiting up to wait while that one is still being
  // handled; none when it has no reply by then.
  std::optional<std::string> Reply(const std::string& key, std::chrono::milliseconds wait);

 private:
  // Drops the entries older than a minute, at most once a minute per process.
  void purge();

  mysql::DB& db_;
  std::atomic<int64_t> nextPurge_{0};  // steady clock, seconds
};

}  // namespace notice::callbacks
