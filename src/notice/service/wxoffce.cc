#include "notice/service/wxoffce.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format/format.h"
#include "base/json/writer.h"
#include "base/output.h"
#include "notice/service/service.h"

namespace notice::service {
namespace {

constexpr std::string_view kPhoneBound = "手机号绑定成功，欢迎使用";
constexpr std::string_view kPhoneNotBound = "手机号绑定失败，请重新输入";
constexpr std::string_view kAccountBound = "公众号绑定系统成功";
constexpr std::string_view kAccountNotBound = "公众号绑定系统失败,请联系管理员";

constexpr std::string_view kScenePrefix = "qrscene_";

// The "ticket" member of the creation answer. Members of other kinds are passed over, and an
// answer that is not a JSON object has no ticket.
std::string ticketOf(std::string_view answer) {
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("ticket");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Received Service::ReceiveMessage(std::string_view body) {
  log_.Error("ReceiveMessage=====================enter");
  auto callback = ServerAcc.ParseCallback(body);
  if (!callback.ok()) {
    log_.Errorf("ReceiveMessage==parse xml error: %v", callback.status());
    count(Kind::kInvalid, Outcome::kRejected);
    return {};
  }
  // The platform delivers a callback again when the answer took over 5 seconds: a delivery
  // seen before gets the first one's reply, and the binding is not done again.
  if (auto* text = std::get_if<wx::TextMessage>(&*callback)) {
    std::string key = SeenCallbacks::KeyOf(*text);
    if (!key.empty() && !seen_.Claim(key)) {
      return repeated(Kind::kText, key, text->FromUserName, text->ToUserName);
    }
    wx::TextReply reply = ReceiveText(*text);
    if (!key.empty()) seen_.Answered(key, reply.Content);
    return {reply};
  }
  if (auto* event = std::get_if<wx::SubscribeEvent>(&*callback)) {
    std::string key = SeenCallbacks::KeyOf(*event);
    if (!key.empty() && !seen_.Claim(key)) {
      return repeated(Kind::kSubscribe, key, event->FromUserName, event->ToUserName);
    }
    std::optional<wx::TextReply> reply = ReceiveEvent(*event);
    if (!key.empty() && reply) seen_.Answered(key, reply->Content);
    return {reply};
  }
  if (auto* event = std::get_if<wx::TemplateSendJobFinish>(&*callback)) {
    ReceiveTemplateSendJobFinish(*event);
    count(Kind::kSendFinish, Outcome::kOK);
    return Received{.Reply = std::nullopt, .Acknowledged = true};
  }
  count(Kind::kOther, Outcome::kIgnored);
  return {};
}

Received Service::repeated(Kind kind, const std::string& key, std::string_view from,
                           std::string_view to) {
  count(kind, Outcome::kRepeated);
  std::optional<std::string> content = seen_.Reply(key, SeenCallbacks::kWait);
  if (!content) {
    log_.Errorf("ReceiveMessage: repeated callback %s: the first delivery has no reply yet", key);
    return {std::nullopt, true};
  }
  log_.Errorf("ReceiveMessage: repeated callback %s answered with the first reply", key);
  wx::TextReply reply = WxResponse(from, to);
  reply.Content = *content;
  return {reply};
}

void Service::ReceiveTemplateSendJobFinish(const wx::TemplateSendJobFinish& event) {
  log_.Errorf("ReceiveTemplateSendJobFinish: %+v", event);
  int64_t msgID = 0, created = 0;
  auto number = [](std::string_view s, int64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  if (!number(event.MsgID, msgID)) {
    log_.Errorf("ReceiveTemplateSendJobFinish: MsgID %q is not a number: nothing recorded",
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
  auto changed = DeliveryFinished(msgID, state, finished);
  if (!changed.ok()) {
    log_.Errorf("ReceiveTemplateSendJobFinish: msgid %d not recorded: %v", msgID, changed.status());
  } else if (*changed == 0) {
    log_.Errorf("ReceiveTemplateSendJobFinish: msgid %d is not in the delivery ledger", msgID);
  }
}

wx::TextReply Service::ReceiveText(const wx::TextMessage& msg) {
  log_.Errorf("ReceiveText: %+v", msg);
  // The follower learns of a failure from the reply; the database layer reports its cause.
  base::Status err = InsertUser(msg.Content, msg.FromUserName);
  count(Kind::kText, err.ok() ? Outcome::kOK : Outcome::kFailed);
  wx::TextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);
  reply.Content = err.ok() ? kPhoneBound : kPhoneNotBound;
  return reply;
}

std::optional<wx::TextReply> Service::ReceiveEvent(const wx::SubscribeEvent& msg) {
  log_.Errorf("ReceiveEvent======\n");
  if (msg.Event != "subscribe") {
    count(Kind::kOther, Outcome::kIgnored);
    return std::nullopt;
  }
  wx::TextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);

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
  auto resp = http_.HttpPost(bindingURL_, "application/json", base::json::Marshal(binding));
  count(Kind::kSubscribe, resp.ok() ? Outcome::kOK : Outcome::kFailed);
  reply.Content = resp.ok() ? kAccountBound : kAccountNotBound;
  return reply;
}

wx::TextReply WxResponse(std::string_view from, std::string_view to) {
  wx::TextReply reply;
  reply.ToUserName = from;
  reply.FromUserName = to;
  reply.CreateTime = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  reply.MsgType = "text";
  return reply;
}

base::StatusOr<std::string> Service::CreateQRCode(std::string_view sceneID) {
  base::StatusOr<std::string> answer = ServerAcc.CreateQRCode(sceneID);
  if (!answer.ok()) return answer.status();
  base::WriteStdout(
      base::format::Sprintf("%#v\n", std::vector<uint8_t>(answer->begin(), answer->end())));

  auto resp = http_.HttpGet(qrcodeURL_, {{"ticket", ticketOf(*answer)}});
  if (!resp.ok()) return resp.status();
  if (!resp->BodyErr.ok()) {  // the image was cut short
    log_.Errorf("ReadAll error: %+v", resp->BodyErr);
    return resp->BodyErr;
  }
  return std::move(resp->Body);
}

}  // namespace notice::service
