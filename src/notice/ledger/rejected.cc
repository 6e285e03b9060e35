#include "notice/ledger/rejected.h"

#include <tuple>

#include "base/reflect.h"
#include "mysql/multirow.h"
#include "mysql/mysql.h"

namespace notice::ledger {
namespace {

struct rejectionRow {
  int64_t MessageID = 0;
  int64_t Position = 0;
  std::string OpenID;
  int64_t Errcode = 0;
  std::string Errmsg;

  static constexpr std::string_view kTypeName = "ledger.rejectionRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MessageID", "", "message_id", &rejectionRow::MessageID},
                      Field{"Position", "", "position", &rejectionRow::Position},
                      Field{"OpenID", "", "openid", &rejectionRow::OpenID},
                      Field{"Errcode", "", "errcode", &rejectionRow::Errcode},
                      Field{"Errmsg", "", "errmsg", &rejectionRow::Errmsg}};
  }
};

// Rows per statement of a record, and rows a close changes per statement (a notice of a
// million recipients is not one transaction).
constexpr size_t kRowsPerStatement = 500;
constexpr int64_t kCloseChunk = 10000;

}  // namespace

base::Status Rejections::Record(const std::vector<Rejection>& rejections) {
  if (rejections.empty()) return {};
  const base::Time now = base::Time::Now();
  std::vector<mysql::Value> args;
  args.reserve(rejections.size() * 6);
  for (const Rejection& r : rejections) {
    args.insert(args.end(), {r.MessageID, r.Position, r.OpenID, r.Errcode, r.Errmsg, now});
  }
  // Safe to repeat: a commit tried again finds its rows there.
  static const mysql::MultiRow insert{
      "INSERT INTO delivery_rejected (message_id, `position`, openid, errcode, errmsg, "
      "rejected_at) VALUES ",
      "(?,?,?,?,?,?)", " ON DUPLICATE KEY UPDATE message_id = message_id", 6};
  return insert
      .Run(args, kRowsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             return db_.Exec(sql, part);
           })
      .Err;
}

base::StatusOr<bool> Rejections::Any(int64_t messageID) {
  mysql::Rows rows;
  auto o =
      db_.Query(rows, "SELECT 1 FROM delivery_rejected WHERE message_id = ? LIMIT 1", {messageID});
  if (!o.Err.ok()) return o.Err;
  return !rows.Data.empty();
}

base::StatusOr<std::vector<Rejection>> Rejections::Between(int64_t messageID, int64_t first,
                                                           int64_t last) {
  std::vector<rejectionRow> rows;
  auto o = db_.Find(rows,
                    "SELECT message_id, `position`, openid, errcode, errmsg FROM "
                    "delivery_rejected WHERE message_id = ? AND `position` BETWEEN ? AND ? "
                    "ORDER BY `position`",
                    {messageID, first, last});
  if (!o.Err.ok()) return o.Err;
  std::vector<Rejection> out;
  out.reserve(rows.size());
  for (rejectionRow& r : rows) {
    out.push_back({r.MessageID, r.Position, std::move(r.OpenID), r.Errcode, std::move(r.Errmsg)});
  }
  return out;
}

base::StatusOr<int64_t> Rejections::ClosePending(int64_t messageID, const base::Time& cycle,
                                                 const SendResult& why) {
  int64_t closed = 0;
  for (;;) {
    // Safe to repeat; a run's marks on another node can race it.
    auto o = mysql::RepeatOnLostRace([&] {
      return db_.Exec(
          "UPDATE delivery SET state = ?, errcode = ?, errmsg = ? WHERE message_id = ? AND "
          "`cycle` = ? AND state = ? LIMIT ?",
          {std::string(kRejected), why.Errcode ? mysql::Value(*why.Errcode) : mysql::Value(nullptr),
           why.Errmsg, messageID, cycle, std::string(kPending), kCloseChunk});
    });
    if (!o.Err.ok()) return o.Err;
    closed += o.RowsAffected;
    if (o.RowsAffected < kCloseChunk) return closed;
  }
}

}  // namespace notice::ledger
