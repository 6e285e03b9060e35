/*
 * Passes calls on to a list of outputs, and turns a message with its source place into one stamped
 * line for base::WriteAll.
 */
#include "base/log/handler.h"

#include <string>

#include "base/output.h"

namespace base::log {

base::Status Handlers::Close() {
  base::Status last;
  for (auto& m : members_) last = m->Close();
  return last;
}

void Handlers::Log(std::string_view level, std::string_view message,
                   const std::source_location& where) {
  for (auto& m : members_) m->Log(level, message, where);
}

void LineWriter::SetOutput(int fd) { fd_.store(fd); }

void LineWriter::Output(std::chrono::system_clock::time_point now,
                        const std::source_location& where, std::string_view text) {
  std::string_view file = where.file_name();
  // A name without a slash stays whole; "src/base/a.cc" becomes "a.cc".
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string place(file);
  place += ':';
  place += std::to_string(where.line());
  place += ": ";
  std::string line = base::StampedLine(now, place, text);

  // Loaded once, so the check and the write use the same descriptor even if SetOutput runs in
  // between.
  if (int fd = fd_.load(); fd >= 0) base::WriteAll(fd, line);
}

}  // namespace base::log
