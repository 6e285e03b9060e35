#include "support/fakes.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/ascii.h"
#include "base/log/log.h"
#include "support/process.h"
#include "web/client.h"

namespace support {
namespace {

std::string Fail(const std::string& what) { return "fake platform: " + what; }

nlohmann::json AnswerJson(const FakeAnswer& a) {
  // The first five members go out even at their defaults; delay_ms, hang and builtin are sent just
  // when they are set.
  nlohmann::json j = {{"status", a.status},
                      {"body", a.body},
                      {"content_type", a.contentType},
                      {"headers", a.headers},
                      {"drop", a.drop}};
  if (a.delayMs != 0) j["delay_ms"] = a.delayMs;
  if (a.hang) j["hang"] = true;
  if (a.builtin) j["builtin"] = true;
  return j;
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

FakePlatform::FakePlatform(const Options& options) {
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "python3",
                                   std::string(NOTICE_SOURCE_DIR) + "/tests/fakes/platform_fake.py",
                                   "--port=0",
                                   "--watch-parent",
                                   "--expires-in=" + std::to_string(options.expiresIn)};
  // An empty appID or secret leaves its flag out altogether instead of passing an empty value.
  if (!options.appID.empty()) argv.push_back("--appid=" + options.appID);
  if (!options.secret.empty()) argv.push_back("--secret=" + options.secret);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<support::Background>(argv);
  // The newline shows that the number is complete: parsing earlier could read 43 of 43127. When
  // none comes in time, the child's stderr goes into the exception, as the likeliest place for the
  // cause.
  if (!process_->WaitStdout("\n", std::chrono::seconds(30))) {
    throw std::runtime_error(Fail("no port announced: " + process_->Stderr()));
  }
  port_ = std::stoi(process_->Stdout());
}

// Defaulted here because the header only declares Background, and unique_ptr needs the complete
// type to delete it.
FakePlatform::~FakePlatform() = default;

std::string FakePlatform::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

web::Response Control(const std::string& method, const std::string& url,
                      const std::string& body = "") {
  base::log::Logger quiet;
  web::Client http(quiet);
  auto r = http.Do({method, url, {{"Content-Type", "application/json"}}, body});
  if (!r.ok()) throw std::runtime_error(Fail(r.status().message()));
  if (r->StatusCode != 200) {
    throw std::runtime_error(Fail(url + " answered " + r->Status + ": " + r->Body));
  }
  return std::move(*r);
}

}  // namespace

void FakePlatform::Script(std::string_view path, std::vector<FakeAnswer> queue,
                          std::optional<FakeAnswer> dflt) {
  nlohmann::json script = {{"path", path}, {"queue", nlohmann::json::array()}};
  // An empty queue still goes out as [], so with dflt given the default applies from the first
  // request.
  for (const auto& a : queue) script["queue"].push_back(AnswerJson(a));
  if (dflt) script["default"] = AnswerJson(*dflt);
  Control("POST", URL() + "/_fake/script", script.dump());
}

std::map<std::string, int> FakePlatform::SendsPerRecipient() const {
  std::map<std::string, int> out;
  for (const FakeRequest& r : Requests(kTemplateSendPath)) {
    // A JSON object without touser is counted under "?", so it shows up as an extra recipient
    // instead of vanishing. A body that is not JSON makes parse throw.
    ++out[nlohmann::json::parse(r.body).value("touser", "?")];
  }
  return out;
}

std::vector<FakeRequest> FakePlatform::Requests(std::string_view path) const {
  std::string url = URL() + "/_fake/requests";
  if (!path.empty()) url += "?" + web::EncodeQuery({{"path", std::string(path)}});
  auto list = nlohmann::json::parse(Control("GET", url).Body);
  std::vector<FakeRequest> out;
  for (const auto& r : list) {
    FakeRequest req;
    req.method = r.at("method");
    req.target = r.at("target");
    req.peerPort = r.at("peer_port");
    req.path = r.at("path");
    req.query = r.at("query");
    req.params = r.at("params").get<std::map<std::string, std::string>>();
    for (const auto& [k, v] : r.at("headers").items()) {
      std::string name = k;
      // The cast matters because tolower is undefined for negative char values. Names that differ
      // only in case end up under one key, and the later value wins.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = v;
    }
    // The exact bytes: the text form replaces bytes that are not UTF-8.
    std::string b64 = r.at("body_base64");
    std::string raw(b64.size() / 4 * 3 + 3, '\0');
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three:
    // "aGk=" gives 3 bytes, "hi" and a zero.
    raw.resize(static_cast<size_t>(::EVP_DecodeBlock(
        reinterpret_cast<unsigned char*>(raw.data()),
        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()))));
    // Counts the trailing '=' signs, to cut those zeros off: for "aGk=" it is 4 - 2 - 1 = 1, which
    // leaves "hi". For an empty body find_last_not_of returns npos, and 0 - npos - 1 wraps round
    // to 0.
    size_t fill = b64.size() - b64.find_last_not_of('=') - 1;
    raw.resize(raw.size() - fill);
    req.body = std::move(raw);
    out.push_back(std::move(req));
  }
  return out;
}

void FakePlatform::Revoke(std::string_view token) {
  Control("POST", URL() + "/_fake/revoke", nlohmann::json{{"token", token}}.dump());
}

void FakePlatform::RevokeAll() {
  Control("POST", URL() + "/_fake/revoke", nlohmann::json{{"all", true}}.dump());
}

void FakePlatform::Reset() { Control("POST", URL() + "/_fake/reset"); }

void FakePlatform::SetLimits(const std::string& json) {
  Control("POST", URL() + "/_fake/limits", json);
}

int64_t FakePlatform::SetFollowers(const std::string& json) {
  return nlohmann::json::parse(Control("POST", URL() + "/_fake/followers", json).Body)
      .at("total")
      .get<int64_t>();
}

int FakePlatform::PostFollowEvent(const std::string& callbackURL, const std::string& token,
                                  const std::string& openid, bool follow) {
  nlohmann::json req = {{"url", callbackURL},
                        {"token", token},
                        {"event", follow ? "subscribe" : "unsubscribe"},
                        {"openid", openid}};
  return nlohmann::json::parse(Control("POST", URL() + "/_fake/callback", req.dump()).Body)
      .at("status")
      .get<int>();
}

std::string FakePlatform::Limits() const { return Control("GET", URL() + "/_fake/limits").Body; }

std::vector<FakePlatform::Delivered> FakePlatform::DeliveredMessages() const {
  std::vector<Delivered> out;
  for (const auto& d : nlohmann::json::parse(Control("GET", URL() + "/_fake/delivered").Body)) {
    // A client_msg_id that is not a string, such as null, becomes empty text instead of making get
    // throw.
    out.push_back({d.at("touser").get<std::string>(), d.at("msgid").get<int64_t>(),
                   d.at("client_msg_id").is_string() ? d.at("client_msg_id").get<std::string>()
                                                     : std::string()});
  }
  return out;
}

std::map<std::string, int> FakePlatform::DeliveredPerRecipient() const {
  std::map<std::string, int> out;
  for (const Delivered& d : DeliveredMessages()) ++out[d.touser];
  return out;
}

}  // namespace support
