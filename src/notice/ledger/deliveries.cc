#include "notice/ledger/deliveries.h"

#include <string>
#include <string_view>
#include <vector>

#include "mysql/multirow.h"
#include "mysql/mysql.h"

namespace notice::ledger {
namespace {

// Followers per look-up of what they were sent lately.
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

// An accepted send as AcceptedSince reads it.
struct acceptedRow {
  int64_t MessageID = 0;
  base::Time Cycle;
  int64_t Position = 0;
  std::string OpenID;
  base::Time SentAt;
  std::string Payload;
  std::string Data;

  static constexpr std::string_view kTypeName = "ledger.acceptedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MessageID", "", "message_id", &acceptedRow::MessageID},
                      Field{"Cycle", "", "cycle", &acceptedRow::Cycle},
                      Field{"Position", "", "position", &acceptedRow::Position},
                      Field{"OpenID", "", "openid", &acceptedRow::OpenID},
                      Field{"SentAt", "", "sent_at", &acceptedRow::SentAt},
                      Field{"Payload", "", "msg_content", &acceptedRow::Payload},
                      Field{"Data", "", "data", &acceptedRow::Data}};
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
        "SELECT d.message_id, d.`cycle`, d.`position`, d.openid, d.sent_at, m.msg_content, "
        "rd.data FROM delivery d JOIN message m ON m.id = d.message_id LEFT JOIN "
        "message_recipient_data rd ON rd.message_id = d.message_id AND rd.`position` = "
        "d.`position` WHERE d.state IN ('sent', 'delivered', 'blocked', 'system_failed') AND "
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
                     std::move(r.Payload),
                     std::move(r.Data)});
    }
  }
  return out;
}

namespace {

// The columns of a row as the runs write it.
constexpr std::string_view kInsertHead =
    "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
    "msgid, recorded_at, sent_at, finished_at) VALUES ";

// What a row recorded again becomes: pending; with keepHandled, a handled one is left as it is
// (its state is assigned last, so that the other columns see the state it had).
std::string pendingAgain(bool keepHandled) {
  if (!keepHandled) {
    return " ON DUPLICATE KEY UPDATE openid = VALUES(openid), state = 'pending', errcode = NULL, "
           "errmsg = '', msgid = NULL, recorded_at = VALUES(recorded_at), sent_at = NULL, "
           "finished_at = NULL";
  }
  const std::string handled = std::string("state IN (") + kHandledStates + ")";
  auto keep = [&](std::string_view column, std::string_view value) {
    return std::string(column) + " = IF(" + handled + ", " + std::string(column) + ", " +
           std::string(value) + ")";
  };
  return " ON DUPLICATE KEY UPDATE " + keep("openid", "VALUES(openid)") + ", " +
         keep("errcode", "NULL") + ", " + keep("errmsg", "''") + ", " + keep("msgid", "NULL") +
         ", " + keep("recorded_at", "VALUES(recorded_at)") + ", " + keep("sent_at", "NULL") + ", " +
         keep("finished_at", "NULL") + ", " + keep("state", "'pending'");
}

// A pending row's key and recipient, as the runs read it.
struct pendingRecipient {
  int64_t ID = 0;
  int64_t MessageID = 0;
  base::Time Cycle;
  int64_t Position = 0;
  std::string OpenID;

  static constexpr std::string_view kTypeName = "ledger.pendingRecipient";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"ID", "", "id", &pendingRecipient::ID},
                      Field{"MessageID", "", "message_id", &pendingRecipient::MessageID},
                      Field{"Cycle", "", "cycle", &pendingRecipient::Cycle},
                      Field{"Position", "", "position", &pendingRecipient::Position},
                      Field{"OpenID", "", "openid", &pendingRecipient::OpenID}};
  }
};

// A row whose state a change moves on, as its event tells it.
struct changedRow {
  int64_t ID = 0;
  int64_t MessageID = 0;
  base::Time Cycle;
  int64_t Position = 0;
  std::string OpenID;
  std::optional<int64_t> Errcode;
  std::string Errmsg;
  std::optional<int64_t> MsgID;

  static constexpr std::string_view kTypeName = "ledger.changedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"ID", "", "id", &changedRow::ID},
                      Field{"MessageID", "", "message_id", &changedRow::MessageID},
                      Field{"Cycle", "", "cycle", &changedRow::Cycle},
                      Field{"Position", "", "position", &changedRow::Position},
                      Field{"OpenID", "", "openid", &changedRow::OpenID},
                      Field{"Errcode", "", "errcode", &changedRow::Errcode},
                      Field{"Errmsg", "", "errmsg", &changedRow::Errmsg},
                      Field{"MsgID", "", "msgid", &changedRow::MsgID}};
  }

  // Its event once it took state (and errmsg, when given) at at.
  Event EventOf(std::string_view state, const std::optional<std::string>& errmsg,
                const base::Time& at) const {
    return {{MessageID, Cycle, Position},
            OpenID,
            std::string(state),
            {Errcode, errmsg.value_or(Errmsg), MsgID},
            at};
  }
};

// The columns changedRow reads.
constexpr std::string_view kChangedColumns =
    "SELECT id, message_id, `cycle`, `position`, openid, errcode, errmsg, msgid FROM delivery ";

// A notice's cycle.
struct cycleRow {
  int64_t MessageID = 0;
  base::Time Cycle;

  static constexpr std::string_view kTypeName = "ledger.cycleRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MessageID", "", "message_id", &cycleRow::MessageID},
                      Field{"Cycle", "", "cycle", &cycleRow::Cycle}};
  }
};

// Rows a cancel closes per statement: a notice of a million recipients is not one transaction.
constexpr int64_t kCancelChunk = 10000;
// Rows closed per transaction with their events, read and locked first.
constexpr int64_t kEventsChunk = 1000;

const std::string kSupersededErrmsg =
    "not sent: the notice was due again and its next cycle went to every recipient";

}  // namespace

base::Status Deliveries::RecordPending(std::vector<PendingRow>& rows, Recording how) {
  const base::Time now = base::Time::Now();
  std::vector<mysql::Value> args;
  args.reserve(rows.size() * 5);
  for (const PendingRow& r : rows) {
    args.insert(args.end(), {r.key.MessageID, r.key.Cycle, r.key.Position, r.OpenID, now});
  }
  // A cycle's first record is a plain insert, whose rows' ids come back in their order (for
  // the marks to find them by); a record again makes rows of the same key pending again.
  const bool fresh = how == Recording::kNew;
  const std::string tail = fresh ? " RETURNING id" : pendingAgain(how == Recording::kKeepHandled);
  const mysql::MultiRow insert{kInsertHead, "(?,?,?,?,'pending',NULL,'',NULL,?,NULL,NULL)", tail,
                               5};
  size_t next = 0;  // the row whose id comes next
  return insert
      .Run(args, kRowsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             if (!fresh) return db_.Exec(sql, part);
             mysql::Rows ids;
             mysql::Outcome o = db_.Query(ids, sql, part);
             for (const auto& id : ids.Data) {
               if (next < rows.size() && !id.empty() && id[0]) rows[next].ID = std::stoll(*id[0]);
               ++next;
             }
             return o;
           })
      .Err;
}

base::Status Deliveries::SupersedePending(int64_t messageID, const base::Time& cycle) {
  if (events_.Wants(kFailed)) {
    return closeWithEvents(messageID, cycle, kFailed, kSupersededErrmsg).status();
  }
  return db_
      .Exec(
          "UPDATE delivery SET state = 'failed', errmsg = 'not sent: the notice was due again "
          "and its next cycle went to every recipient' WHERE message_id = ? AND state = "
          "'pending' AND `cycle` <> ?",
          {messageID, cycle})
      .Err;
}

base::StatusOr<int64_t> Deliveries::closeWithEvents(int64_t messageID,
                                                    const std::optional<base::Time>& keep,
                                                    const std::string& state,
                                                    const std::string& errmsg) {
  int64_t closed = 0;
  for (;;) {
    std::vector<changedRow> rows;
    mysql::Committed c;
    // Safe to repeat; a run's marks on another node can race it.
    mysql::Outcome o = mysql::RepeatOnLostRace([&] {
      c = db_.Transact([&](mysql::Tx& tx) {
        // The rows are read and locked first, so that each event is of a row this closes.
        std::string sql =
            std::string(kChangedColumns) + "WHERE message_id = ? AND state = 'pending'";
        std::vector<mysql::Value> args{messageID};
        if (keep) {
          sql += " AND `cycle` <> ?";
          args.emplace_back(*keep);
        }
        sql += " ORDER BY id LIMIT ? FOR UPDATE";
        args.emplace_back(kEventsChunk);
        if (base::Status err = tx.Find(rows, sql, args).Err; !err.ok()) return err;
        if (rows.empty()) return base::Status();
        std::string update = "UPDATE delivery SET state = ?, errmsg = ? WHERE id IN (";
        std::vector<mysql::Value> ids{state, errmsg};
        std::vector<Event> events;
        const base::Time now = base::Time::Now();
        for (const changedRow& r : rows) {
          update += ids.size() == 2 ? "?" : ",?";
          ids.emplace_back(r.ID);
          events.push_back(r.EventOf(state, errmsg, now));
        }
        update += ")";
        if (base::Status err = tx.Exec(update, ids).Err; !err.ok()) return err;
        return WriteEvents(tx, events_, events);
      });
      return mysql::Outcome{c.Err, 0, 0};
    });
    if (!o.Err.ok()) return o.Err;
    closed += static_cast<int64_t>(rows.size());
    if (static_cast<int64_t>(rows.size()) < kEventsChunk) return closed;
  }
}

base::Status Deliveries::RecordMarks(const std::vector<Mark>& marks) {
  const base::Time now = base::Time::Now();
  std::vector<mysql::Value> args;
  args.reserve(marks.size() * 11);
  for (const Mark& m : marks) {
    args.insert(args.end(),
                {m.ID > 0 ? mysql::Value(m.ID) : mysql::Value(nullptr), m.key.MessageID,
                 m.key.Cycle, m.key.Position, m.OpenID, m.State, nullable(m.Result.Errcode),
                 errmsgOf(m.Result.Errmsg), nullable(m.Result.MsgID), now,
                 m.SentAt ? mysql::Value(*m.SentAt) : mysql::Value(nullptr)});
  }
  // By the row's id when known: the statement then finds the row by its primary key, instead
  // of inserting one that its unique key refuses and taking that back (and a fresh id).
  static const mysql::MultiRow upsert{
      "INSERT INTO delivery (id, message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
      "msgid, recorded_at, sent_at, finished_at) VALUES ",
      "(?,?,?,?,?,?,?,?,?,?,?,NULL)",
      " ON DUPLICATE KEY UPDATE state = IF(state = 'cancelled' AND VALUES(state) = "
      "'pending', state, VALUES(state)), errcode = VALUES(errcode), "
      "errmsg = VALUES(errmsg), msgid = VALUES(msgid), sent_at = VALUES(sent_at)",
      11};
  std::vector<Event> events;
  for (const Mark& m : marks) {
    if (!events_.Wants(m.State)) continue;
    events.push_back({m.key,
                      m.OpenID,
                      m.State,
                      {m.Result.Errcode, errmsgOf(m.Result.Errmsg), m.Result.MsgID},
                      now});
  }
  if (events.empty()) {
    return upsert
        .Run(args, kRowsPerStatement,
             [&](std::string_view sql, const std::vector<mysql::Value>& part) {
               return db_.Exec(sql, part);
             })
        .Err;
  }
  // The marks and their events in one transaction: a batch written again after a failure
  // writes both again, or neither was written.
  return db_
      .Transact([&](mysql::Tx& tx) {
        base::Status err =
            upsert
                .Run(args, kRowsPerStatement,
                     [&](std::string_view sql, const std::vector<mysql::Value>& part) {
                       return tx.Exec(sql, part);
                     })
                .Err;
        if (!err.ok()) return err;
        return WriteEvents(tx, events_, events);
      })
      .Err;
}

base::StatusOr<std::vector<PendingCycle>> Deliveries::PendingCycles(model::RemindType type) {
  std::vector<cycleRow> keys;
  // From the active notices of the type to their pending rows, over the index on (message_id,
  // state).
  if (base::Status err = db_.Find(keys,
                                  "select straight_join d.message_id, d.`cycle` from message m "
                                  "join message_type mt on m.msg_type_id = mt.id join delivery d "
                                  "on d.message_id = m.id and d.state = 'pending' where m.status "
                                  "= 1 and mt.remind_type_id = ? group by d.message_id, d.`cycle` "
                                  "order by d.message_id, d.`cycle`",
                                  {static_cast<int64_t>(type)})
                             .Err;
      !err.ok()) {
    return err;
  }
  std::vector<PendingCycle> out;
  for (const cycleRow& k : keys) {
    // A delay cycle is counted once: one of its sends was accepted (or held back) before.
    mysql::Rows counted;
    auto c = db_.Query(counted,
                       "SELECT 1 FROM delivery WHERE message_id = ? AND `cycle` = ? AND state NOT "
                       "IN ('pending', 'failed') LIMIT 1",
                       {k.MessageID, k.Cycle});
    if (!c.Err.ok()) return c.Err;
    out.push_back({k.MessageID, k.Cycle, !counted.Data.empty()});
  }
  return out;
}

base::StatusOr<std::vector<PendingRow>> Deliveries::PendingRows(int64_t messageID,
                                                                const base::Time& cycle,
                                                                int64_t after, int64_t limit) {
  std::vector<pendingRecipient> rows;
  base::Status err = db_.Find(rows,
                              "SELECT id, message_id, `cycle`, `position`, openid FROM delivery "
                              "WHERE message_id = ? AND `cycle` = ? AND `position` > ? AND state "
                              "= 'pending' ORDER BY `position` LIMIT ?",
                              {messageID, cycle, after, limit})
                         .Err;
  if (!err.ok()) return err;
  std::vector<PendingRow> out;
  out.reserve(rows.size());
  for (pendingRecipient& r : rows) {
    out.push_back({{r.MessageID, r.Cycle, r.Position}, std::move(r.OpenID), r.ID});
  }
  return out;
}

base::StatusOr<bool> Deliveries::HasRows(int64_t messageID, const base::Time& cycle) {
  mysql::Rows rows;
  auto o = db_.Query(rows, "SELECT 1 FROM delivery WHERE message_id = ? AND `cycle` = ? LIMIT 1",
                     {messageID, cycle});
  if (!o.Err.ok()) return o.Err;
  return !rows.Data.empty();
}

base::StatusOr<bool> Deliveries::HasHandled(int64_t messageID, const base::Time& cycle) {
  mysql::Rows rows;
  auto o = db_.Query(rows,
                     std::string("SELECT 1 FROM delivery WHERE message_id = ? AND `cycle` = ? AND "
                                 "state IN (") +
                         kHandledStates + ") LIMIT 1",
                     {messageID, cycle});
  if (!o.Err.ok()) return o.Err;
  return !rows.Data.empty();
}

base::StatusOr<Deliveries::Cancelled> Deliveries::CancelPending(int64_t messageID) {
  Cancelled c;
  if (events_.Wants(kCancelled)) {
    base::StatusOr<int64_t> closed =
        closeWithEvents(messageID, std::nullopt, kCancelled, kCancelledErrmsg);
    if (!closed.ok()) return closed.status();
    c.closed = *closed;
  }
  while (!events_.Wants(kCancelled)) {
    // Safe to repeat; a run's marks on another node can race it.
    auto o = mysql::RepeatOnLostRace([&] {
      return db_.Exec(
          "UPDATE delivery SET state = ?, errmsg = ? WHERE message_id = ? AND state = ? LIMIT ?",
          {std::string(kCancelled), std::string(kCancelledErrmsg), messageID, std::string(kPending),
           kCancelChunk});
    });
    if (!o.Err.ok()) return o.Err;
    c.closed += o.RowsAffected;
    if (o.RowsAffected < kCancelChunk) break;
  }
  mysql::Rows newest;
  auto o = db_.Query(newest, "SELECT MAX(`cycle`) FROM delivery WHERE message_id = ?", {messageID});
  if (!o.Err.ok()) return o.Err;
  if (newest.Data.empty() || !newest.Data[0][0]) return c;
  c.started = true;
  mysql::Rows counts;
  o = db_.Query(counts,
                "SELECT COUNT(*), COALESCE(SUM(state = ?), 0) FROM delivery WHERE message_id = ? "
                "AND `cycle` = ?",
                {std::string(kCancelled), messageID, mysql::Value(*newest.Data[0][0])});
  if (!o.Err.ok()) return o.Err;
  if (!counts.Data.empty() && counts.Data[0][0] && counts.Data[0][1]) {
    c.cycleRows = std::stoll(*counts.Data[0][0]);
    c.cancelled = std::stoll(*counts.Data[0][1]);
  }
  return c;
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
  if (!events_.Wants(state)) {
    auto o = mysql::RepeatOnLostRace([&] {
      return db_.Exec("UPDATE delivery SET state = ?, finished_at = ? WHERE msgid = ?",
                      {std::string(state), finishedAt, msgID});
    });
    if (!o.Err.ok()) return o.Err;
    return o.RowsAffected;
  }
  // The rows whose state this changes, read and locked first, each an event: a report the
  // platform delivers again changes no state and makes none.
  int64_t changed = 0;
  auto o = mysql::RepeatOnLostRace([&] {
    mysql::Committed c = db_.Transact([&](mysql::Tx& tx) {
      std::vector<changedRow> rows;
      base::Status err =
          tx.Find(rows, std::string(kChangedColumns) + "WHERE msgid = ? AND state <> ? FOR UPDATE",
                  {msgID, std::string(state)})
              .Err;
      if (!err.ok()) return err;
      std::vector<Event> events;
      const base::Time now = base::Time::Now();
      for (const changedRow& r : rows) events.push_back(r.EventOf(state, std::nullopt, now));
      mysql::Outcome updated =
          tx.Exec("UPDATE delivery SET state = ?, finished_at = ? WHERE msgid = ?",
                  {std::string(state), finishedAt, msgID});
      if (!updated.Err.ok()) return updated.Err;
      changed = updated.RowsAffected;
      return WriteEvents(tx, events_, events);
    });
    return mysql::Outcome{c.Err, changed, 0};
  });
  if (!o.Err.ok()) return o.Err;
  return changed;
}

}  // namespace notice::ledger
