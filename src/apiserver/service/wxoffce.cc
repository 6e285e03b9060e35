#include "apiserver/service/wxoffce.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "apiserver/service/service.h"
#include "pkg/util/util.h"
#include "platform/base/output.h"
#include "platform/format/format.h"

namespace apiserver::service {
namespace {

namespace notice = middleware::notice;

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

std::optional<notice::TextReply> Service::ReceiveMessage(std::string_view body) {
  log_.Error("ReceiveMessage=====================enter");
  auto callback = ServerAcc.ParseCallback(body);
  if (!callback.ok()) {
    log_.Errorf("ReceiveMessage==parse xml error: %v", callback.status());
    return std::nullopt;
  }
  if (auto* text = std::get_if<notice::TextMessage>(&*callback)) return ReceiveText(*text);
  if (auto* event = std::get_if<notice::SubscribeEvent>(&*callback)) return ReceiveEvent(*event);
  return std::nullopt;
}

notice::TextReply Service::ReceiveText(const notice::TextMessage& msg) {
  log_.Errorf("ReceiveText: %+v", msg);
  // The follower learns of a failure from the reply; the database layer reports its cause.
  platform::Status err = InsertUser(msg.Content, msg.FromUserName);
  notice::TextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);
  reply.Content = err.ok() ? kPhoneBound : kPhoneNotBound;
  return reply;
}

std::optional<notice::TextReply> Service::ReceiveEvent(const notice::SubscribeEvent& msg) {
  log_.Errorf("ReceiveEvent======\n");
  if (msg.Event != "subscribe") return std::nullopt;
  notice::TextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);

  // A follower who subscribes without scanning a scene code (from a search, a shared card)
  // has nothing to pair with the user service. The follower is still answered, so that the
  // platform neither retries nor shows its "service unavailable" notice, and the answer says
  // the account is not bound to the system.
  size_t start = msg.EventKey.find(kScenePrefix);
  if (start == std::string::npos) {
    reply.Content = kAccountNotBound;
    return reply;
  }
  // The scene value runs from the first prefix to the next one, or to the end.
  start += kScenePrefix.size();
  std::string scene = msg.EventKey.substr(start, msg.EventKey.find(kScenePrefix, start) - start);

  std::map<std::string, std::string> binding{{"userinfo", scene}, {"openid", msg.FromUserName}};
  auto resp = http_.HttpPost(bindingURL_, "application/json", pkg::util::MapToString(binding));
  reply.Content = resp.ok() ? kAccountBound : kAccountNotBound;
  return reply;
}

notice::TextReply WxResponse(std::string_view from, std::string_view to) {
  notice::TextReply reply;
  reply.ToUserName = from;
  reply.FromUserName = to;
  reply.CreateTime = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  reply.MsgType = "text";
  return reply;
}

platform::StatusOr<std::string> Service::CreateQRCode(std::string_view sceneID) {
  platform::StatusOr<std::string> answer = ServerAcc.CreateQRCode(sceneID);
  if (!answer.ok()) return answer.status();
  platform::WriteStdout(
      platform::format::Sprintf("%#v\n", std::vector<uint8_t>(answer->begin(), answer->end())));

  auto resp = http_.HttpGet(qrcodeURL_, {{"ticket", ticketOf(*answer)}});
  if (!resp.ok()) return resp.status();
  if (!resp->BodyErr.ok()) {  // the image was cut short
    log_.Errorf("ReadAll error: %+v", resp->BodyErr);
    return resp->BodyErr;
  }
  return std::move(resp->Body);
}

}  // namespace apiserver::service
