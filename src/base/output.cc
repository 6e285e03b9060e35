/*
 * Writes text to descriptors, formats local time stamps and reads descriptors or files up to a
 * size limit. StampedLine builds the whole line in memory first, so that WriteAll can normally
 * pass it to the system in one write. ReadFile opens the path, lets ReadAll collect the content,
 * and adds the path to an error.
 */
#include "base/output.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same text is tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FormatLocal(std::chrono::system_clock::time_point at, const char* format) {
  time_t secs = std::chrono::system_clock::to_time_t(at);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, which gives an
  // empty string.
  return std::string(buf, strftime(buf, sizeof buf, format, &tm));
}

std::string LocalStamp(std::chrono::system_clock::time_point at) {
  return FormatLocal(at, "%Y/%m/%d %H:%M:%S");
}

std::string StampedLine(std::chrono::system_clock::time_point at, std::string_view prefix,
                        std::string_view text) {
  std::string line = LocalStamp(at);
  line += ' ';
  line += prefix;
  line += text;
  // The line already holds the stamp and a space, so back() is valid even when text is empty.
  if (line.back() != '\n') line += '\n';
  return line;
}

void WriteStdout(std::string_view text) { WriteAll(1, text); }

void WriteStderrStamped(std::string_view text) {
  WriteAll(2, StampedLine(std::chrono::system_clock::now(), "", text));
}

Status ReadAll(int fd, std::string& out, size_t limit) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UnavailableError(std::strerror(errno));
    if (n == 0) return {};
    // Checked before appending, and out's earlier content counts: with 8 bytes held and a limit of
    // 10, a read of 3 fails and out keeps its 8.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return InvalidArgumentError("larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

StatusOr<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string text;
  int err = 0;
  Status read = ReadAll(fd, text, limit);
  // Saved before close, which may change errno.
  if (!read.ok()) err = errno;
  ::close(fd);
  if (!read.ok()) {
    if (read.code() == StatusCode::kUnavailable) return PathError("read", path, err);
    return Status(read.code(), "read " + path + ": " + read.message());
  }
  return text;
}

}  // namespace base
