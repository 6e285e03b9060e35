#include "notice/idempotency/keys.h"

#include <openssl/sha.h>

#include <cstdio>
#include <tuple>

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

}  // namespace

bool Valid(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

base::StatusOr<Keys::Claim> Keys::Take(std::string_view key, std::string_view route,
                                       std::string_view body) {
  const std::string k(key), r(route), hash = sha256Hex(body);
  // A kept answer past its time, or a claim whose process is gone, makes room for this one.
  auto cleared = db_.Exec(
      "DELETE FROM idempotency_key WHERE idem_key = ? AND (created_at < UNIX_TIMESTAMP() - ? OR "
      "(status IS NULL AND created_at < UNIX_TIMESTAMP() - ?))",
      {k, kKeepSeconds, kAbandonedSeconds});
  if (!cleared.Err.ok()) return cleared.Err;
  auto claimed = db_.Exec(
      "INSERT IGNORE INTO idempotency_key (idem_key, route, body_hash, created_at) "
      "VALUES (?, ?, ?, UNIX_TIMESTAMP())",
      {k, r, hash});
  if (!claimed.Err.ok()) return claimed.Err;
  if (claimed.RowsAffected == 1) return Claim{Turn::kHandle, {}};

  keptRow kept;
  auto found =
      db_.First(kept,
                "SELECT route, body_hash, status, answer, notice_id FROM idempotency_key WHERE "
                "idem_key = ?",
                {k});
  // Gone between the two statements (given up): the caller may try again.
  if (base::IsNotFound(found.Err)) return Claim{Turn::kInFlight, {}};
  if (!found.Err.ok()) return found.Err;
  if (kept.Route != r || kept.BodyHash != hash) return Claim{Turn::kMismatch, {}};
  if (!kept.Status) return Claim{Turn::kInFlight, {}};
  return Claim{Turn::kReplay,
               {static_cast<int>(*kept.Status), kept.Answer.value_or(""), kept.NoticeID}};
}

base::Status Keys::Keep(std::string_view key, const Answer& answer) {
  mysql::Value notice = nullptr;
  if (answer.noticeID) notice = *answer.noticeID;
  return db_
      .Exec("UPDATE idempotency_key SET status = ?, answer = ?, notice_id = ? WHERE idem_key = ?",
            {int64_t{answer.status}, answer.body, notice, std::string(key)})
      .Err;
}

base::Status Keys::Release(std::string_view key) {
  return db_
      .Exec("DELETE FROM idempotency_key WHERE idem_key = ? AND status IS NULL", {std::string(key)})
      .Err;
}

}  // namespace notice::idempotency
