#include "web/context.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/urlencoding.h"
#include "web/internal/exchange.h"
#include "web/internal/form.h"

namespace web {
namespace {

namespace http = boost::beast::http;

// Beyond every chain's length: the remaining steps are skipped.
constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

}  // namespace

std::string_view Context::Method() const { return x_.req.method_string(); }

const std::string& Context::Path() const { return x_.path; }

std::string_view Context::RawQuery() const { return x_.query; }

std::string_view Context::Body() const { return x_.req.body(); }

std::string_view Context::Header(std::string_view name) const {
  auto it = x_.req.find(name);
  return it == x_.req.end() ? std::string_view() : std::string_view(it->value());
}

bool Context::HasHeader(std::string_view name) const { return x_.req.find(name) != x_.req.end(); }

std::optional<std::string> Context::Query(std::string_view key) const {
  return base::FirstValue(x_.query, key);
}

std::optional<std::string> Context::PostForm(std::string_view key) const {
  internal::MediaType type = internal::ParseMediaType(Header("Content-Type"));
  if (type.type == "application/x-www-form-urlencoded") {
    http::verb m = x_.req.method();
    if (m == http::verb::post || m == http::verb::put || m == http::verb::patch) {
      return base::FirstValue(Body(), key);
    }
  } else if (type.type == "multipart/form-data") {
    return internal::MultipartValue(Body(), type.params["boundary"], key);
  }
  return std::nullopt;
}

std::string Context::DumpHead() const {
  std::string head(x_.req.method_string());
  head += ' ';
  head += x_.req.target();
  head += x_.req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : x_.req) {
    head += field.name_string();
    head += ": ";
    if (boost::beast::iequals(field.name_string(), "Authorization")) {
      head += '*';
    } else {
      head += field.value();
    }
    head += "\r\n";
  }
  return head;
}

void Context::Status(int code) {
  if (!written_) x_.res.result(static_cast<unsigned>(code));
}

int Context::StatusCode() const { return static_cast<int>(x_.res.result_int()); }

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (!written_) x_.res.set(name, value);
}

std::string& Context::Begin(int code, std::string_view contentType) {
  Status(code);
  if (!written_ && x_.res.find(http::field::content_type) == x_.res.end()) {
    x_.res.set(http::field::content_type, contentType);
  }
  written_ = true;
  return x_.res.body();
}

void Context::Text(int code, std::string_view text) {
  Begin(code, "text/plain; charset=utf-8").append(text);
}

void Context::Data(int code, std::string_view contentType, std::string_view bytes) {
  Begin(code, contentType).append(bytes);
}

void Context::Next() {
  for (++index_; index_ < chain_->size(); ++index_) (*chain_)[index_](*this);
}

void Context::Abort() { index_ = kAborted; }

void Context::Drop() { x_.drop = true; }

Later Context::Defer() {
  x_.deferred = true;
  return Later(x_.holder());
}

Later& Later::operator=(Later&& other) noexcept {
  if (this != &other) {
    if (r_) r_->Resume(nullptr);
    r_ = std::move(other.r_);
  }
  return *this;
}

Later::~Later() {
  if (r_) r_->Resume(nullptr);
}

void Later::Resume(std::function<void(Context&)> answer) {
  if (!r_) return;
  std::shared_ptr<internal::Resumable> r = std::move(r_);
  r->Resume(std::move(answer));
}

}  // namespace web
