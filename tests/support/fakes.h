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

namespace process {
class Background;
}

namespace support {

// Paths the stand-in serves.
inline constexpr std::string_view kTokenPath = "/cgi-bin/token";
inline constexpr std::string_view kTemplateSendPath = "/cgi-bin/message/template/send";
inline constexpr std::string_view kQRCreatePath = "/cgi-bin/qrcode/create";
inline constexpr std::string_view kQRImagePath = "/cgi-bin/showqrcode";
inline constexpr std::string_view kBindingPath = "/userwxopenid/binding";

// One scripted answer.
struct FakeAnswer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json; encoding=utf-8";
  std::map<std::string, std::string> headers{};  // more headers, such as Location
  bool drop = false;                             // close the connection without answering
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
    std::string appID;         // when set, the only AppID the token endpoint accepts
    std::string secret;        // when set, the only AppSecret it accepts
    int64_t expiresIn = 7200;  // lifetime of the tokens it hands out, seconds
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
  // Forgets scripts, received requests, and the tokens and tickets handed out.
  void Reset();

 private:
  std::unique_ptr<process::Background> process_;
  int port_ = 0;
};

}  // namespace support
