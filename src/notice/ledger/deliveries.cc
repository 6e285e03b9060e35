#include "notice/ledger/deliveries.h"

#include <string>
#include <string_view>
#include <vector>

#include "mysql/mysql.h"

namespace notice::ledger {
namespace {

// Rows per INSERT: a run with many recipients records them in a few statements.
constexpr size_t kPendingChunk = 500;

// The platform's errmsg is short; a failure's own text may not be. Kept to this many
// characters, cut between two UTF-8 sequences.
constexpr size_t kErrmsgMax = 1000;

std::string errmsgOf(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > kErrmsgMax) {
      return std::string(s.substr(0, i));
    }
  }
  return std::string(s);
}

mysql::Value nullable(const std::optional<int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

// A pending ledger row, and whether its cycle had an accepted send.
struct pendingRow {
  int64_t MessageID = 0;
  base::Time Cycle;
  int64_t Position = 0;
  std::string OpenID;
  int64_t Counted = 0;

  static constexpr std::string_view kTypeName = "ledger.pendingRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MessageID", "", "message_id", &pendingRow::MessageID},
                      Field{"Cycle", "", "cycle", &pendingRow::Cycle},
                      Field{"Position", "", "position", &pendingRow::Position},
                      Field{"OpenID", "", "openid", &pendingRow::OpenID},
                      Field{"Counted", "", "counted", &pendingRow::Counted}};
  }
};

// An accepted send as AcceptedSince reads it.
struct acceptedRow {
  int64_t MessageID = 0;
  base::Time Cycle;
  int64_t Position = 0;
  std::string OpenID;
  base::Time SentAt;
  std::string Payload;

  static constexpr std::string_view kTypeName = "ledger.acceptedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MessageID", "", "message_id", &acceptedRow::MessageID},
                      Field{"Cycle", "", "cycle", &acceptedRow::Cycle},
                      Field{"Position", "", "position", &acceptedRow::Position},
                      Field{"OpenID", "", "openid", &acceptedRow::OpenID},
                      Field{"SentAt", "", "sent_at", &acceptedRow::SentAt},
                      Field{"Payload", "", "msg_content", &acceptedRow::Payload}};
  }
};

}  // namespace

base::StatusOr<std::vector<AcceptedSend>> Deliveries::AcceptedSince(
    const std::vector<std::string>& openids, const base::Time& since) {
  std::vector<AcceptedSend> out;
  for (size_t from = 0; from < openids.size(); from += kPendingChunk) {
    size_t to = std::min(openids.size(), from + kPendingChunk);
    // The states of a send the platform accepted, whatever it reported afterwards.
    std::string sql =
        "SELECT d.message_id, d.`cycle`, d.`position`, d.openid, d.sent_at, m.msg_content "
        "FROM delivery d JOIN message m ON m.id = "
        "d.message_id WHERE d.state IN ('sent', 'delivered', 'blocked', 'system_failed') AND "
        "d.sent_at >= ? AND d.openid IN (";
    std::vector<mysql::Value> args{since};
    for (size_t i = from; i < to; ++i) {
      sql += i > from ? ",?" : "?";
      args.emplace_back(openids[i]);
    }
    sql += ")";
    std::vector<acceptedRow> rows;
    if (base::Status err = db_.Find(rows, sql, args).Err; !err.ok()) return err;
    for (acceptedRow& r : rows) {
      out.push_back({{r.MessageID, r.Cycle, r.Position},
                     std::move(r.OpenID),
                     r.SentAt,
                     std::move(r.Payload)});
    }
  }
  return out;
}

base::Status Deliveries::RecordPending(const std::vector<PendingRow>& rows) {
  const base::Time now = base::Time::Now();
  for (size_t from = 0; from < rows.size(); from += kPendingChunk) {
    size_t to = std::min(rows.size(), from + kPendingChunk);
    std::string sql =
        "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
        "msgid, recorded_at, sent_at, finished_at) VALUES ";
    std::vector<mysql::Value> args;
    args.reserve((to - from) * 5);
    for (size_t i = from; i < to; ++i) {
      if (i > from) sql += ',';
      sql += "(?,?,?,?,'pending',NULL,'',NULL,?,NULL,NULL)";
      const PendingRow& r = rows[i];
      args.emplace_back(r.key.MessageID);
      args.emplace_back(r.key.Cycle);
      args.emplace_back(r.key.Position);
      args.emplace_back(r.OpenID);
      args.emplace_back(now);
    }
    sql +=
        " ON DUPLICATE KEY UPDATE openid = VALUES(openid), state = 'pending', errcode = NULL, "
        "errmsg = '', msgid = NULL, recorded_at = VALUES(recorded_at), sent_at = NULL, "
        "finished_at = NULL";
    if (base::Status err = db_.Exec(sql, args).Err; !err.ok()) return err;
  }
  return {};
}

base::Status Deliveries::SupersedePending(int64_t messageID, const base::Time& cycle) {
  return db_
      .Exec(
          "UPDATE delivery SET state = 'failed', errmsg = 'not sent: the notice was due again "
          "and its next cycle went to every recipient' WHERE message_id = ? AND state = "
          "'pending' AND `cycle` <> ?",
          {messageID, cycle})
      .Err;
}

base::Status Deliveries::RecordMarks(const std::vector<Mark>& marks) {
  const base::Time now = base::Time::Now();
  for (size_t from = 0; from < marks.size(); from += kPendingChunk) {
    size_t to = std::min(marks.size(), from + kPendingChunk);
    std::string sql =
        "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
        "msgid, recorded_at, sent_at, finished_at) VALUES ";
    std::vector<mysql::Value> args;
    args.reserve((to - from) * 10);
    for (size_t i = from; i < to; ++i) {
      if (i > from) sql += ',';
      sql += "(?,?,?,?,?,?,?,?,?,?,NULL)";
      const Mark& m = marks[i];
      args.insert(args.end(),
                  {m.key.MessageID, m.key.Cycle, m.key.Position, m.OpenID, m.State,
                   nullable(m.Result.Errcode), errmsgOf(m.Result.Errmsg), nullable(m.Result.MsgID),
                   now, m.SentAt ? mysql::Value(*m.SentAt) : mysql::Value(nullptr)});
    }
    sql +=
        " ON DUPLICATE KEY UPDATE state = IF(state = 'cancelled' AND VALUES(state) = "
        "'pending', state, VALUES(state)), errcode = VALUES(errcode), "
        "errmsg = VALUES(errmsg), msgid = VALUES(msgid), sent_at = VALUES(sent_at)";
    if (base::Status err = db_.Exec(sql, args).Err; !err.ok()) return err;
  }
  return {};
}

base::StatusOr<std::vector<PendingRecipient>> Deliveries::Pending(model::RemindType type) {
  std::vector<pendingRow> rows;
  base::Status err =
      db_.Find(rows,
               "select d.message_id, d.`cycle`, d.`position`, d.openid, exists(select 1 from "
               "delivery x where x.message_id = d.message_id and x.`cycle` = d.`cycle` and "
               "x.state not in ('pending', 'failed')) as counted from delivery d join message m "
               "on m.id = d.message_id join message_type mt on m.msg_type_id = mt.id where "
               "d.state = 'pending' and m.status = 1 and mt.remind_type_id = ? "
               "order by d.message_id, d.`cycle`, d.`position`",
               {static_cast<int64_t>(type)})
          .Err;
  if (!err.ok()) return err;
  std::vector<PendingRecipient> out;
  out.reserve(rows.size());
  for (pendingRow& r : rows) {
    out.push_back({{r.MessageID, r.Cycle, r.Position}, std::move(r.OpenID), r.Counted != 0});
  }
  return out;
}

base::StatusOr<Deliveries::Cancelled> Deliveries::CancelPending(int64_t messageID) {
  // Safe to repeat; a run's marks on another node can race it.
  auto o = mysql::RepeatOnLostRace([&] {
    return db_.Exec(
        "UPDATE delivery SET state = ?, errmsg = ? WHERE message_id = ? AND state = ?",
        {std::string(kCancelled), std::string(kCancelledErrmsg), messageID, std::string(kPending)});
  });
  if (!o.Err.ok()) return o.Err;
  if (o.RowsAffected > 0) return Cancelled{o.RowsAffected, true};
  std::vector<model::Delivery> any;
  auto found = db_.Find(any,
                        "SELECT openid, `cycle`, state, errcode, errmsg, msgid, sent_at, "
                        "finished_at FROM delivery WHERE message_id = ? LIMIT 1",
                        {messageID});
  if (!found.Err.ok()) return found.Err;
  return Cancelled{0, !any.empty()};
}

base::StatusOr<std::vector<model::Delivery>> Deliveries::Query(int64_t messageID) {
  std::vector<model::Delivery> rows;
  auto o = db_.Find(rows,
                    "SELECT openid, `cycle`, state, errcode, errmsg, msgid, sent_at, finished_at "
                    "FROM delivery WHERE message_id = ? ORDER BY `cycle` DESC, `position`",
                    {messageID});
  if (!o.Err.ok()) return o.Err;
  return rows;
}

base::StatusOr<int64_t> Deliveries::Finished(int64_t msgID, std::string_view state,
                                             const base::Time& finishedAt) {
  // Safe to repeat; a run's marks on another node can race it.
  auto o = mysql::RepeatOnLostRace([&] {
    return db_.Exec("UPDATE delivery SET state = ?, finished_at = ? WHERE msgid = ?",
                    {std::string(state), finishedAt, msgID});
  });
  if (!o.Err.ok()) return o.Err;
  return o.RowsAffected;
}

}  // namespace notice::ledger
