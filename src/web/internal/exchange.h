// One request and the answer being built for it, shared by the session, the router and the
// context.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace web::internal {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Exchange {
  explicit Exchange(const Request& req) : req(req) {}

  const Request& req;
  Response res;
  std::string path;        // percent-decoded
  std::string_view query;  // as sent, without "?"
  bool drop = false;       // close the connection without sending the answer
};

}  // namespace web::internal
