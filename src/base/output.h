// Whole lines straight to the standard streams and to files: one write each, no stdio
// buffering, so that lines of different threads never mix and reach a file or pipe at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

// Writes text to standard output exactly as given.
void WriteStdout(std::string_view text);

// Writes text to standard error preceded by the local date and time ("2024/05/01 09:30:00 ")
// and followed by a line break unless it ends with one.
void WriteStderrStamped(std::string_view text);

// The one form of a stamped line: the local date and time of at, a space, prefix, text, and a
// line break unless text ends with one.
std::string StampedLine(std::chrono::system_clock::time_point at, std::string_view prefix,
                        std::string_view text);

// The local date and time of at (default: now) as "YYYY/MM/DD HH:MM:SS".
std::string LocalStamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// The local date and time of at written by strftime's format.
std::string FormatLocal(std::chrono::system_clock::time_point at, const char* format);

// Writes all of text to the file descriptor, retrying short writes; errors are ignored.
void WriteAll(int fd, std::string_view text);

// Appends what is left to read on fd to out, at most limit bytes in all (more is an error).
Status ReadAll(int fd, std::string& out, size_t limit);

// The whole file at path: "open PATH: REASON" or "read PATH: REASON" when it cannot be read.
StatusOr<std::string> ReadFile(const std::string& path, size_t limit = size_t(1) << 30);

}  // namespace base
