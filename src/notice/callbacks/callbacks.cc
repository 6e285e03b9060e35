#include "notice/callbacks/callbacks.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <tuple>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "notice/callbacks/users.h"
#include "notice/followers/mirror.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/outcomes.h"
#include "web/client.h"

namespace notice::callbacks {
namespace {

constexpr std::string_view kPhoneBound = "手机号绑定成功，欢迎使用";
constexpr std::string_view kPhoneNotBound = "手机号绑定失败，请重新输入";
constexpr std::string_view kAccountBound = "公众号绑定系统成功";
constexpr std::string_view kAccountNotBound = "公众号绑定系统失败,请联系管理员";

constexpr std::string_view kScenePrefix = "qrscene_";

}  // namespace

base::metrics::Counter& CallbackCounter(base::metrics::Registry& metrics, std::string_view kind,
                                        std::string_view result) {
  return metrics.AddCounter(
      "notice_callbacks_total",
      "Callbacks posted to /wx by kind (text, subscribe, send_finish, other, invalid, unsigned) "
      "and result "
      "(ok, failed, repeated, ignored, rejected).",
      {{"kind", std::string(kind)}, {"result", std::string(result)}});
}

Callbacks::Callbacks(CallbackParts parts, base::metrics::Registry* metrics)
    : parts_(std::move(parts)) {
  if (!metrics) return;
  // Every series that can occur, registered up front.
  const std::tuple<Kind, const char*, Outcome, const char*> series[] = {
      {Kind::kText, "text", Outcome::kOK, "ok"},
      {Kind::kText, "text", Outcome::kFailed, "failed"},
      {Kind::kText, "text", Outcome::kRepeated, "repeated"},
      {Kind::kSubscribe, "subscribe", Outcome::kOK, "ok"},
      {Kind::kSubscribe, "subscribe", Outcome::kFailed, "failed"},
      {Kind::kSubscribe, "subscribe", Outcome::kRepeated, "repeated"},
      {Kind::kSubscribe, "subscribe", Outcome::kIgnored, "ignored"},
      {Kind::kSendFinish, "send_finish", Outcome::kOK, "ok"},
      {Kind::kOther, "other", Outcome::kIgnored, "ignored"},
      {Kind::kInvalid, "invalid", Outcome::kRejected, "rejected"},
  };
  for (const auto& [kind, kindLabel, outcome, outcomeLabel] : series) {
    counts_[{kind, outcome}] = &CallbackCounter(*metrics, kindLabel, outcomeLabel);
  }
  // With the mirror, unfollows are handled.
  if (parts_.followers) {
    counts_[{Kind::kUnsubscribe, Outcome::kOK}] = &CallbackCounter(*metrics, "unsubscribe", "ok");
  }
  if (parts_.countDeliveries) {
    for (const char* state : {"delivered", "blocked", "system_failed"}) {
      delivered_[state] = &ledger::DeliveriesCounter(*metrics, state);
    }
  }
}

void Callbacks::count(Kind kind, Outcome outcome) {
  if (auto it = counts_.find({kind, outcome}); it != counts_.end()) it->second->Inc();
}

void Callbacks::answered(const std::string& key, const std::string& content) {
  // The follower has the reply either way; without it in the record, a repeated delivery is
  // answered "success" after its wait, which ends the platform's retries all the same. The
  // database layer's trace shows why.
  parts_.seen.Answered(key, content).IgnoreError();
}

Received Callbacks::ReceiveMessage(std::string_view body) {
  parts_.log.Error("ReceiveMessage=====================enter");
  auto callback = parts_.account.ParseCallback(body, parts_.followers != nullptr);
  if (!callback.ok()) {
    parts_.log.Errorf("ReceiveMessage==parse xml error: %v", callback.status());
    count(Kind::kInvalid, Outcome::kRejected);
    return {};
  }
  // The platform delivers a callback again when the answer took over 5 seconds: a delivery
  // seen before gets the first one's reply, and the binding is not done again.
  if (auto* text = std::get_if<wx::TextMessage>(&*callback)) {
    std::string key = SeenCallbacks::KeyOf(*text);
    if (!key.empty() && !parts_.seen.Claim(key)) {
      return repeated(Kind::kText, key, text->FromUserName, text->ToUserName);
    }
    wx::TextReply reply = ReceiveText(*text);
    if (!key.empty()) answered(key, reply.Content);
    return {reply};
  }
  if (auto* event = std::get_if<wx::SubscribeEvent>(&*callback)) {
    std::string key = SeenCallbacks::KeyOf(*event);
    if (!key.empty() && !parts_.seen.Claim(key)) {
      return repeated(Kind::kSubscribe, key, event->FromUserName, event->ToUserName);
    }
    std::optional<wx::TextReply> reply = ReceiveEvent(*event);
    if (!key.empty() && reply) answered(key, reply->Content);
    return {reply};
  }
  if (auto* event = std::get_if<wx::TemplateSendJobFinish>(&*callback)) {
    ReceiveTemplateSendJobFinish(*event);
    count(Kind::kSendFinish, Outcome::kOK);
    return Received{.Reply = std::nullopt, .Acknowledged = true};
  }
  if (auto* event = std::get_if<wx::UnsubscribeEvent>(&*callback)) {
    // Safe to handle again: a repeated delivery records the same. Handled, it is acknowledged
    // (200, empty body), so that the platform does not post it again.
    ReceiveUnsubscribe(*event);
    count(Kind::kUnsubscribe, Outcome::kOK);
    return Received{.Reply = std::nullopt, .Acknowledged = true};
  }
  count(Kind::kOther, Outcome::kIgnored);
  return {};
}

Received Callbacks::repeated(Kind kind, const std::string& key, std::string_view from,
                             std::string_view to) {
  count(kind, Outcome::kRepeated);
  std::optional<std::string> content = parts_.seen.Reply(key, SeenCallbacks::kWait);
  if (!content) {
    parts_.log.Errorf("ReceiveMessage: repeated callback %s: the first delivery has no reply yet",
                      key);
    return {std::nullopt, true};
  }
  parts_.log.Errorf("ReceiveMessage: repeated callback %s answered with the first reply", key);
  wx::TextReply reply = ReplyTo(from, to);
  reply.Content = *content;
  return {reply};
}

void Callbacks::ReceiveTemplateSendJobFinish(const wx::TemplateSendJobFinish& event) {
  parts_.log.Errorf("ReceiveTemplateSendJobFinish: %+v", event);
  int64_t msgID = 0, created = 0;
  auto number = [](std::string_view s, int64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  if (!number(event.MsgID, msgID)) {
    parts_.log.Errorf("ReceiveTemplateSendJobFinish: MsgID %q is not a number: nothing recorded",
                      event.MsgID);
    return;
  }
  std::string_view state = event.Status == "success"             ? "delivered"
                           : event.Status == "failed:user block" ? "blocked"
                                                                 : "system_failed";
  // Without a readable CreateTime the event's arrival stands in for it.
  base::Time finished = number(event.CreateTime, created)
                            ? base::Time(base::Micros(std::chrono::seconds(created)))
                            : base::Time::Now();
  auto changed = parts_.deliveries.Finished(msgID, state, finished);
  if (!changed.ok()) {
    parts_.log.Errorf("ReceiveTemplateSendJobFinish: msgid %d not recorded: %v", msgID,
                      changed.status());
  } else if (*changed == 0) {
    parts_.log.Errorf("ReceiveTemplateSendJobFinish: msgid %d is not in the delivery ledger",
                      msgID);
  } else if (auto it = delivered_.find(state); it != delivered_.end()) {
    it->second->Inc(static_cast<uint64_t>(*changed));
  }
}

namespace {

// An event's CreateTime; the event's arrival when it is not readable.
base::Time eventTime(std::string_view createTime) {
  int64_t created = 0;
  auto [end, ec] =
      std::from_chars(createTime.data(), createTime.data() + createTime.size(), created);
  if (createTime.empty() || ec != std::errc() || end != createTime.data() + createTime.size()) {
    return base::Time::Now();
  }
  return base::Time(base::Micros(std::chrono::seconds(created)));
}

}  // namespace

void Callbacks::ReceiveUnsubscribe(const wx::UnsubscribeEvent& msg) {
  if (!parts_.followers || msg.FromUserName.empty()) return;
  if (base::Status err = parts_.followers->Unfollowed(msg.FromUserName, eventTime(msg.CreateTime));
      !err.ok()) {
    // The follower stays as the mirror had it until the next sync, or a send answered 43004.
    parts_.log.Errorf("ReceiveEvent: unsubscribe of %s not recorded in the mirror: %v",
                      msg.FromUserName, err);
  }
}

wx::TextReply Callbacks::ReceiveText(const wx::TextMessage& msg) {
  parts_.log.Errorf("ReceiveText: %+v", msg);
  // The follower learns of a failure from the reply; the database layer reports its cause.
  base::Status err = parts_.users.InsertUser(msg.Content, msg.FromUserName);
  count(Kind::kText, err.ok() ? Outcome::kOK : Outcome::kFailed);
  wx::TextReply reply = ReplyTo(msg.FromUserName, msg.ToUserName);
  reply.Content = err.ok() ? kPhoneBound : kPhoneNotBound;
  return reply;
}

std::optional<wx::TextReply> Callbacks::ReceiveEvent(const wx::SubscribeEvent& msg) {
  parts_.log.Errorf("ReceiveEvent======\n");
  if (msg.Event != "subscribe") {
    count(Kind::kOther, Outcome::kIgnored);
    return std::nullopt;
  }
  wx::TextReply reply = ReplyTo(msg.FromUserName, msg.ToUserName);
  if (parts_.followers && !msg.FromUserName.empty()) {
    if (base::Status err = parts_.followers->Followed(msg.FromUserName, eventTime(msg.CreateTime));
        !err.ok()) {
      // Answered all the same; the next sync brings the follower in.
      parts_.log.Errorf("ReceiveEvent: subscribe of %s not recorded in the mirror: %v",
                        msg.FromUserName, err);
    }
  }

  // A follower who subscribes without scanning a scene code (from a search, a shared card)
  // has nothing to pair with the user service. The follower is still answered, so that the
  // platform neither retries nor shows its "service unavailable" notice, and the answer says
  // the account is not bound to the system.
  size_t start = msg.EventKey.find(kScenePrefix);
  if (start == std::string::npos) {
    count(Kind::kSubscribe, Outcome::kIgnored);
    reply.Content = kAccountNotBound;
    return reply;
  }
  // The scene value runs from the first prefix to the next one, or to the end.
  start += kScenePrefix.size();
  std::string scene = msg.EventKey.substr(start, msg.EventKey.find(kScenePrefix, start) - start);

  std::map<std::string, std::string> binding{{"userinfo", scene}, {"openid", msg.FromUserName}};
  auto resp =
      parts_.http.HttpPost(parts_.bindingURL, "application/json", base::json::Marshal(binding));
  count(Kind::kSubscribe, resp.ok() ? Outcome::kOK : Outcome::kFailed);
  reply.Content = resp.ok() ? kAccountBound : kAccountNotBound;
  return reply;
}

wx::TextReply ReplyTo(std::string_view from, std::string_view to) {
  wx::TextReply reply;
  reply.ToUserName = from;
  reply.FromUserName = to;
  reply.CreateTime = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  reply.MsgType = "text";
  return reply;
}

}  // namespace notice::callbacks
