// The per-request context that every middleware and handler receives: the request, the answer
// being written and the position in the chain.
//
//   void hello(web::Context& c) {
//     c.Text(200, "hello " + c.Query("name").value_or(""));
//   }
//
// The answer's head (status and headers) is fixed by the first body byte, or at the end of the
// chain when nothing was written; from then on status and header changes are ignored. The
// whole answer is sent after the chain.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"

namespace web {

class Context;
using Handler = std::function<void(Context&)>;
using Chain = std::vector<Handler>;

namespace internal {
struct Exchange;
class Resumable;
}  // namespace internal

// A request whose answer is given later (Context::Defer), from any thread. Resume runs answer
// on the connection's own turn with a context of the same request (the headers set so far
// kept), and then sends the answer. A Later dropped without Resume sends the answer as it
// stands (say, the failure recovery's 500). Move-only; resume it once.
class Later {
 public:
  Later() = default;
  Later(Later&&) noexcept = default;
  Later& operator=(Later&& other) noexcept;
  ~Later();

  void Resume(std::function<void(Context&)> answer);

 private:
  friend class Context;
  explicit Later(std::shared_ptr<internal::Resumable> r) : r_(std::move(r)) {}
  std::shared_ptr<internal::Resumable> r_;
};

class Context {
 public:
  Context(internal::Exchange& x, const Chain& chain) : x_(x), chain_(&chain) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request.
  std::string_view Method() const;
  // The path, percent-decoded.
  const std::string& Path() const;
  // The query string as sent, without the "?".
  std::string_view RawQuery() const;
  std::string_view Body() const;
  // The value of the first header of that name, matched ignoring letter case; empty when
  // there is none.
  std::string_view Header(std::string_view name) const;
  // Whether the request has a header of that name (perhaps with an empty value).
  bool HasHeader(std::string_view name) const;
  // The first value of key in the query string, percent-decoded with "+" as a space.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of key among the body's form fields: url-encoded bodies of POST, PUT and
  // PATCH requests, multipart form bodies of any request.
  std::optional<std::string> PostForm(std::string_view key) const;
  // The request line and header lines as received, for failure reports: the value of an
  // Authorization header is shown as "*".
  std::string DumpHead() const;

  // The answer.
  void Status(int code);
  int StatusCode() const;
  // Sets a header of the answer, replacing any value set before.
  void SetHeader(std::string_view name, std::string_view value);
  // True once the head is fixed.
  bool Written() const { return written_; }
  // Fixes the head now, with the current status and no body yet.
  void WriteHeaderNow() { written_ = true; }

  // The answer forms. Each sets the content type only when the answer has none yet.
  template <class T>
  void JSON(int code, const T& value) {
    base::json::Write(Begin(code, "application/json; charset=utf-8"), value);
  }
  void Text(int code, std::string_view text);
  void Data(int code, std::string_view contentType, std::string_view bytes);

  // The chain: Next runs the remaining steps inside the caller; Abort skips them.
  void Next();
  void Abort();
  // Closes the connection after the chain without sending anything more (the peer is gone).
  void Drop();
  // Leaves the answer for later: the chain ends as usual, but nothing is sent until the Later
  // resumes the request. The request then holds no thread while it waits.
  Later Defer();

 private:
  // Sets the status and content type as the answer forms do and returns the body to append to.
  std::string& Begin(int code, std::string_view contentType);

  internal::Exchange& x_;
  const Chain* chain_;
  size_t index_ = static_cast<size_t>(-1);
  bool written_ = false;
};

}  // namespace web
