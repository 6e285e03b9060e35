#include "middleware/notice/notice.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/http/client.h"
#include "pkg/log/log.h"
#include "platform/base/output.h"
#include "platform/base/urlencoding.h"
#include "platform/wechat/crypto.h"
#include "platform/wechat/xml.h"

namespace middleware::notice {

std::unique_ptr<Account> ServerAcc;

namespace {

constexpr std::string_view kDefaultAPI = "https://api.weixin.qq.com";
constexpr std::string_view kJSONType = "application/json;charset=utf-8";

std::string nowUnix() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Fills a record's fields from the XML children of the same names.
template <class R>
R fromFields(const std::map<std::string, std::string>& fields) {
  // A field with no element of its name keeps its default value, and elements the record doesn't
  // name are passed over, so missing data is no error here.
  R r;
  platform::ForEachField<R>([&](const auto& f) {
    if (auto it = fields.find(std::string(f.name)); it != fields.end()) r.*(f.member) = it->second;
  });
  return r;
}

platform::Result<pkg::http::Response> get(const std::string& url) {
  return pkg::http::Do({"GET", url, {}, {}});
}

// The base URL of the platform's API without trailing slashes, which every path is added to.
std::string apiBase(const std::string& configured) {
  // A configured base ending in two slashes loses both; the paths begin with a slash, so the
  // joined URL has exactly one between them.
  std::string url = configured.empty() ? std::string(kDefaultAPI) : configured;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

Account::Account(const apiserver::config::WXConfig& wx)
    : apiURL_(apiBase(wx.ApiURL)),
      appID_(wx.AppID),
      token_(wx.Token),
      aesKey_(platform::wechat::DecodeAESKey(wx.EncodingAESKey)),
      accessToken_(apiURL_, wx.AppID, wx.AppSecret,
                   [](const std::string& url) -> platform::Result<platform::wechat::HttpAnswer> {
                     auto r = get(url);
                     if (r.err) return {{}, r.err};
                     return {{r.value.StatusCode, r.value.Status, std::move(r.value.Body)}, {}};
                   }) {}

// One answer of the platform to a POST: its body (none after a failed call or a status other
// than 200), the failure, and its errcode.
struct Account::Answer {
  std::string body;
  platform::Error err;
  bool transport = false;  // err is a failed call, not a bad answer
  // Stays 0 when the answer has no errcode or a null one, which call takes as success.
  int64_t errcode = 0;
};

Account::Answer Account::send(std::string_view path, std::string_view payload,
                              const std::string& token, bool repeat) {
  std::string url = apiURL_ + std::string(path) + "?access_token=";
  platform::WriteStdout("wx: " + std::string(repeat ? "repeat " : "") + "POST " + url +
                        "*** Content-Type: " + std::string(kJSONType) + "\n");
  auto r = pkg::http::Do(
      {"POST", url + token, {{"Content-Type", std::string(kJSONType)}}, std::string(payload)});
  if (r.err) return {"", r.err, true};
  if (r.value.StatusCode != 200) return {"", platform::Error("Status " + r.value.Status)};
  Answer a;
  a.body = std::move(r.value.Body);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(a.body);
  } catch (const nlohmann::json::exception& e) {
    a.err = platform::Error(e.what());
    return a;
  }
  if (!j.is_object()) {
    a.err = platform::Error("json: the answer is not a JSON object");
  } else if (auto it = j.find("errcode"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      a.errcode = it->get<int64_t>();
    } else {
      a.err = platform::Error("json: errcode is not an integer");
    }
  }
  return a;
}

platform::Result<std::string> Account::call(std::string_view path, std::string_view payload) {
  auto token = accessToken_.Get();
  if (token.err) return {"", token.err};
  Answer first = send(path, payload, token.value, false);
  if (first.err) return {first.body, first.err};

  Answer again;
  if (first.errcode == 40001 || first.errcode == 42001) {
    accessToken_.Drop(token.value);
    auto renewed = accessToken_.Get();
    if (renewed.err) return {first.body, renewed.err};
    again = send(path, payload, renewed.value, true);
  } else if (first.errcode == -1) {
    again = send(path, payload, token.value, true);
  } else if (first.errcode != 0) {
    return {first.body, platform::Error(first.body)};
  } else {
    return {first.body, {}};
  }

  if (again.err) return {again.transport ? first.body : again.body, again.err};
  switch (again.errcode) {
    case 0:
      return {again.body, {}};
    case 40001:
    case 42001:
      return {again.body, platform::Error("access token expire")};
    case -1:
      return {again.body, platform::Error("system busy")};
    default:
      return {again.body, platform::Error(again.body)};
  }
}

platform::Result<std::string> Account::MsgTemplate(std::string_view payload) {
  return call("/cgi-bin/message/template/send", payload);
}

std::optional<std::string> Account::CreateQRCode(std::string_view sceneID) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(sceneID.data(), sceneID.data() + sceneID.size(), id);
  if (sceneID.empty() || ec != std::errc() || end != sceneID.data() + sceneID.size() || id < 1 ||
      id > 4294967295u) {
    pkg::log::Errorf(
        "CreateQRCode: scene id %q refused: want a decimal integer from 1 to 4294967295", sceneID);
    return std::nullopt;
  }
  std::string payload =
      R"({"action_name":"QR_SCENE","expire_seconds":259200,"action_info":{"scene":{"scene_id":)" +
      std::to_string(id) + "}}}";
  auto r = call("/cgi-bin/qrcode/create", payload);
  if (r.err) {
    pkg::log::Error(r.err);
    return std::nullopt;
  }
  return std::move(r.value);
}

platform::Result<Callback> Account::ParseCallback(std::string_view body) const {
  platform::WriteStdout("wx: callback body: " + std::string(body) + "\n");
  auto fields = platform::wechat::ReadXML(body);
  if (fields.err) return {{}, fields.err};
  if (auto it = fields.value.find("Encrypt"); it != fields.value.end() && !it->second.empty()) {
    if (aesKey_.err) return {{}, aesKey_.err};
    auto plain = platform::wechat::Decrypt(aesKey_.value, it->second, appID_);
    if (plain.err) return {{}, plain.err};
    platform::WriteStdout("wx: decrypted callback: " + plain.value + "\n");
    fields = platform::wechat::ReadXML(plain.value);
    if (fields.err) return {{}, fields.err};
  }
  const auto& f = fields.value;
  auto field = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string_view() : std::string_view(it->second);
  };
  if (field("MsgType") == "text") return {fromFields<TextMessage>(f), {}};
  if (field("MsgType") == "event" && field("Event") == "subscribe") {
    return {fromFields<SubscribeEvent>(f), {}};
  }
  return {std::monostate{}, {}};
}

platform::Result<EncryptedReply> Account::Encrypted(std::string_view replyXML) const {
  if (aesKey_.err) return {{}, aesKey_.err};
  EncryptedReply r;
  auto enc =
      platform::wechat::Encrypt(aesKey_.value, platform::wechat::RandomAlnum(16), replyXML, appID_);
  if (enc.err) return {{}, enc.err};
  r.Encrypt = std::move(enc.value);
  r.TimeStamp = nowUnix();
  r.Nonce = platform::wechat::RandomAlnum(6);
  r.MsgSignature = platform::wechat::Signature({r.TimeStamp, r.Nonce, token_, r.Encrypt});
  return {std::move(r), {}};
}

platform::Error Account::WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                                    const TextReply* reply) const {
  std::string body = "success";
  if (reply) {
    body = platform::wechat::WriteXML({{"ToUserName", reply->ToUserName, true},
                                       {"FromUserName", reply->FromUserName, true},
                                       {"CreateTime", reply->CreateTime, false},
                                       {"MsgType", reply->MsgType, true},
                                       {"Content", reply->Content, true}});
    if (platform::FirstValue(rawQuery, "encrypt_type") == "aes") {
      auto enc = Encrypted(body);
      if (enc.err) return enc.err;
      const auto& e = enc.value;
      body = platform::wechat::WriteXML({{"Encrypt", e.Encrypt},
                                         {"MsgSignature", e.MsgSignature},
                                         {"TimeStamp", e.TimeStamp},
                                         {"Nonce", e.Nonce}});
    }
  }
  platform::WriteStdout("wx: reply body: " + body + "\n");
  return write(body);
}

bool Account::CallbackSigned(std::string_view rawQuery, std::string_view body) const {
  auto fields = platform::wechat::ReadXML(body);
  if (fields.err) return true;  // not XML: ParseCallback reports it, nothing is decrypted
  auto it = fields.value.find("Encrypt");
  if (it == fields.value.end() || it->second.empty()) return true;
  std::string want = platform::wechat::Signature(
      {token_, platform::FirstValue(rawQuery, "timestamp").value_or(""),
       platform::FirstValue(rawQuery, "nonce").value_or(""), it->second});
  return platform::wechat::SignatureEqual(
      platform::FirstValue(rawQuery, "msg_signature").value_or(""), want);
}

void Init(const apiserver::config::WXConfig& wx) { ServerAcc = std::make_unique<Account>(wx); }

namespace {
const platform::Error kNoClient("notice: the platform client is not initialised");
}

platform::Result<std::string> MsgTemplate(std::string_view payload) {
  if (!ServerAcc) return {"", kNoClient};
  return ServerAcc->MsgTemplate(payload);
}

std::optional<std::string> CreateQRCode(std::string_view sceneID) {
  if (!ServerAcc) return std::nullopt;
  return ServerAcc->CreateQRCode(sceneID);
}

platform::Result<Callback> ParseCallback(std::string_view body) {
  if (!ServerAcc) return {{}, kNoClient};
  return ServerAcc->ParseCallback(body);
}

platform::Error WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                           const TextReply* reply) {
  if (!ServerAcc) return kNoClient;
  return ServerAcc->WriteReply(write, rawQuery, reply);
}

bool CallbackSigned(std::string_view rawQuery, std::string_view body) {
  return ServerAcc && ServerAcc->CallbackSigned(rawQuery, body);
}

}  // namespace middleware::notice
