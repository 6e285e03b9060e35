// The Idempotency-Key of the POST routes: the first request with a key is handled and its
// answer kept for 24 hours (table idempotency_key, shared by every instance on the database);
// a later request with the same key, route and body gets that answer again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "mysql/fwd.h"

namespace notice::idempotency {

// An answer as it is kept and given again.
struct Answer {
  int status = 200;
  std::string body;
  std::optional<int64_t> noticeID;      // the Notice-Id header
  std::string warning{};                // the Warning header of the first answer; not kept
  std::optional<int64_t> recipients{};  // the Notice-Recipients header of the first; not kept
};

// Whether key is one: 1 to 255 visible ASCII characters (0x21 to 0x7E).
bool Valid(std::string_view key);

class Keys {
 public:
  // How long an answer is kept.
  static constexpr int64_t kKeepSeconds = 24 * 60 * 60;
  // A claim whose request has not been answered after this long is taken as abandoned (its
  // process ended while handling it); far longer than a request is ever handled.
  static constexpr int64_t kAbandonedSeconds = 600;
  // Kept answers past their time removed at each claim, at most.
  static constexpr int64_t kSweep = 100;

  // What a request with a key is to do.
  enum class Turn {
    kHandle,    // the first with its key: handle it, then Keep or Release
    kReplay,    // answered before: give answer again
    kInFlight,  // the first with its key is still being handled (409)
    kMismatch,  // the key came with another route or body (422)
  };
  struct Claim {
    Turn turn = Turn::kHandle;
    Answer answer{};      // kReplay: the kept answer
    std::string token{};  // kHandle: the claim's own token, for Keep and Release
  };

  // db must outlive the keys.
  explicit Keys(mysql::DB& db) : db_(db) {}

  // Claims key for a request of route with body, made with the API key caller (empty without
  // keys). Two bodies are the same request when they hold the same JSON value, however written
  // (white space, the order of members), or, when not JSON, the same bytes; a request made
  // with another API key is another request. The error is the database's.
  base::StatusOr<Claim> Take(std::string_view key, std::string_view route, std::string_view body,
                             std::string_view caller = "");
  // Keeps the answer to the request whose claim of key is token (a claim taken over as
  // abandoned meanwhile is left to its new holder).
  base::Status Keep(std::string_view key, std::string_view token, const Answer& answer);
  // Gives the claim up (its request was not answered, or failed), so that a retry is handled.
  base::Status Release(std::string_view key, std::string_view token);

 private:
  mysql::DB& db_;
};

}  // namespace notice::idempotency
