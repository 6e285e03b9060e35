// Error values: operations that can fail return one beside their result.
#pragma once

#include <string>
#include <utility>

namespace platform {

// Either none (the default, false in a condition) or a failure with its message text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace platform

namespace platform {

// A result beside its error. value is meaningful only as each operation documents.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform

#include <cctype>
#include <cstring>
#include <string_view>

namespace platform {

// A failed system call on a file, worded "OP PATH: REASON", e.g.
// "open conf.toml: no such file or directory". errnum is the call's errno.
inline Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower((unsigned char)reason[0]));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

}  // namespace platform
