// Whole lines straight to the standard streams: one write each, no stdio buffering, so that
// lines of different threads never mix and reach a file or pipe at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// Writes text to standard output exactly as given.
void WriteStdout(std::string_view text);

// Writes text to standard error preceded by the local date and time ("2024/05/01 09:30:00 ")
// and followed by a line break unless it ends with one.
void WriteStderrStamped(std::string_view text);

// The local date and time of at (default: now) as "YYYY/MM/DD HH:MM:SS".
std::string LocalStamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Writes all of text to the file descriptor, retrying short writes; errors are ignored.
void WriteAll(int fd, std::string_view text);

}  // namespace platform
