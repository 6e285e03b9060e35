// The service object that every notice operation and account flow runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/status.h"
#include "base/time.h"
#include "mysql/mysql.h"
#include "notice/config/config.h"
#include "notice/model/api.h"
#include "notice/model/model.h"
#include "notice/service/seen.h"
#include "web/client.h"
#include "wx/account.h"

namespace notice::service {

// The due messages of a remind type beside the error met while reading them: a row whose value
// cannot be read is kept, and the first such error comes with the rows.
struct Selection {
  std::vector<model::Message> Messages;
  base::Status Err;
};

// One recipient of a notice in one due cycle: the key of a ledger row.
struct DeliveryKey {
  int64_t MessageID = 0;
  base::Time Cycle;      // instant: the update_at that made the notice due; else the run's date
  int64_t Position = 0;  // the recipient's place in the notice's target
};

// A ledger row to record as pending.
struct PendingDelivery {
  DeliveryKey Key;
  std::string OpenID;
};

// The pending recipients of a job's notices, left by runs that ended before sending them.
struct Pending {
  // The notices, read as the job's selection reads them, in id order.
  std::vector<model::Message> Messages;
  struct Row {
    DeliveryKey Key;
    std::string OpenID;
    bool Counted = false;  // another recipient of the cycle was accepted already
  };
  // By notice, cycle and position.
  std::vector<Row> Rows;
};

// What the platform answered to a send, as the ledger keeps it.
struct SendResult {
  std::optional<int64_t> Errcode;  // none: no answer that carries one
  std::string Errmsg;
  std::optional<int64_t> MsgID;
};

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

// What became of one send, for its ledger row.
struct DeliveryMark {
  DeliveryKey Key;
  std::string OpenID;
  std::string State;  // sent, failed, or pending again (the platform's quota)
  SendResult Result;
  std::optional<base::Time> SentAt;  // when the answer came; none for a row still pending
};

// The count of callbacks, notice_callbacks_total, of one kind (text, subscribe, other,
// invalid, unsigned) and result (ok, failed, repeated, ignored, rejected).
base::metrics::Counter& CallbackCounter(base::metrics::Registry& metrics, std::string_view kind,
                                        std::string_view result);

class Service {
 public:
  // db: the open pool (the service owns it). The account, the HTTP client and the log must
  // outlive the service; wx gives the user service's binding URL and the QR image URL, push
  // the push runs' settings. With metrics (which must outlive the service too), the callbacks
  // are counted there.
  Service(std::unique_ptr<mysql::DB> db, wx::Account& account, web::Client& http,
          base::log::Logger& log, const config::WXConfig& wx, const config::PushConfig& push = {},
          base::metrics::Registry* metrics = nullptr);

  // Notice registration.
  base::StatusOr<model::MessageType> InsertMessageType(const model::MessageTypeReq& req);
  // Every failure to read looks like a type that does not exist: none.
  std::optional<std::vector<model::MessageType>> QueryMsgType(int64_t id);
  base::StatusOr<model::MessageResp> InsertMessage(const model::MessageReq& req);

  // The push jobs' selection and stamping. The due notices of a remind type, in id order for
  // delay and period notices; now is the run's time, whose local date decides which delay and
  // period notices are due (instant notices are due by the database's clock).
  Selection getMsgByType(int64_t remindType, std::chrono::system_clock::time_point now =
                                                 std::chrono::system_clock::now());
  using Value = std::variant<int64_t, base::Time>;
  base::Status UpdateMessage(int64_t remindType, int64_t id,
                             const std::map<std::string, Value>& values);

  // The delivery ledger (delivery.cc). Records recipients as pending; a row of the same key
  // (the same notice, cycle and position) is made pending again.
  base::Status RecordPending(const std::vector<PendingDelivery>& rows);
  // Closes the pending rows of a notice's other cycles as failed: the notice is due again, and
  // its new cycle goes to every recipient.
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle);
  // What became of sends: each row takes its state and the answer (a row that is missing is
  // written whole). One statement for up to 500 rows.
  base::Status RecordMarks(const std::vector<DeliveryMark>& marks);
  // The pending rows of the notices of a remind type that are active.
  base::StatusOr<Pending> getPending(int64_t remindType);
  // The ledger rows of a notice: newest cycle first, recipients in their order.
  base::StatusOr<std::vector<model::Delivery>> QueryDelivery(int64_t messageID);
  // The platform's report of the send msgID: state delivered, blocked or system_failed, and
  // the time it finished. Rows changed (0 for a msgid of no row).
  base::StatusOr<int64_t> DeliveryFinished(int64_t msgID, std::string_view state,
                                           const base::Time& finishedAt);

  // The push runs' settings.
  const config::PushConfig& Push() const { return push_; }

  // Phone binding.
  base::Status InsertUser(const std::string& phone, const std::string& openid);

  // The account's flows (wxoffce.cc). A callback body and what it gets. A text message or a
  // subscribe event delivered again within a minute gets the first delivery's reply content
  // without being handled again.
  // The account's flows (wxoffce.cc). A callback body and what it gets.
  Received ReceiveMessage(std::string_view body);
  // Stores the text a follower sent as the follower's phone number and says whether it worked.
  wx::TextReply ReceiveText(const wx::TextMessage& msg);
  // Reports a subscription made by scanning a scene QR code to the user service; none for any
  // event other than subscribe.
  std::optional<wx::TextReply> ReceiveEvent(const wx::SubscribeEvent& msg);
  // Records the platform's report of a template send in the delivery ledger: Status "success"
  // makes the send's row delivered, "failed:user block" blocked, any other system_failed, with
  // the event's CreateTime as the time it finished. A MsgID of no row changes nothing.
  void ReceiveTemplateSendJobFinish(const wx::TemplateSendJobFinish& event);
  // The image of a temporary QR code for the scene.
  base::StatusOr<std::string> CreateQRCode(std::string_view sceneID);

  std::unique_ptr<mysql::DB> DB;
  wx::Account& ServerAcc;  // the platform's account client

 private:
  enum class Outcome { kOK, kFailed, kRepeated, kIgnored, kRejected };
  enum class Kind { kText, kSubscribe, kSendFinish, kOther, kInvalid };
  void count(Kind kind, Outcome outcome);
  // A repeated delivery: the first delivery's reply content, from follower to account.
  Received repeated(Kind kind, const std::string& key, std::string_view from, std::string_view to);

  web::Client& http_;
  base::log::Logger& log_;
  std::string bindingURL_;
  std::string qrcodeURL_;
  SeenCallbacks seen_;
  // The callbacks' counters by kind and outcome; none without metrics.
  std::map<std::pair<Kind, Outcome>, base::metrics::Counter*> counts_;
  config::PushConfig push_;
};

// Opens the database named by conf's db table and builds the service on it. A failed open is
// logged (one ERROR line) and returned.
base::StatusOr<std::unique_ptr<Service>> New(const config::Config& conf, wx::Account& account,
                                             web::Client& http, base::log::Logger& log,
                                             base::metrics::Registry* metrics = nullptr);

}  // namespace notice::service
