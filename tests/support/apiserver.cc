/*
 * Turns a set of options into a running service: the constructor makes a temporary directory,
 * picks ports, renders the configuration text into it and launches the binary with that directory
 * as its working directory. It returns only once the ports accept connections, so tests can send
 * requests right away. The destructor undoes this in reverse, first the process, then the
 * directory. NextActivation stands apart and only computes times from a schedule.
 */
#include "support/apiserver.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/cron/schedule.h"
#include "support/http_client.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace support {

std::string ApiserverConf(const std::string& listen, const ApiserverOptions& o,
                          const std::string& opsListen) {
  // The order matters, since a key belongs to the last table header above it. extraConf therefore
  // follows the [wx] keys directly, and [ops] comes after it. The console keys need opsListen as
  // well as a user, because without the [ops] header they would land in whichever table came
  // before.
  return "listen = \"" + listen +
         "\"\n"
         "[db]\n"
         "dsn = \"" +
         (o.dsn.empty() ? support::DSN() : o.dsn) +
         "\"\n"
         "active = 100\n"
         "idle = 100\n"
         "idle_timeout = 300\n"
         "[log]\n"
         "level = \"info\"\n"
         "stdout = true\n"
         "[wx]\n"
         "appid = \"" +
         o.appID +
         "\"\n"
         "secret = \"0123456789abcdef0123456789abcdef\"\n"
         "token = \"" +
         o.token +
         "\"\n"
         "aes_key = \"" +
         o.aesKey +
         "\"\n"
         "qrcode_url = \"" +
         o.qrcodeURL +
         "\"\n"
         "binding_url = \"" +
         o.bindingURL +
         "\"\n"
         "api_url = \"" +
         o.apiURL + "\"\n" + o.extraConf +
         (opsListen.empty() ? "" : "[ops]\nlisten = \"" + opsListen + "\"\n") +
         (opsListen.empty() || o.consoleUser.empty()
              ? ""
              : "console_user = \"" + o.consoleUser + "\"\nconsole_password = \"" +
                    o.consolePassword + "\"\n");
}

Apiserver::Apiserver(const ApiserverOptions& options) {
  dir_ = MakeTempDir("apiserver");
  port_ = FreeLoopbackPort();
  if (options.ops) {
    do {
      opsPort_ = FreeLoopbackPort();
    } while (opsPort_ == port_);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service starts and reads it.
  std::ofstream(dir_ + "/conf.toml")
      << ApiserverConf("127.0.0.1:" + std::to_string(port_), options,
                       options.ops ? "127.0.0.1:" + std::to_string(opsPort_) : "");

  std::vector<std::string> argv = {support::ApiserverPath(), "-conf", dir_ + "/conf.toml"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The token cache goes to the service's own folder, not the shared temporary one, so that no
  // token outlives the stand-in that issued it; options.env may still name another place.
  std::vector<std::string> env = {"TMPDIR=" + dir_};
  env.insert(env.end(), options.env.begin(), options.env.end());
  process_ =
      std::make_unique<support::Background>(argv, support::ProcessOptions{.cwd = dir_, .env = env});
  // opsPort_ stays 0 without the operations endpoints, which skips the second probe.
  auto up = [this] { return WaitForPort(port_, 100) && (!opsPort_ || WaitForPort(opsPort_, 100)); };
  // waited counts 100 per failed round and is not measured time. The loop gives up when it reaches
  // 20100, on the 202nd failed round, or sooner if the process has exited.
  for (int waited = 0; !up(); waited += 100) {
    if (!process_->Running() || waited > 20000) {
      support::ProcessResult r = process_->Stop();
      throw std::runtime_error("apiserver did not come up on port " + std::to_string(port_) +
                               "; stderr: " + r.err + "; stdout: " + r.out);
    }
  }
}

std::chrono::system_clock::time_point NextActivation(std::string_view schedule) {
  auto parsed = base::cron::Schedule::Parse(schedule);
  if (!parsed.ok()) throw std::runtime_error(parsed.status().message());
  auto next = parsed->Next(std::chrono::system_clock::now());
  // A schedule can be readable and still have no next activation; that throws too.
  if (!next) throw std::runtime_error("no activation of " + std::string(schedule));
  return *next;
}

Apiserver::~Apiserver() {
  // The process goes first because it works inside the directory. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  process_->Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace support
