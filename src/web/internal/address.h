// The address a listener binds, "host:port" or ":port" (empty means ":80", every interface),
// and its resolution to the endpoint to bind. Failures read "listen tcp ADDRESS: ...", as the
// listener's own do.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace web::internal {

struct ListenAddress {
  std::string text;  // as given; ":80" for the empty address
  std::string host;  // without the brackets of an IPv6 address; empty: every interface
  std::string port;  // a number or a service name; "0" (any free port) when empty
};

// Splits address at its last colon; the port may be empty, the colon may not be missing.
base::StatusOr<ListenAddress> ParseListenAddress(std::string_view address);

// The endpoint to bind. For every interface, the IPv6 one, which takes IPv4 connections too
// (the listener falls back to IPv4 where the machine has no IPv6); for a host, its first IPv4
// address, else its first address.
base::StatusOr<boost::asio::ip::tcp::endpoint> Resolve(boost::asio::io_context& io,
                                                       const ListenAddress& address);

// The failure to listen on address (its text): "listen tcp ADDRESS: WHAT".
base::Status ListenError(std::string_view address, std::string_view what);

}  // namespace web::internal
