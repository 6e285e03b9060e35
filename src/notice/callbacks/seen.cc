#include "notice/callbacks/seen.h"

#include <thread>

#include "mysql/mysql.h"
#include "wx/account.h"

namespace notice::callbacks {
namespace {

constexpr size_t kLongestKey = 255;  // the column's width

std::string bounded(std::string key) { return key.size() <= kLongestKey ? key : std::string(); }

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string SeenCallbacks::KeyOf(const wx::TextMessage& msg) {
  if (msg.MsgId.empty()) return "";
  return bounded("msg:" + msg.MsgId);
}

std::string SeenCallbacks::KeyOf(const wx::SubscribeEvent& event) {
  if (event.Event.empty() || event.CreateTime.empty() || event.FromUserName.empty()) return "";
  return bounded("event:" + event.Event + ":" + event.CreateTime + ":" + event.FromUserName);
}

bool SeenCallbacks::Claim(const std::string& key) {
  purge();
  // A new key is inserted (1 row changed); an entry older than a minute is taken over as if
  // new (2); an entry of the last minute stays as it is (0): the callback was seen.
  // A lost race may be with anything that locks the entry (the purge, say): the claim is
  // repeated, and sees the entry of an instance that claimed the same key at the same moment.
  // One that keeps losing is such an instance's claim (on a cluster, one of two nodes' inserts
  // fails its certification): that instance has the callback.
  mysql::Outcome o = mysql::RepeatOnLostRace([&] {
    return db_.Exec(
        "INSERT INTO callback_seen (callback_key, reply, seen_at) VALUES (?, NULL, "
        "UNIX_TIMESTAMP()) "
        "ON DUPLICATE KEY UPDATE reply = IF(seen_at < UNIX_TIMESTAMP() - 60, NULL, reply), "
        "seen_at = IF(seen_at < UNIX_TIMESTAMP() - 60, UNIX_TIMESTAMP(), seen_at)",
        {key});
  });
  if (mysql::IsLostRace(o.Err)) return false;
  return !o.Err.ok() || o.RowsAffected != 0;
}

base::Status SeenCallbacks::Answered(const std::string& key, const std::string& content) {
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec("UPDATE callback_seen SET reply = ? WHERE callback_key = ?",
                           {content, key});
         })
      .Err;
}

std::optional<std::string> SeenCallbacks::Reply(const std::string& key,
                                                std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    mysql::Rows rows;
    mysql::Outcome o =
        db_.Query(rows, "SELECT reply FROM callback_seen WHERE callback_key = ?", {key});
    if (!o.Err.ok()) return std::nullopt;
    if (!rows.Data.empty() && rows.Data[0][0]) return *rows.Data[0][0];
    // The first delivery is still being handled, here or on another instance; on a cluster,
    // its entry may not have reached this node yet.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SeenCallbacks::purge() {
  int64_t now = steadySeconds();
  int64_t due = nextPurge_.load();
  if (now < due || !nextPurge_.compare_exchange_strong(due, now + 60)) return;
  // A failure leaves the old entries for the next purge, a minute later.
  db_.Exec("DELETE FROM callback_seen WHERE seen_at < UNIX_TIMESTAMP() - 60").Err.IgnoreError();
}

}  // namespace notice::callbacks
