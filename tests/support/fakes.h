// The local stand-in for the platform API and the companion user service
// (tests/fakes/platform_fake.py, which runs the sandbox of tools/sandbox), run as a child
// process on a free loopback port.
//
//   support::FakePlatform fake({.appID = "wx0123456789abcdef", .secret = "s"});
//   conf.ApiURL = fake.URL();
//   fake.Script("/cgi-bin/message/template/send", {{.body = R"({"errcode":40001})"}});
//   ... exercise the code ...
//   auto sent = fake.Requests("/cgi-bin/message/template/send");
//
// The stand-in ends by itself when the test process is gone, so none outlives a crashed test.
// Every helper throws std::runtime_error with the reason when the stand-in cannot be started or
// reached, so that a test fails rather than passing silently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class Background;

// Paths the stand-in serves.
inline constexpr std::string_view kTokenPath = "/cgi-bin/token";
inline constexpr std::string_view kStableTokenPath = "/cgi-bin/stable_token";
inline constexpr std::string_view kTemplateSendPath = "/cgi-bin/message/template/send";
inline constexpr std::string_view kQRCreatePath = "/cgi-bin/qrcode/create";
inline constexpr std::string_view kQRImagePath = "/cgi-bin/showqrcode";
inline constexpr std::string_view kBindingPath = "/userwxopenid/binding";
inline constexpr std::string_view kUserGetPath = "/cgi-bin/user/get";
inline constexpr std::string_view kTagGetPath = "/cgi-bin/user/tag/get";

// One scripted answer. The request is recorded on arrival whatever the answer.
//
//   // Every template send answers normally, but only after 100 ms:
//   fake.Script(kTemplateSendPath, {}, FakeAnswer{.delayMs = 100, .builtin = true});
struct FakeAnswer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json; encoding=utf-8";
  std::map<std::string, std::string> headers{};  // more headers, such as Location
  bool drop = false;                             // close the connection without answering
  int delayMs = 0;                               // wait this long before answering (or dropping)
  // Never answer: hold the connection until the client closes it or Reset() closes it.
  bool hang = false;
  // Answer with the path's built-in behaviour (token check, a fresh msgid, ...) instead of
  // status, body and headers.
  bool builtin = false;
};

// A request the stand-in received.
struct FakeRequest {
  std::string method;
  std::string target;  // the request line's target, as sent
  int peerPort = 0;    // the client's port: equal for requests on one connection
  std::string path;
  std::string query;                           // raw, as sent
  std::map<std::string, std::string> params;   // query parameters, decoded, first values
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // exact bytes

  // The header's value, any case of name; empty text when absent.
  std::string Header(std::string_view name) const;
};

class FakePlatform {
 public:
  struct Options {
    std::string appID;         // when set, the only AppID the token endpoints accept
    std::string secret;        // when set, the only AppSecret they accept
    int64_t expiresIn = 7200;  // lifetime of the tokens they hand out, seconds
    // More options of the sandbox: its sending limits ("--busy-above=16", "--repeat-guard").
    std::vector<std::string> args{};
  };

  // A template message the stand-in delivered (accepted, and not dropped as a repeat).
  struct Delivered {
    std::string touser;
    int64_t msgid = 0;
    std::string clientMsgID;  // empty: none
  };

  FakePlatform() : FakePlatform(Options{}) {}
  explicit FakePlatform(const Options& options);
  ~FakePlatform();  // stops the stand-in
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", the base URL to configure as api_url (and for the image and
  // binding endpoints, with their paths).
  std::string URL() const;

  // The next requests to path get the queued answers in turn, then dflt for ever when given,
  // else the built-in behaviour. Replaces an earlier script of the same path.
  void Script(std::string_view path, std::vector<FakeAnswer> queue,
              std::optional<FakeAnswer> dflt = std::nullopt);
  // What was received, in arrival order; with a path, only the requests to it.
  std::vector<FakeRequest> Requests(std::string_view path = "") const;
  // Makes a token handed out (stable or not) invalid at once: sends with it answer errcode
  // 40001. Throws when it is not a token the stand-in handed out (or it was revoked already).
  void Revoke(std::string_view token);
  // The same for every token handed out so far.
  void RevokeAll();
  // Forgets scripts, received requests, and the tokens and tickets handed out; requests still
  // waiting on a delayed or hanging answer get none, their connections are closed.
  void Reset();

  // The template sends received: how many in all, and how many went to each recipient (touser).
  size_t TemplateSends() const { return Requests(kTemplateSendPath).size(); }
  std::map<std::string, int> SendsPerRecipient() const;

  // The sending limits (POST /_fake/limits with this JSON object, e.g.
  // R"({"daily_quota":500})"); and what they show (GET /_fake/limits), as JSON text.
  void SetLimits(const std::string& json);
  std::string Limits() const;
  // Changes the account's followers (POST /_fake/followers with this JSON object, e.g.
  // R"({"generate":{"prefix":"f-","count":25000}})"); their number afterwards.
  int64_t SetFollowers(const std::string& json);
  // Posts the platform's subscribe (follow true) or unsubscribe event from openid to the
  // callback URL, signed with token, and changes the followers as the platform would; the
  // service's answer status.
  int PostFollowEvent(const std::string& callbackURL, const std::string& token,
                      const std::string& openid, bool follow);

  // The template messages delivered, in order; and how many each recipient got.
  std::vector<Delivered> DeliveredMessages() const;
  std::map<std::string, int> DeliveredPerRecipient() const;

 private:
  std::unique_ptr<support::Background> process_;
  int port_ = 0;
};

}  // namespace support
