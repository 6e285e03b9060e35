// One request and the answer being built for it, shared by the session, the router and the
// context.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace web {
class Context;
}

namespace web::internal {

// What holds a request whose answer was left for later (Context::Defer): its connection.
class Resumable {
 public:
  virtual ~Resumable() = default;
  // Runs answer (when given) on the connection's own turn, then sends the answer.
  virtual void Resume(std::function<void(Context&)> answer) = 0;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Exchange {
  explicit Exchange(const Request& req) : req(req) {}

  const Request& req;
  Response res;
  std::string path;        // percent-decoded
  std::string_view query;  // as sent, without "?"
  bool drop = false;       // close the connection without sending the answer

  // Set by the connection: what Context::Defer holds on to.
  std::function<std::shared_ptr<Resumable>()> holder;
  bool deferred = false;  // the answer is given later
  int route = -1;         // of a deferred answer, for the observer
  std::chrono::steady_clock::time_point start{};
};

}  // namespace web::internal
