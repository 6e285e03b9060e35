/*
 * Puts the level in brackets before the message and has a LineWriter stamp and write it.
 */
#include "base/log/stdout.h"

#include <string>

namespace base::log {

// An empty clock is replaced here, because calling an empty std::function throws.
StdoutHandler::StdoutHandler(int fd, Clock clock)
    : out_(fd), clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

void StdoutHandler::Log(std::string_view level, std::string_view message,
                        const std::source_location& where) {
  std::string text = "[" + std::string(level) + "] ";
  text += message;
  out_.Output(clock_(), where, text);
}

std::unique_ptr<Handler> NewStdHandler() { return std::make_unique<StdoutHandler>(); }

}  // namespace base::log
