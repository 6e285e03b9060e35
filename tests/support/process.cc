/*
 * Starts a child program with fork and execve, sends its output to two files in a fresh temporary
 * directory, and polls for its end. Questions about whether the child still lives go through reap,
 * which collects the exit status once and remembers it, so Wait, Signal, Stop, Kill and the
 * destructor can follow one another in different orders. Waiting, be it for the end or for text in
 * the output, is a loop in waitFor. RunProcess is built from the same pieces: a Background, a Wait
 * and, on timeout, a Stop without grace.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/tempdir.h"

extern char** environ;

namespace support {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test's environment with the given KEY=VALUE entries set on top.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  // Keyed by the part before '=', so a later entry replaces an earlier one: PATH=/bin from environ
  // and PATH=/x from extra leave only PATH=/x.
  std::map<std::string, std::string> vars;
  auto add = [&](const std::string& kv) {
    size_t eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  };
  for (char** e = environ; *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  std::vector<std::string> out;
  for (auto& [k, kv] : vars) out.push_back(kv);
  return out;
}

// The result points into the strings of v, so v must outlive it unchanged. The closing nullptr is
// how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool waitFor(std::chrono::milliseconds timeout, auto ready) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a timeout of 0 still gets one check.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::string ApiserverPath() {
  const char* path = std::getenv("NOTICE_APISERVER");
  if (!path || !*path) throw std::runtime_error("NOTICE_APISERVER is not set");
  return path;
}

Background::Background(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::runtime_error("process: no program given");
  dir_ = MakeTempDir("process");

  // Everything the child needs is prepared here: after fork it only calls what is safe.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnv(options.env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  // O_CLOEXEC closes these descriptors at execve; the copies that dup2 makes at 0, 1 and 2 do not
  // carry the flag and stay open.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("process: cannot open its files");
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_ = fork();
  if (pid_ == 0) {
    // A failure in the child shows up as exit code 127, not as an exception in the test. _exit
    // leaves out the exit handlers and stdio buffers inherited from the test.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (cwd && chdir(cwd) != 0) {
      const char msg[] = "process: cannot enter the working directory\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(127);
    }
    execve(argp[0], argp.data(), envp.data());
    const char msg[] = "process: cannot run the program\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  // Saved before the closes, which may overwrite errno.
  int forkErr = errno;
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("process: fork: " + std::string(strerror(forkErr)));
}

Background::~Background() {
  // The child must be gone before its directory is. The error_code form keeps a failed removal
  // from throwing out of the destructor.
  Stop(1s);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Background::reap(bool block) {
  // Once the status is collected the pid may belong to another process, so waitpid must not be
  // asked again.
  if (ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    ended_ = true;
    status_ = status;
  }
  return ended_;
}

bool Background::Running() { return !reap(false); }

ProcessResult Background::result() const {
  ProcessResult r;
  // An exit with 3 gives exitCode 3 and signal 0; a death by SIGKILL gives exitCode -1 and signal
  // 9.
  if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
  r.out = Stdout();
  r.err = Stderr();
  return r;
}

std::optional<ProcessResult> Background::Wait(std::chrono::milliseconds timeout) {
  if (!waitFor(timeout, [&] { return reap(false); })) return std::nullopt;
  return result();
}

void Background::Signal(int signal) {
  // An ended child keeps its pid until it is reaped, so a signal sent after this check cannot
  // reach a stranger that took over the number.
  if (!reap(false)) kill(pid_, signal);
}

ProcessResult Background::Stop(std::chrono::milliseconds grace) {
  if (!reap(false)) {
    kill(pid_, SIGTERM);
    if (!waitFor(grace, [&] { return reap(false); })) {
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  return result();
}

ProcessResult Background::Kill() {
  if (!reap(false)) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  return result();
}

std::string Background::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string Background::Stderr() const { return readFile(dir_ + "/stderr"); }

bool Background::WaitStdout(std::string_view text, std::chrono::milliseconds timeout) {
  // Reads the file from its start at each poll, so text that arrives in several writes is still
  // found.
  return waitFor(timeout, [&] { return Stdout().find(text) != std::string::npos; });
}

bool Background::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] { return Stderr().find(text) != std::string::npos; });
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Background p(argv, options);
  if (auto r = p.Wait(options.timeout)) return *r;
  // With no grace, SIGTERM is followed by a single check and then SIGKILL.
  ProcessResult r = p.Stop(0ms);
  r.timedOut = true;
  return r;
}

}  // namespace support
