// The standard-output log output.
#pragma once

#include <memory>

#include "base/log/handler.h"

namespace base::log {

class StdoutHandler : public Handler {
 public:
  // fd: where the lines go; standard output unless a test says otherwise.
  explicit StdoutHandler(int fd = 1, Clock clock = {});

  // Standard output is never closed.
  base::Status Close() override { return {}; }
  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override;

 private:
  LineWriter out_;
  Clock clock_;
};

std::unique_ptr<Handler> NewStdHandler();

}  // namespace base::log
