#include "base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

// SIGTERM and SIGINT, except one that the process was started with as ignored (as a shell
// starts a script's background jobs): that one stays ignored.
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

StatusOr<std::unique_ptr<StopSignals>> StopSignals::Start() {
  sigset_t set = stopSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return InternalError(std::string("signals: block: ") + std::strerror(err));
  }
  std::unique_ptr<StopSignals> s(new StopSignals());
  s->signalFD_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (s->signalFD_ < 0) return InternalError(std::string("signals: ") + std::strerror(errno));
  s->wakeFD_ = eventfd(0, EFD_CLOEXEC);
  if (s->wakeFD_ < 0) return InternalError(std::string("signals: ") + std::strerror(errno));
  s->thread_ = std::thread([p = s.get()] { p->watch(); });
  return s;
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(wakeFD_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFD_ >= 0) close(signalFD_);
  if (wakeFD_ >= 0) close(wakeFD_);
}

StopSignals::Armed StopSignals::Arm(Actions actions) {
  std::lock_guard lock(mu_);
  actions_ = std::move(actions);
  return Armed(this);
}

void StopSignals::disarm() {
  std::lock_guard lock(mu_);
  actions_ = {};
}

void StopSignals::endNow(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of both signals ends the process
}

void StopSignals::watch() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_ && actions_.overdue) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
    }
    pollfd fds[2] = {{signalFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;  // the owner ends the thread
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFD_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int signal = static_cast<int>(info.ssi_signo);
      std::lock_guard lock(mu_);
      if (!actions_.stop || stopping_) endNow(signal);
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + actions_.limit;
      actions_.stop(signal);
      continue;
    }
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (stopping_ && actions_.overdue && std::chrono::steady_clock::now() >= deadline_) {
        actions_.overdue();
        actions_.overdue = nullptr;  // in case it returns: once is enough
      }
    }
  }
}

}  // namespace base
