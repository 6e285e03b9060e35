// The real service binary (env NOTICE_APISERVER) running against the test database on a free
// loopback port, for end-to-end tests. A test that uses it also includes "support/testdb.h",
// which gives it the database fixture.
//
//   support::Apiserver api;  // started and answering
//   support::HttpAnswer a = support::Roundtrip(api.Port(), "GET", "/notice/msgtype");
//   EXPECT_THAT(api.Process().Stdout(), HasSubstr("QueryMsgType"));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/wx_sample.h"

namespace support {

struct ApiserverOptions {
  // The [wx] table's URLs: the platform's API, the user service's binding endpoint and the QR
  // image endpoint. The defaults are closed loopback ports.
  std::string apiURL = "http://127.0.0.1:9";
  std::string bindingURL = "http://127.0.0.1:9/userwxopenid/binding";
  std::string qrcodeURL = "http://127.0.0.1:9/cgi-bin/showqrcode";
  std::string token = "test-token";
  std::string appID = "wx0123456789abcdef";
  std::string aesKey = wxsample::kAESKey;
  // The database; empty: this test program's own database (support::DSN()).
  std::string dsn;
  // Appended to the configuration file, whose last table is [wx]: keys before any table header
  // belong to it ("stable_token = true\n[push]\nconcurrency = 16\n").
  std::string extraConf;
  // Extra command-line options and environment entries ("KEY=VALUE").
  std::vector<std::string> args;
  std::vector<std::string> env;
  // The operations endpoints ([ops] listen) on a free loopback port of their own.
  bool ops = false;
  // With ops: the console's login ([ops] console_user, console_password); empty: off.
  std::string consoleUser;
  std::string consolePassword;
};

class Apiserver {
 public:
  // Writes the configuration, starts the binary and waits until its port answers; throws
  // std::runtime_error (with what the service wrote) when it does not come up.
  explicit Apiserver(const ApiserverOptions& options = {});
  ~Apiserver();
  Apiserver(const Apiserver&) = delete;
  Apiserver& operator=(const Apiserver&) = delete;

  uint16_t Port() const { return port_; }
  // The operations endpoints' port; 0 without them.
  uint16_t OpsPort() const { return opsPort_; }
  // The working directory, holding conf.toml.
  const std::string& Dir() const { return dir_; }
  support::Background& Process() { return *process_; }

 private:
  uint16_t port_;
  uint16_t opsPort_ = 0;
  std::string dir_;
  std::unique_ptr<support::Background> process_;
};

// The configuration text for a service on listen against the test database, with the
// operations endpoints on opsListen when it is not empty.
std::string ApiserverConf(const std::string& listen, const ApiserverOptions& options = {},
                          const std::string& opsListen = "");

// A quicker instant schedule for tests that wait for instant runs: seconds 0, 20 and 40 of
// every minute ([push] instant_schedule).
inline constexpr std::string_view kQuickInstantSchedule = "*/20 * * * * *";
// The [push] table's line that sets it.
inline const std::string kQuickInstantLine =
    "instant_schedule = \"" + std::string(kQuickInstantSchedule) + "\"\n";

// The first activation after now of a job on schedule (six fields with seconds, local time);
// throws std::runtime_error when the schedule cannot be read.
std::chrono::system_clock::time_point NextActivation(std::string_view schedule);

// Polls check every 20 ms until it holds (true) or the deadline passes (false).
template <class F>
bool WaitUntil(std::chrono::system_clock::time_point deadline, F&& check) {
  while (!check()) {
    if (std::chrono::system_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
template <class F>
bool WaitUntil(std::chrono::system_clock::duration limit, F&& check) {
  return WaitUntil(std::chrono::system_clock::now() + limit, std::forward<F>(check));
}

}  // namespace support
