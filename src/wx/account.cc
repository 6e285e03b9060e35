/*
 * Calls the platform's HTTP API with an access token, and reads and answers the XML messages the
 * platform posts. Outgoing requests pass through call, which takes a token from accessToken_, lets
 * send make one attempt and repeats it at most once; the public methods turn the resulting Answer
 * into their own types. Incoming bodies are decrypted and sorted by ParseCallback, and WriteReply
 * builds the reply. ParseCallback checks no signature itself, so a caller that depends on one runs
 * CallbackSigned on the same body first.
 */
#include "wx/account.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/output.h"
#include "base/time.h"
#include "base/urlencoding.h"
#include "web/client.h"
#include "wx/crypto.h"
#include "wx/xml.h"

namespace wx {

namespace {

constexpr std::string_view kDefaultAPI = "https://api.weixin.qq.com";
constexpr std::string_view kJSONType = "application/json;charset=utf-8";

// Fills a record's fields from the XML children of the same names.
template <class R>
R fromFields(const std::map<std::string, std::string>& fields) {
  // A field without an element of exactly its name keeps its default, and elements the record does
  // not know are ignored.
  R r;
  base::ForEachField<R>([&](const auto& f) {
    if (auto it = fields.find(std::string(f.name)); it != fields.end()) r.*(f.member) = it->second;
  });
  return r;
}

// The base URL of the platform's API without trailing slashes, which every path is added to.
std::string apiBase(const std::string& configured) {
  std::string url = configured.empty() ? std::string(kDefaultAPI) : configured;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A call of a token endpoint, answered as the token's code reads answers.
base::StatusOr<wx::HttpAnswer> tokenCall(web::Client& http, const web::Request& req) {
  // The call can fail before the answer's head or while its body is read, and both end as an error
  // here. An HTTP status other than 200 is no error at this point: it is passed on in the
  // HttpAnswer.
  auto r = http.Do(req);
  if (!r.ok()) return r.status();
  if (!r->BodyErr.ok()) return r->BodyErr;
  return wx::HttpAnswer{r->StatusCode, r->Status, std::move(r->Body)};
}

}  // namespace

// The token callbacks hold http by reference, so the client must outlive the account. A malformed
// EncodingAESKey does not stop construction: aesKey_ keeps the failure, which comes out when a
// callback has to be decrypted or a reply encrypted. apiURL_ has to be declared before
// accessToken_ in the class, because it is read while that member is initialised.
Account::Account(const Settings& settings, web::Client& http, base::log::Logger& log,
                 base::metrics::Registry* metrics)
    : http_(http),
      log_(log),
      apiURL_(apiBase(settings.ApiURL)),
      appID_(settings.AppID),
      token_(settings.Token),
      repeatBusySends_(settings.RepeatBusySends),
      aesKey_(wx::DecodeAESKey(settings.EncodingAESKey)),
      accessToken_(
          apiURL_, settings.AppID, settings.AppSecret,
          [&http](const std::string& url) {
            return tokenCall(http, {"GET", url, {}, {}});
          },
          [&http](const std::string& url, const std::string& body) {
            return tokenCall(http, {"POST", url, {{"Content-Type", std::string(kJSONType)}}, body});
          },
          settings.StableToken,
          metrics ? &metrics->AddCounter("notice_token_renewals_total",
                                         "Access tokens obtained from the platform's token "
                                         "endpoint.")
                  : nullptr) {}

// One answer of the platform to a POST: its body (none after a failed call or a status other
// than 200), the failure, and its errcode.
struct Account::Attempt {
  std::string body;
  base::Status err;
  bool transport = false;  // err is a failed call, not a bad answer
  // Stays 0 when the answer names no errcode, which call takes for success.
  int64_t errcode = 0;
  int status = 0;  // the HTTP status; 0 after a failed call
};

// Makes one attempt and reports every outcome in the Attempt. A non-empty query selects GET and
// leaves payload unused; an empty one selects POST. The token is added only to the URL that is
// requested, while the printed line shows *** in its place.
Account::Attempt Account::send(std::string_view path, std::string_view payload,
                               const std::string& token, bool repeat, std::string_view query) {
  // A placeholder that both branches below overwrite.
  base::StatusOr<web::Response> r = base::UnavailableError("no call");
  if (query.empty()) {
    std::string url = apiURL_ + std::string(path) + "?access_token=";
    base::WriteStdout("wx: " + std::string(repeat ? "repeat " : "") + "POST " + url +
                      "*** Content-Type: " + std::string(kJSONType) + "\n");
    r = http_.Do(
        {"POST", url + token, {{"Content-Type", std::string(kJSONType)}}, std::string(payload)});
  } else {
    std::string url = apiURL_ + std::string(path) + "?" + std::string(query) + "&access_token=";
    base::WriteStdout("wx: " + std::string(repeat ? "repeat " : "") + "GET " + url + "***\n");
    r = http_.Do({"GET", url + token, {}, {}});
  }
  if (!r.ok()) return {"", r.status(), true};
  if (!r->BodyErr.ok()) return {"", r->BodyErr, true};
  // The body is dropped here, so the caller gets the status line as the error and an empty body.
  if (r->StatusCode != 200) {
    return {"", base::UnavailableError("Status " + r->Status), false, 0, r->StatusCode};
  }
  Attempt a;
  a.status = r->StatusCode;
  a.body = std::move(r->Body);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(a.body);
  } catch (const nlohmann::json::exception& e) {
    // The body stays in the Attempt beside the error, so call can return the text that could not
    // be parsed.
    a.err = base::InvalidArgumentError(e.what());
    return a;
  }
  // An object without errcode, or with a null one, counts as a success: {"total":2} leaves errcode
  // at 0. A quoted "errcode":"0" is an error, as only integers are accepted.
  if (!j.is_object()) {
    a.err = base::InvalidArgumentError("json: the answer is not a JSON object");
  } else if (auto it = j.find("errcode"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      a.errcode = it->get<int64_t>();
    } else {
      a.err = base::InvalidArgumentError("json: errcode is not an integer");
    }
  }
  return a;
}

// Sends once and, for certain errcodes, once more; there is no third attempt. The Answer carries
// the platform's body along with the error where there is one, so that callers can still look at
// it.
Answer Account::call(std::string_view path, std::string_view payload, bool repeatBusy,
                     std::string_view query) {
  auto token = accessToken_.Get();
  if (!token.ok()) return {"", token.status()};
  Attempt first = send(path, payload, *token, false, query);
  // A failed call or an unreadable answer is not repeated: only an errcode the platform sent leads
  // to a second attempt.
  if (!first.err.ok()) return {first.body, first.err, first.status, first.transport};

  Attempt again;
  // These two codes mean the token was refused, so the repeat needs a new one. It happens whatever
  // repeatBusy says. Drop gets the token this call used, and must come before Get so that the
  // refused token is not handed out again.
  if (first.errcode == 40001 || first.errcode == 42001) {
    accessToken_.Drop(*token);
    auto renewed = accessToken_.Get();
    if (!renewed.ok()) return {first.body, renewed.status(), first.status};
    again = send(path, payload, *renewed, true, query);
  } else if (first.errcode == -1 && repeatBusy) {
    // The platform was busy, not the token refused: the same token is used again, at once and
    // without a pause.
    again = send(path, payload, *token, true, query);
  } else if (first.errcode != 0) {
    return {first.body, base::UnavailableError(first.body), first.status};
  } else {
    return {first.body, {}, first.status};
  }

  // If the repeat never got a full answer, the body and status of the first are returned with the
  // new error. For example, an errcode -1 with status 200 followed by a lost connection gives the
  // -1 body, status 200 and transport set. If the repeat was answered badly, its own body and
  // status are returned.
  if (!again.err.ok()) {
    return again.transport ? Answer{first.body, again.err, first.status, true}
                           : Answer{again.body, again.err, again.status};
  }
  // The codes that allowed a repeat now get fixed error texts; with another code the platform's
  // whole body becomes the error text.
  switch (again.errcode) {
    case 0:
      return {again.body, {}, again.status};
    case 40001:
    case 42001:
      return {again.body, base::UnavailableError("access token expire"), again.status};
    case -1:
      return {again.body, base::UnavailableError("system busy"), again.status};
    default:
      return {again.body, base::UnavailableError(again.body), again.status};
  }
}

// Whether a busy answer is repeated is a setting for this call, unlike in Followers, which always
// allows it.
Answer Account::MsgTemplate(std::string_view payload) {
  return call("/cgi-bin/message/template/send", payload, repeatBusySends_);
}

base::StatusOr<Quota> Account::TemplateQuota() {
  Answer r = call("/cgi-bin/openapi/quota/get", R"({"cgi_path":"/cgi-bin/message/template/send"})");
  if (!r.Err.ok()) return r.Err;
  // Invalid JSON yields a discarded value instead of an exception; is_object is false for it, so
  // number fails and the error below is returned.
  nlohmann::json v = nlohmann::json::parse(r.Body, nullptr, /*allow_exceptions=*/false);
  auto number = [&](const char* name, int64_t& out) {
    if (!v.is_object() || !v.contains("quota") || !v["quota"].is_object()) return false;
    auto it = v["quota"].find(name);
    if (it == v["quota"].end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  Quota q;
  // All three numbers are required; a partly filled Quota is not returned.
  if (!number("daily_limit", q.DailyLimit) || !number("used", q.Used) ||
      !number("remain", q.Remain)) {
    return base::InvalidArgumentError("quota/get: no quota in the answer: " + r.Body);
  }
  return q;
}

namespace {

// A page of followers from the platform's answer.
base::StatusOr<FollowerPage> followerPage(const Answer& r, std::string_view what) {
  if (!r.Err.ok()) return r.Err;
  nlohmann::json v = nlohmann::json::parse(r.Body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) {
    return base::InvalidArgumentError(std::string(what) + ": the answer is no JSON object");
  }
  FollowerPage page;
  // Without a next_openid string NextOpenID stays empty, and that is no error.
  if (auto next = v.find("next_openid"); next != v.end() && next->is_string()) {
    page.NextOpenID = next->get<std::string>();
  }
  // A page without followers may come without data.
  auto data = v.find("data");
  if (data == v.end() || data->is_null()) return page;
  if (!data->is_object() || !data->contains("openid") || !(*data)["openid"].is_array()) {
    return base::InvalidArgumentError(std::string(what) + ": no data.openid list in the answer");
  }
  // Entries that are not strings are skipped, so a page can hold fewer followers than the list has
  // entries.
  for (const nlohmann::json& o : (*data)["openid"]) {
    if (o.is_string()) page.OpenIDs.push_back(o.get<std::string>());
  }
  return page;
}

}  // namespace

// The query begins with "next_openid=" even when next is empty, so it is never empty itself and
// send chooses GET.
base::StatusOr<FollowerPage> Account::Followers(std::string_view next) {
  return followerPage(call("/cgi-bin/user/get", "", true, "next_openid=" + base::QueryEscape(next)),
                      "user/get");
}

// No query is passed, so this goes out as a POST with the position in the JSON body.
base::StatusOr<FollowerPage> Account::TagFollowers(int64_t tag, std::string_view next) {
  nlohmann::json body = {{"tagid", tag}, {"next_openid", std::string(next)}};
  return followerPage(call("/cgi-bin/user/tag/get", body.dump()), "user/tag/get");
}

base::StatusOr<std::string> Account::CreateQRCode(std::string_view sceneID) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(sceneID.data(), sceneID.data() + sceneID.size(), id);
  // from_chars takes no sign, space or prefix and stops at the first other character, so the end
  // check refuses "5x". "007" is accepted as 7. 4294967296 fails the range test, and a number too
  // large for 64 bits fails through ec.
  if (sceneID.empty() || ec != std::errc() || end != sceneID.data() + sceneID.size() || id < 1 ||
      id > 4294967295u) {
    log_.Errorf("CreateQRCode: scene id %q refused: want a decimal integer from 1 to 4294967295",
                sceneID);
    return base::InvalidArgumentError("scene id refused");
  }
  // The id is written from the parsed number, not from the caller's text, so only digits can enter
  // the JSON. The code expires after 259200 seconds, which is three days.
  std::string payload =
      R"({"action_name":"QR_SCENE","expire_seconds":259200,"action_info":{"scene":{"scene_id":)" +
      std::to_string(id) + "}}}";
  Answer r = call("/cgi-bin/qrcode/create", payload);
  if (!r.Err.ok()) {
    log_.Error(r.Err);
    return r.Err;
  }
  // The platform's JSON is returned as it came, without being taken apart.
  return std::move(r.Body);
}

base::StatusOr<Callback> Account::ParseCallback(std::string_view body, bool unsubscribes) const {
  base::WriteStdout("wx: callback body: " + std::string(body) + "\n");
  auto fields = wx::ReadXML(body);
  if (!fields.ok()) return fields.status();
  // A non-empty Encrypt element means the real message is inside it: the decrypted document
  // replaces the outer fields, which are not consulted afterwards. A body without one is read as
  // it stands, even when the AES key is malformed.
  if (auto it = fields->find("Encrypt"); it != fields->end() && !it->second.empty()) {
    if (!aesKey_.ok()) return aesKey_.status();
    auto plain = wx::Decrypt(*aesKey_, it->second, appID_);
    if (!plain.ok()) return plain.status();
    base::WriteStdout("wx: decrypted callback: " + *plain + "\n");
    fields = wx::ReadXML(*plain);
    if (!fields.ok()) return fields.status();
  }
  const auto& f = *fields;
  // A missing element reads as empty and so matches none of the kinds below. The views point into
  // fields, which must not change while they are in use.
  auto field = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string_view() : std::string_view(it->second);
  };
  if (field("MsgType") == "text") return Callback(fromFields<TextMessage>(f));
  if (field("MsgType") == "event" && field("Event") == "subscribe") {
    return Callback(fromFields<SubscribeEvent>(f));
  }
  if (field("MsgType") == "event" && field("Event") == "TEMPLATESENDJOBFINISH") {
    return Callback(fromFields<TemplateSendJobFinish>(f));
  }
  if (unsubscribes && field("MsgType") == "event" && field("Event") == "unsubscribe") {
    return Callback(fromFields<UnsubscribeEvent>(f));
  }
  // Other kinds of message are not an error; the caller gets the empty alternative. An unsubscribe
  // event ends here too when unsubscribes is false.
  return Callback(std::monostate{});
}

base::StatusOr<EncryptedReply> Account::Encrypted(std::string_view replyXML) const {
  if (!aesKey_.ok()) return aesKey_.status();
  EncryptedReply r;
  auto enc = wx::Encrypt(*aesKey_, wx::RandomAlnum(16), replyXML, appID_);
  if (!enc.ok()) return enc.status();
  r.Encrypt = std::move(*enc);
  r.TimeStamp = std::to_string(base::UnixNow());
  r.Nonce = wx::RandomAlnum(6);
  // Computed last, since it covers the time stamp, the nonce and the ciphertext that the reply
  // carries; changing one of them later would make the signature wrong.
  r.MsgSignature = wx::Signature({r.TimeStamp, r.Nonce, token_, r.Encrypt});
  return r;
}

// A null reply sends the bare word "success", which is not encrypted even when the query asks for
// aes. If encryption fails, write is not called and the caller gets the error.
base::Status Account::WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                                 const TextReply* reply) const {
  std::string body = "success";
  if (reply) {
    body = wx::WriteXML({{"ToUserName", reply->ToUserName, true},
                         {"FromUserName", reply->FromUserName, true},
                         {"CreateTime", reply->CreateTime, false},
                         {"MsgType", reply->MsgType, true},
                         {"Content", reply->Content, true}});
    if (base::FirstValue(rawQuery, "encrypt_type") == "aes") {
      auto enc = Encrypted(body);
      if (!enc.ok()) return enc.status();
      const auto& e = *enc;
      body = wx::WriteXML({{"Encrypt", e.Encrypt},
                           {"MsgSignature", e.MsgSignature},
                           {"TimeStamp", e.TimeStamp},
                           {"Nonce", e.Nonce}});
    }
  }
  base::WriteStdout("wx: reply body: " + body + "\n");
  return write(body);
}

// False only when a non-empty Encrypt element comes with a signature that does not match; without
// such an element there is nothing to compare and the result is true.
bool Account::CallbackSigned(std::string_view rawQuery, std::string_view body) const {
  auto fields = wx::ReadXML(body);
  if (!fields.ok()) return true;  // not XML: ParseCallback reports it, nothing is decrypted
  auto it = fields->find("Encrypt");
  if (it == fields->end() || it->second.empty()) return true;
  // A parameter missing from the query takes part as an empty string instead of ending the check
  // early.
  std::string want = wx::Signature({token_, base::FirstValue(rawQuery, "timestamp").value_or(""),
                                    base::FirstValue(rawQuery, "nonce").value_or(""), it->second});
  return wx::SignatureEqual(base::FirstValue(rawQuery, "msg_signature").value_or(""), want);
}

}  // namespace wx
