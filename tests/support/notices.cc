/*
 * Builds the requests that tests send to the service, posts them over HTTP, and reads the results
 * back. The free functions take a port and work with any running instance; NoticeService starts
 * one of its own and passes its port and the registered type's id to them. A type has to be
 * registered before a notice can name it, which is why the constructor does that. Bodies are put
 * together as text, so fragments passed in must fit the place where they are inserted.
 */
#include "support/notices.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "wx/crypto.h"

namespace support {

HttpAnswer PostJSON(uint16_t port, std::string_view target, std::string_view body,
                    std::vector<std::string> headers) {
  headers.insert(headers.begin(), "Content-Type: application/json");
  return Roundtrip(port, "POST", target, headers, body);
}

int64_t PostType(uint16_t port, int remindType, std::string_view more,
                 std::vector<std::string> headers) {
  // more is pasted in before the closing brace, so it must begin with a comma: ",\"push_limit\":5"
  // follows "TPL-1" as one more member.
  HttpAnswer a = PostJSON(port, "/notice/msgtype",
                          R"({"remind_type_id":)" + std::to_string(remindType) +
                              R"(,"template_id":"TPL-1")" + std::string(more) + "}",
                          std::move(headers));
  if (a.status != 200) throw std::runtime_error("notice type refused: " + a.body);
  return nlohmann::json::parse(a.body)["data"]["ID"].get<int64_t>();
}

std::string NoticeBody(int64_t type, const std::vector<std::string>& to, std::string_view text) {
  // dump supplies the quotes and escapes, so recipients and text may contain quotes or line breaks
  // without breaking the JSON.
  return R"({"msg_type_id":)" + std::to_string(type) + R"(,"target":)" + nlohmann::json(to).dump() +
         R"(,"keys":["first"],"content":[{"value":)" + nlohmann::json(text).dump() +
         R"(,"color":""}]})";
}

std::vector<std::string> Recipients(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

std::vector<std::string> States(uint16_t port, std::string_view id, bool openid) {
  HttpAnswer a = Roundtrip(port, "GET", "/notice/message/delivery?id=" + std::string(id));
  const nlohmann::json body = nlohmann::json::parse(a.body);
  std::vector<std::string> out;
  // A null data yields no rows, and so an empty list. The HTTP status is not checked here.
  for (const auto& row : body["data"]) {
    std::string state = row["state"].get<std::string>();
    out.push_back(openid ? row["openid"].get<std::string>() + ":" + state : state);
  }
  return out;
}

std::string FinishEvent(const std::string& openid, int64_t msgID, const std::string& status) {
  // openid and status go into CDATA sections unescaped, so neither may contain "]]>".
  return "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><FromUserName><![CDATA[" + openid +
         "]]></FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[event]]>"
         "</MsgType><Event><![CDATA[TEMPLATESENDJOBFINISH]]></Event><MsgID>" +
         std::to_string(msgID) + "</MsgID><Status><![CDATA[" + status + "]]></Status></xml>";
}

HttpAnswer ReportFinished(uint16_t port, const std::string& token, const std::string& openid,
                          int64_t msgID, const std::string& status) {
  const std::string timestamp = "1700000001", nonce = "4242";
  return Roundtrip(port, "POST",
                   "/wx?signature=" + wx::Signature({token, timestamp, nonce}) +
                       "&timestamp=" + timestamp + "&nonce=" + nonce,
                   {}, FinishEvent(openid, msgID, status));
}

std::string APIKeyTable(std::string_view name, std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    // The high half of the byte comes first: 0x2f becomes "2", then "f". The 32 bytes give 64
    // digits.
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return "[[api.keys]]\nname = \"" + std::string(name) + "\"\nsha256 = \"" + hex + "\"\n";
}

std::chrono::system_clock::time_point NextQuickActivation() {
  return NextActivation(kQuickInstantSchedule);
}

NoticeService::NoticeService(const FakePlatform& fake, const std::string& push, bool ops) {
  ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = ops;
  // push follows inside the [push] table, so plain keys at its start belong to that table until it
  // opens another.
  o.extraConf = "[push]\n" + kQuickInstantLine + push;
  api_ = std::make_unique<Apiserver>(o);
  // Throws when the type is refused; api_, already constructed, is then destroyed with its process
  // handle.
  type_ = PostType(api_->Port());
}

HttpAnswer NoticeService::Post(std::string_view target, std::string_view body,
                               const std::vector<std::string>& headers) {
  return Roundtrip(api_->Port(), "POST", target, headers, body);
}

std::string NoticeService::Notice(const std::vector<std::string>& to, std::string_view text) {
  HttpAnswer a = Post("/notice/message", NoticeBody(type_, to, text));
  if (a.status != 200) throw std::runtime_error("notice refused: " + a.body);
  // Empty when the answer has no such header.
  return a.Header("Notice-Id");
}

}  // namespace support
