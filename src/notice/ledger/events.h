// The ledger's events for the caller's delivery webhooks ([webhooks]): every change of a ledger
// row's state (a send's mark, the platform's report of a finished send, a cancel, a row closed
// when its notice is due again) is a row of the outbox, table webhook_event, written in the
// same transaction as the change, so that no change is reported that did not happen and none
// that happened goes unreported. webhooks::Sender sends them. A row recorded as pending (a
// cycle's start, or a row made pending again) is no event: each event is an outcome.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "notice/ledger/ledger.h"

namespace mysql {
class Tx;
}

namespace notice::ledger {

// The event type of a row that took state: the state itself, the sending controls' three
// (capped, duplicate, suppressed) and unfollowed as held_back.
std::string_view EventType(std::string_view state);

// Which changes are events: none (off), every type, or those of the types named.
class Events {
 public:
  Events() = default;
  static Events Every() { return Events(true, {}); }
  static Events Only(const std::vector<std::string>& types) {
    return Events(true, std::set<std::string>(types.begin(), types.end()));
  }

  bool On() const { return on_; }
  // Whether a row that took state makes an event (a pending one never does).
  bool Wants(std::string_view state) const;

 private:
  Events(bool on, std::optional<std::set<std::string>> types) : on_(on), types_(std::move(types)) {}
  bool on_ = false;
  std::optional<std::set<std::string>> types_;  // none: every type
};

// One change of a row: its key and recipient, the state it took with what the row then says
// (the platform's errcode, errmsg and msgid), and when.
struct Event {
  Key key;
  std::string OpenID;
  std::string State;
  SendResult Result;
  base::Time At;
};

// Writes the events that which wants to the outbox in tx, in statements of a bounded number of
// rows.
base::Status WriteEvents(mysql::Tx& tx, const Events& which, const std::vector<Event>& events);

}  // namespace notice::ledger
