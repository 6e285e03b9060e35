// The callbacks the platform posts for the account's followers: a text binds the follower's
// phone number, a subscription made by scanning a scene QR code is reported to the companion
// user service, and the report of a template send's fate moves its delivery ledger row on.
// A callback that the platform delivers again (its answer took over 5 seconds) gets the first
// delivery's reply and is not handled again, across instances (SeenCallbacks).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fwd.h"
#include "notice/callbacks/seen.h"
#include "notice/fwd.h"
#include "web/fwd.h"
#include "wx/account.h"

namespace notice::followers {
class Mirror;
}

namespace notice::callbacks {

class Users;

// What a callback gets.
struct Received {
  // The passive reply; none for a body that cannot be parsed, a message or event the account
  // does not handle, or when the flow gives no reply.
  std::optional<wx::TextReply> Reply;
  // A repeated delivery whose first one is still being handled (here or on another instance)
  // and had no reply in time: it is answered "success", so that the platform stops retrying.
  bool InProgress = false;
  // The callback was handled and wants no reply: it is answered 200 with an empty body, which
  // tells the platform that it arrived.
  bool Acknowledged = false;
};

// The count of callbacks, notice_callbacks_total, of one kind (text, subscribe, send_finish,
// other, invalid, unsigned; with the mirror of the followers, unsubscribe) and result (ok,
// failed, repeated, ignored, rejected).
base::metrics::Counter& CallbackCounter(base::metrics::Registry& metrics, std::string_view kind,
                                        std::string_view result);

// What the callbacks work with; every part must outlive the Callbacks.
struct CallbackParts {
  wx::Account& account;            // reads the bodies
  Users& users;                    // the phone binding
  ledger::Deliveries& deliveries;  // the platform's reports of finished sends
  SeenCallbacks& seen;             // callbacks delivered again
  web::Client& http;               // the user service
  base::log::Logger& log;
  std::string bindingURL;  // the user service's binding endpoint
  // With metrics: the reports of finished sends count in notice_deliveries_total by state
  // (with [push] refusals = "classified"; see ledger/outcomes.h).
  bool countDeliveries = false;
  // With [followers]: the mirror of the followers, kept by the subscribe and unsubscribe
  // events; none: those events leave no trace.
  followers::Mirror* followers = nullptr;
};

class Callbacks {
 public:
  // With metrics (which must outlive the callbacks), they are counted there.
  explicit Callbacks(CallbackParts parts, base::metrics::Registry* metrics = nullptr);

  // A callback body (its signature checked already) and what it gets.
  Received ReceiveMessage(std::string_view body);
  // Stores the text a follower sent as the follower's phone number and says whether it worked.
  wx::TextReply ReceiveText(const wx::TextMessage& msg);
  // Reports a subscription made by scanning a scene QR code to the user service; none for any
  // event other than subscribe.
  // With the mirror, the follower follows from the event's time on.
  std::optional<wx::TextReply> ReceiveEvent(const wx::SubscribeEvent& msg);
  // An unfollow (read only with the mirror): the follower left at the event's time.
  void ReceiveUnsubscribe(const wx::UnsubscribeEvent& msg);
  // Records the platform's report of a template send in the delivery ledger: Status "success"
  // makes the send's row delivered, "failed:user block" blocked, any other system_failed, with
  // the event's CreateTime as the time it finished. A MsgID of no row changes nothing.
  void ReceiveTemplateSendJobFinish(const wx::TemplateSendJobFinish& event);

 private:
  enum class Outcome { kOK, kFailed, kRepeated, kIgnored, kRejected };
  enum class Kind { kText, kSubscribe, kSendFinish, kOther, kInvalid, kUnsubscribe };
  void count(Kind kind, Outcome outcome);
  // A repeated delivery: the first delivery's reply content, from follower to account.
  Received repeated(Kind kind, const std::string& key, std::string_view from, std::string_view to);
  // Stores the reply content of a claimed callback for its repeated deliveries.
  void answered(const std::string& key, const std::string& content);

  CallbackParts parts_;
  // The callbacks' counters by kind and outcome; none without metrics.
  std::map<std::pair<Kind, Outcome>, base::metrics::Counter*> counts_;
  // notice_deliveries_total by the ledger state a report gives; none: not counted.
  std::map<std::string, base::metrics::Counter*, std::less<>> delivered_;
};

// A text reply to the follower from (the OpenID), sent from the account to, stamped now; the
// caller fills Content.
wx::TextReply ReplyTo(std::string_view from, std::string_view to);

}  // namespace notice::callbacks
