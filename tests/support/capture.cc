/*
 * Redirects a descriptor into a temporary file and keeps a duplicate of the original to restore
 * later; LogMessages then picks the lines of one level out of such text.
 */
#include "support/capture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace support {

Capture::Capture(int fd) : fd_(fd) {
  char name[] = "/tmp/notice-capture-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("capture: mkstemp failed");
  // The file has no name from here on and lives until its last descriptor closes.
  unlink(name);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

Capture::~Capture() {
  Stop();
  if (file_ >= 0) close(file_);
}

void Capture::Stop() {
  // saved_ is -1 once restored, so the destructor can call this again after an explicit Stop.
  if (saved_ < 0) return;
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::string Capture::Text() const {
  std::string out;
  char buf[4096];
  for (off_t pos = 0;;) {
    // fd_ and file_ share one file offset after dup2; pread leaves it alone, so reading does not
    // disturb where later writes land.
    ssize_t n = pread(file_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

std::vector<std::string> LogMessages(std::string_view text, std::string_view level) {
  std::vector<std::string> out;
  const std::string mark = ": [" + std::string(level) + "] ";
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    size_t at = line.find(mark);
    if (at != std::string_view::npos) out.emplace_back(line.substr(at + mark.size()));
  }
  return out;
}

}  // namespace support
