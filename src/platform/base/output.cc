/*
 * Writes text straight to file descriptors; a stamped line is put together in full first, so that
 * it can go out in one call.
 */
#include "platform/base/output.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same text is tried again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LocalStamp(std::chrono::system_clock::time_point at) {
  time_t secs = std::chrono::system_clock::to_time_t(at);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void WriteStdout(std::string_view text) { WriteAll(1, text); }

void WriteStderrStamped(std::string_view text) {
  std::string line = LocalStamp();
  line += ' ';
  line.append(text);
  // The stamp is already in line, so back() has a character even when text is empty.
  if (line.back() != '\n') line += '\n';
  WriteAll(2, line);
}

}  // namespace platform
