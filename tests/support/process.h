// Running a program, usually the built service (env NOTICE_APISERVER), from a test.
//
//   auto r = support::RunProcess({support::ApiserverPath(), "-h"});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(r.err, "Usage of ...");
//
//   support::Background server({support::ApiserverPath(), "-conf", conf}, {.cwd = dir});
//   ... talk to it ...
//   support::ProcessResult end = server.Stop();  // SIGTERM, then SIGKILL after a grace period
//
// Standard output and standard error go to files in a temporary directory that lives as long
// as the process object; standard input is /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::string cwd{};                        // working directory; empty: the test's own
  std::vector<std::string> env{};           // "KEY=VALUE" set on top of the test's environment
  std::chrono::milliseconds timeout = 10s;  // RunProcess only: killed after this long
};

struct ProcessResult {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;     // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The path of the built service binary, from env NOTICE_APISERVER; throws when it is unset.
std::string ApiserverPath();

// A process running in the background.
class Background {
 public:
  // Starts argv[0] (a path) with the other entries as arguments; argv[0] is also the name the
  // program sees. Throws std::runtime_error when it cannot be started.
  explicit Background(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Background();  // stops the process if it still runs
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();

  // Waits at most timeout for the process to end by itself; none if it still runs.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);
  // Sends the process a signal, unless it has ended.
  void Signal(int signal);
  // Ends the process: SIGTERM, and SIGKILL if it still runs after grace. Once it has ended,
  // returns the same result again.
  ProcessResult Stop(std::chrono::milliseconds grace = 5s);
  // Ends the process at once with SIGKILL, as a crash or the OOM killer would, and gives its
  // result.
  ProcessResult Kill();

  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits at most timeout until standard output (or error) holds text.
  bool WaitStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout);

 private:
  bool reap(bool block);  // collects the exit status once the process has ended
  ProcessResult result() const;

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string dir_;  // holds the output files
};

// Runs the program to its end (killed after options.timeout) and collects what it wrote.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace support
