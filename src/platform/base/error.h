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
