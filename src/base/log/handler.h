// Log outputs: the Handler interface, the list of outputs, and the line writer that stamps
// and writes each line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace base::log {

// The wall clock; tests substitute their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One output of the log. where is the place of the Error/Errorf call that made the line.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Status Close() = 0;
  virtual void Log(std::string_view level, std::string_view message,
                   const std::source_location& where) = 0;
};

// Outputs that each get every call, in list order.
class Handlers : public Handler {
 public:
  void Add(std::unique_ptr<Handler> h) { members_.push_back(std::move(h)); }
  const std::vector<std::unique_ptr<Handler>>& Members() const { return members_; }

  // Closes every member; the result is the last member's.
  base::Status Close() override;
  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override;

 private:
  std::vector<std::unique_ptr<Handler>> members_;
};

// Writes "YYYY/MM/DD HH:MM:SS FILE:LINE: TEXT" lines (local time, FILE without its
// directories, a line break added unless TEXT ends with one) to a file descriptor, each with
// one write. The system keeps each write whole beside the other threads' on a file, and on a
// pipe for a line of up to 4096 bytes (a longer one, or one on a socket, may be split where
// the system takes it in parts), as for every other line the process writes to its streams;
// so the writer takes no lock of its own: a lock held across the write made the threads of a
// busy server queue for it. Failed writes are ignored.
class LineWriter {
 public:
  explicit LineWriter(int fd = -1) : fd_(fd) {}

  // The caller keeps a descriptor it replaces open until no Output can still be using it (the
  // file handler does both under its own lock).
  void SetOutput(int fd);
  void Output(std::chrono::system_clock::time_point now, const std::source_location& where,
              std::string_view text);

 private:
  std::atomic<int> fd_;  // -1: nowhere
};

}  // namespace base::log
