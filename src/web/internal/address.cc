#include "web/internal/address.h"

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace web::internal {

using tcp = boost::asio::ip::tcp;

base::Status ListenError(std::string_view address, std::string_view what) {
  return base::UnavailableError("listen tcp " + std::string(address) + ": " + std::string(what));
}

base::StatusOr<ListenAddress> ParseListenAddress(std::string_view address) {
  std::string_view hostPort = address.empty() ? std::string_view(":80") : address;
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return ListenError(hostPort, "address " + std::string(hostPort) + ": missing port in address");
  }
  ListenAddress a;
  a.text = std::string(hostPort);
  a.host = std::string(hostPort.substr(0, colon));
  a.port = std::string(hostPort.substr(colon + 1));
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  if (a.port.empty()) a.port = "0";
  return a;
}

base::StatusOr<tcp::endpoint> Resolve(boost::asio::io_context& io, const ListenAddress& address) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  if (address.host.empty()) {
    auto results = resolver.resolve("", address.port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return ListenError(address.text, "address " + address.port + ": unknown port");
    }
    uint16_t number = results.begin()->endpoint().port();
    return tcp::endpoint(tcp::v6(), number);
  }
  auto results = resolver.resolve(address.host, address.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return ListenError(address.text, "lookup " + address.host + ": " + ec.message());
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  }
  return endpoint;
}

}  // namespace web::internal
