// Errors as values, in the manner of abseil's Status and StatusOr: an operation that can fail
// returns a Status, or a StatusOr<T> that holds either its value or why there is none.
//
//   base::StatusOr<Config> c = Load(path);
//   if (!c.ok()) return c.status();
//   use(*c);
//
// Both are [[nodiscard]]: a status that is deliberately left unchecked is written as
// `s.IgnoreError();` with the reason beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class StatusCode {
  kOk = 0,
  kNotFound,         // what was asked for does not exist
  kInvalidArgument,  // the input can never work as it is
  kUnavailable,      // a peer, file or resource could not be reached or used now
  kInternal,         // anything else
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A failure; code kOk is taken as kInternal, since a failure must be one.
  Status(StatusCode code, std::string message)
      : code_(code == StatusCode::kOk ? StatusCode::kInternal : code),
        message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

  // Leaves the status unchecked on purpose.
  void IgnoreError() const {}

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

inline Status NotFoundError(std::string message) {
  return Status(StatusCode::kNotFound, std::move(message));
}
inline Status InvalidArgumentError(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}
inline Status UnavailableError(std::string message) {
  return Status(StatusCode::kUnavailable, std::move(message));
}
inline Status InternalError(std::string message) {
  return Status(StatusCode::kInternal, std::move(message));
}

inline bool IsNotFound(const Status& s) { return s.code() == StatusCode::kNotFound; }

// Either a value or the failure that left none.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  // A failure; an OK status here is a programming error and becomes an internal one.
  StatusOr(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = InternalError("StatusOr built from an OK status without a value");
  }

  bool ok() const { return value_.has_value(); }
  // OK when a value is held.
  const Status& status() const { return status_; }

  // The value; only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return *std::move(value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return *std::move(value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  void IgnoreError() const {}

 private:
  Status status_;
  std::optional<T> value_;
};

// A failed system call on a file, worded "OP PATH: REASON", e.g.
// "open conf.toml: no such file or directory"; errnum is the call's errno.
Status PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
