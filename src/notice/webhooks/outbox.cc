/*
 * Reads, deletes and counts the rows of webhook_event, each operation built on a single SQL
 * statement. Results land in private row structs whose Fields tables tie the selected columns to
 * members, and are then passed on in the public types. Nothing marks a row as read: Oldest returns
 * the same events again until Delete removes their ids, so a caller deletes only what it has
 * finished with.
 */
#include "notice/webhooks/outbox.h"

#include <string>

#include "mysql/mysql.h"

namespace notice::webhooks {
namespace {

// An event as the outbox holds it, with its notice's metadata.
struct eventRow {
  int64_t ID = 0;
  std::string Type;
  int64_t MessageID = 0;
  std::string OpenID;
  int64_t Position = 0;
  base::Time Cycle;
  std::string State;
  std::optional<int64_t> Errcode;
  std::string Errmsg;
  std::optional<int64_t> MsgID;
  base::Time At;
  std::string Metadata;  // empty: none

  static constexpr std::string_view kTypeName = "webhooks.eventRow";
  static constexpr auto Fields() {
    using base::Field;
    using R = eventRow;
    // The third text of each entry is the column's name in the SELECT of Oldest, so the two are
    // changed together.
    return std::tuple{Field{"ID", "", "id", &R::ID},
                      Field{"Type", "", "type", &R::Type},
                      Field{"MessageID", "", "message_id", &R::MessageID},
                      Field{"OpenID", "", "openid", &R::OpenID},
                      Field{"Position", "", "position", &R::Position},
                      Field{"Cycle", "", "cycle", &R::Cycle},
                      Field{"State", "", "state", &R::State},
                      Field{"Errcode", "", "errcode", &R::Errcode},
                      Field{"Errmsg", "", "errmsg", &R::Errmsg},
                      Field{"MsgID", "", "msgid", &R::MsgID},
                      Field{"At", "", "at", &R::At},
                      Field{"Metadata", "", "metadata", &R::Metadata}};
  }
};

// Over an empty table COUNT(*) is 0 and MIN(at) is NULL, hence the optional.
struct backlogRow {
  int64_t Waiting = 0;
  std::optional<base::Time> Oldest;

  static constexpr std::string_view kTypeName = "webhooks.backlogRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Waiting", "", "waiting", &backlogRow::Waiting},
                      Field{"Oldest", "", "oldest", &backlogRow::Oldest}};
  }
};

}  // namespace

base::StatusOr<std::vector<model::WebhookEvent>> Outbox::Oldest(int64_t limit) {
  // The LEFT JOIN keeps an event whose notice has no message_caller row; an inner join would leave
  // it out of every batch, and it would stay in the table unseen.
  std::vector<eventRow> rows;
  // Over the primary key: the metadata is read by each event's notice, once a batch.
  base::Status err = db_.Find(rows,
                              "SELECT e.id, e.type, e.message_id, e.openid, e.`position`, "
                              "e.`cycle`, e.state, e.errcode, e.errmsg, e.msgid, e.at, "
                              "c.metadata FROM webhook_event e LEFT JOIN message_caller c ON "
                              "c.message_id = e.message_id ORDER BY e.id LIMIT ?",
                              {limit})
                         .Err;
  if (!err.ok()) return err;
  std::vector<model::WebhookEvent> out;
  out.reserve(rows.size());
  for (eventRow& r : rows) {
    // Filled by position, so the order must be that of model::WebhookEvent. The strings are moved,
    // as rows is not used again.
    out.push_back({r.ID, std::move(r.Type), r.MessageID, std::move(r.OpenID), r.Position, r.Cycle,
                   std::move(r.State), r.Errcode, std::move(r.Errmsg), r.MsgID, r.At,
                   base::json::Raw{std::move(r.Metadata)}});
  }
  return out;
}

base::Status Outbox::Delete(const std::vector<int64_t>& ids) {
  // Without ids the statement would end in IN (), which MySQL rejects as a syntax error.
  if (ids.empty()) return {};
  std::string sql = "DELETE FROM webhook_event WHERE id IN (";
  std::vector<mysql::Value> args;
  for (int64_t id : ids) {
    // args is still empty at the first id, which therefore gets no comma: three ids give IN
    // (?,?,?).
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  sql += ")";
  // A repeat runs the same text and arguments again; an id that is already gone matches no row.
  return mysql::RepeatOnLostRace([&] { return db_.Exec(sql, args); }).Err;
}

base::StatusOr<Backlog> Outbox::Waiting() {
  backlogRow row;
  base::Status err =
      db_.First(row, "SELECT COUNT(*) AS waiting, MIN(at) AS oldest FROM webhook_event").Err;
  if (!err.ok()) return err;
  return Backlog{row.Waiting, row.Oldest};
}

}  // namespace notice::webhooks
