// Captures what the process writes to a file descriptor (standard output or error) while the
// capture lives. Only direct writes are seen: the system writes every line with one write.
#pragma once

#include <string>

namespace testsupport {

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

}  // namespace testsupport
