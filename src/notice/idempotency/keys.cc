#include "notice/idempotency/keys.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/json/value.h"
#include "base/reflect.h"
#include "mysql/mysql.h"

namespace notice::idempotency {
namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// What a request's body_hash is of: the body's JSON value in the system's form, else its bytes;
// with an API key, its name before them.
std::string hashed(std::string_view body, std::string_view caller) {
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string text = v.is_discarded() ? std::string(body) : base::json::MarshalValue(v);
  if (caller.empty()) return text;
  return "api key " + std::string(caller) + "\n" + text;
}

// A kept row as Take reads it.
struct keptRow {
  std::string Route;
  std::string BodyHash;
  std::optional<int64_t> Status;
  std::optional<std::string> Answer;
  std::optional<int64_t> NoticeID;

  static constexpr std::string_view kTypeName = "idempotency.keptRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Route", "", "route", &keptRow::Route},
                      Field{"BodyHash", "", "body_hash", &keptRow::BodyHash},
                      Field{"Status", "", "status", &keptRow::Status},
                      Field{"Answer", "", "answer", &keptRow::Answer},
                      Field{"NoticeID", "", "notice_id", &keptRow::NoticeID}};
  }
};

// 32 random hex digits.
std::string newToken() {
  unsigned char bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the generator, the time still tells two claims apart.
    const uint64_t now = std::chrono::system_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace

bool Valid(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

base::StatusOr<Keys::Claim> Keys::Take(std::string_view key, std::string_view route,
                                       std::string_view body, std::string_view caller) {
  const std::string k(key), r(route), hash = sha256Hex(hashed(body, caller));
  // A kept answer past its time, or a claim whose process is gone, makes room for this one;
  // and a few other answers past their time go.
  auto cleared = db_.Exec(
      "DELETE FROM idempotency_key WHERE idem_key = ? AND (created_at < UNIX_TIMESTAMP() - ? OR "
      "(status IS NULL AND created_at < UNIX_TIMESTAMP() - ?))",
      {k, kKeepSeconds, kAbandonedSeconds});
  // Another instance claiming or sweeping the same rows at once wins: its request has the key.
  if (mysql::IsLostRace(cleared.Err)) return Claim{Turn::kInFlight, {}, {}};
  if (!cleared.Err.ok()) return cleared.Err;
  // The sweep is housekeeping: the next claim sweeps what this one could not.
  db_.Exec("DELETE FROM idempotency_key WHERE created_at < UNIX_TIMESTAMP() - ? LIMIT " +
               std::to_string(kSweep),
           {kKeepSeconds})
      .Err.IgnoreError();
  const std::string token = newToken();
  auto claimed = db_.Exec(
      "INSERT IGNORE INTO idempotency_key (idem_key, route, body_hash, claim, created_at) "
      "VALUES (?, ?, ?, ?, UNIX_TIMESTAMP())",
      {k, r, hash, token});
  // A claim that loses at commit (a cluster's certification, 1213) lost to another instance's.
  if (mysql::IsLostRace(claimed.Err)) return Claim{Turn::kInFlight, {}, {}};
  if (!claimed.Err.ok()) return claimed.Err;
  if (claimed.RowsAffected == 1) return Claim{Turn::kHandle, {}, token};

  keptRow kept;
  auto found =
      db_.First(kept,
                "SELECT route, body_hash, status, answer, notice_id FROM idempotency_key WHERE "
                "idem_key = ?",
                {k});
  // Gone between the two statements (given up): the caller may try again.
  if (base::IsNotFound(found.Err)) return Claim{Turn::kInFlight, {}};
  if (!found.Err.ok()) return found.Err;
  // A claim kept before bodies were compared as JSON holds the hash of the body's bytes.
  const bool same = kept.BodyHash == hash || (caller.empty() && kept.BodyHash == sha256Hex(body));
  if (kept.Route != r || !same) return Claim{Turn::kMismatch, {}};
  if (!kept.Status) return Claim{Turn::kInFlight, {}};
  return Claim{Turn::kReplay,
               {static_cast<int>(*kept.Status), kept.Answer.value_or(""), kept.NoticeID}};
}

base::Status Keys::Keep(std::string_view key, std::string_view token, const Answer& answer) {
  mysql::Value notice = nullptr;
  if (answer.noticeID) notice = *answer.noticeID;
  // Safe to repeat (the claim's own row): a lost race must not leave a stored notice's key
  // without its answer, or its retry would store it again.
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec(
               "UPDATE idempotency_key SET status = ?, answer = ?, notice_id = ? WHERE idem_key = "
               "? AND claim = ?",
               {int64_t{answer.status}, answer.body, notice, std::string(key), std::string(token)});
         })
      .Err;
}

base::Status Keys::Release(std::string_view key, std::string_view token) {
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec(
               "DELETE FROM idempotency_key WHERE idem_key = ? AND claim = ? AND status IS NULL",
               {std::string(key), std::string(token)});
         })
      .Err;
}

}  // namespace notice::idempotency
