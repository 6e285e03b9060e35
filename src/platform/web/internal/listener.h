// The TCP listener and the sessions it starts, one thread per connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/error.h"

namespace platform::web {
class Engine;
}

namespace platform::web::internal {

class Listener {
 public:
  // Binds address ("host:port" or ":port"; empty means ":80").
  static platform::Result<std::unique_ptr<Listener>> Open(std::string_view address);

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Accepts connections until accepting fails for good; each is served by engine.
  platform::Error Serve(const Engine& engine);

 private:
  Listener() : acceptor_(io_) {}

  boost::asio::io_context io_;  // never run: every operation here is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace platform::web::internal
