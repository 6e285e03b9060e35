// SIGTERM and SIGINT as a clean stop, each case in a child process of its own.
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Ended {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string said;  // what the child wrote to its pipe
  std::chrono::milliseconds took{0};
};

// Runs body in a child process, which ends with exit status 0 when body returns; body writes
// what it has to tell to the given descriptor.
Ended InChild(const std::function<void(int out)>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  Ended e;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) e.said.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

void say(int out, const std::string& text) {
  ssize_t n = write(out, text.data(), text.size());
  (void)n;
}

StopSignals::Actions Telling(int out, std::chrono::milliseconds limit = 10s) {
  return {[out](int signal) { say(out, "stop " + std::to_string(signal) + "\n"); }, limit,
          [out] {
            say(out, "overdue\n");
            _exit(7);
          }};
}

TEST(StopSignals, NotArmedTheSignalEndsTheProcessAtOnce) {
  Ended e = InChild([](int out) {
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(5s);
    say(out, "survived");
  });
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_EQ(e.said, "");
  EXPECT_LT(e.took, 4s);
}

// Armed, the first signal calls stop and the process carries on; it ends as it chooses.
TEST(StopSignals, FirstSignalCallsStopOnce) {
  Ended e = InChild([](int out) {
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    {
      auto armed = (*s)->Arm(Telling(out));
      std::thread worker([] { std::this_thread::sleep_for(100ms); });  // inherits the block
      kill(getpid(), SIGINT);
      std::this_thread::sleep_for(300ms);
      worker.join();
      say(out, "finished\n");
    }
  });
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.said, "stop " + std::to_string(SIGINT) + "\nfinished\n");
}

TEST(StopSignals, SecondSignalEndsTheProcessAtOnce) {
  Ended e = InChild([](int out) {
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    auto armed = (*s)->Arm(Telling(out));
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(200ms);
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(5s);
    say(out, "survived");
  });
  EXPECT_EQ(e.signal, SIGINT);
  EXPECT_EQ(e.said, "stop " + std::to_string(SIGTERM) + "\n");
  EXPECT_LT(e.took, 4s);
}

TEST(StopSignals, StopLongerThanItsLimitIsOverdue) {
  Ended e = InChild([](int out) {
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    auto armed = (*s)->Arm(Telling(out, 300ms));
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(5s);  // a stop that never ends
    say(out, "survived");
  });
  EXPECT_EQ(e.exitCode, 7);
  EXPECT_EQ(e.said, "stop " + std::to_string(SIGTERM) + "\noverdue\n");
  EXPECT_GE(e.took, 300ms);
  EXPECT_LT(e.took, 4s);
}

// Disarmed (the parts that stop used are gone), a signal ends the process at once again.
TEST(StopSignals, DisarmedTheSignalEndsTheProcess) {
  Ended e = InChild([](int out) {
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    { auto armed = (*s)->Arm(Telling(out)); }
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(5s);
    say(out, "survived");
  });
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_EQ(e.said, "");
}

// A signal the process was started with as ignored (a background job of a shell script) stays
// ignored.
TEST(StopSignals, InheritedIgnoreStays) {
  Ended e = InChild([](int out) {
    signal(SIGINT, SIG_IGN);
    auto s = StopSignals::Start();
    if (!s.ok()) return say(out, s.status().message());
    auto armed = (*s)->Arm(Telling(out));
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(300ms);
    say(out, "carried on\n");
  });
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.said, "carried on\n");
}

}  // namespace
}  // namespace base
