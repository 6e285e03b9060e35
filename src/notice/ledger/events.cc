#include "notice/ledger/events.h"

#include "mysql/multirow.h"
#include "mysql/mysql.h"

namespace notice::ledger {
namespace {

// Events per statement.
constexpr size_t kEventsPerStatement = 500;

mysql::Value nullable(const std::optional<int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

}  // namespace

std::string_view EventType(std::string_view state) {
  if (state == kCapped || state == kDuplicate || state == kSuppressed || state == kUnfollowed) {
    return "held_back";
  }
  return state;
}

bool Events::Wants(std::string_view state) const {
  if (!on_ || state == kPending) return false;
  return !types_ || types_->contains(std::string(EventType(state)));
}

base::Status WriteEvents(mysql::Tx& tx, const Events& which, const std::vector<Event>& events) {
  std::vector<mysql::Value> args;
  for (const Event& e : events) {
    if (!which.Wants(e.State)) continue;
    args.insert(args.end(), {std::string(EventType(e.State)), e.key.MessageID, e.OpenID,
                             e.key.Position, e.key.Cycle, e.State, nullable(e.Result.Errcode),
                             e.Result.Errmsg, nullable(e.Result.MsgID), e.At});
  }
  if (args.empty()) return {};
  static const mysql::MultiRow insert{
      "INSERT INTO webhook_event (type, message_id, openid, `position`, `cycle`, state, errcode, "
      "errmsg, msgid, at) VALUES ",
      "(?,?,?,?,?,?,?,?,?,?)", "", 10};
  return insert
      .Run(args, kEventsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             return tx.Exec(sql, part);
           })
      .Err;
}

}  // namespace notice::ledger
