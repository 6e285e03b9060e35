// Captures what the process writes to a file descriptor (standard output or error) while the
// capture lives. Only direct writes are seen: the system writes every line with one write.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/handler.h"
#include "base/log/log.h"

namespace support {

class Capture {
 public:
  explicit Capture(int fd = 1);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // Stops capturing; Text() still gives what was written.
  void Stop();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// The messages of the levelled log's lines at level in text ("... FILE:LINE: [ERROR] MESSAGE"),
// in order; other lines are skipped.
std::vector<std::string> LogMessages(std::string_view text, std::string_view level = "ERROR");

// A log output that keeps the message of every line, for tests that install it as the log's
// handler.
class LogLines : public base::log::Handler {
 public:
  base::Status Close() override { return {}; }
  void Log(std::string_view, std::string_view message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A log whose only output keeps the message of every line.
class CapturedLog {
 public:
  CapturedLog() {
    auto lines = std::make_unique<LogLines>();
    lines_ = lines.get();
    auto outputs = std::make_unique<base::log::Handlers>();
    outputs->Add(std::move(lines));
    log_ = base::log::Logger(/*threshold=*/1, std::move(outputs));
  }
  base::log::Logger& Log() { return log_; }
  std::vector<std::string> Lines() { return lines_->Lines(); }

 private:
  base::log::Logger log_;
  LogLines* lines_;
};

}  // namespace support
