// Outbound HTTP: every call of the process goes through one client, which main owns.
//
// The client keeps idle connections for reuse (at most 512; one idle for 90 seconds is not used
// again, and is closed when its handle is next used)
// and shares them between threads; every call has two time limits of its own (Timeouts): one
// for connection set-up, TLS handshake included, and one for the whole call, so that a peer
// that never answers cannot hold a caller. It keeps TCP keep-alive probes every 30 seconds,
// follows up to 10 redirects, speaks HTTP/2 over TLS when the server offers it, and takes its
// proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms; loopback hosts
// never go through a proxy).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fwd.h"
#include "base/status.h"

namespace web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // code and reason phrase: "502 Bad Gateway"
  Headers Header;      // of the final answer, in arrival order
  std::string Body;
  // Why the body could not be read in full (it was cut short); Body then holds what came.
  base::Status BodyErr;

  // The first value of the header name (any case), or empty text.
  std::string HeaderValue(std::string_view name) const;
};

// The query text of params: key=value items, both percent-encoded (letters, digits and "-._~"
// stay as they are), in key order, joined with "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// The time limits of each call.
struct Timeouts {
  std::chrono::milliseconds Connect{std::chrono::seconds(10)};  // connection set-up and TLS
  std::chrono::milliseconds Total{std::chrono::seconds(30)};    // the whole call, redirects too
};

class Client {
 public:
  // log: where HttpPost reports its progress.
  explicit Client(base::log::Logger& log, Timeouts timeouts = {});
  // Frees the idle connections; no call may still be running.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req. Any status is a response; the error is for a request that could not be made or
  // an answer whose head did not arrive, within the time limits. An answer whose body was cut short
  // is a response with BodyErr set. Error texts carry the URL without its query, which may hold
  // credentials.
  base::StatusOr<Response> Do(const Request& req);

  // POSTs body with the content type; the response (its body released) when the status is
  // 200, else why not. Logs its progress at level ERROR.
  base::StatusOr<Response> HttpPost(std::string_view url, std::string_view contentType,
                                    std::string_view body);

  // GETs url followed by "?" and the encoded params (an empty map leaves a bare "?"); the
  // response with its body when the status is 200, else why not. The caller checks BodyErr
  // before using the body.
  base::StatusOr<Response> HttpGet(std::string_view url,
                                   const std::map<std::string, std::string>& params);

 private:
  struct ProxyEnv {
    std::string http, https, noProxy;
  };
  void* take();  // a curl handle
  void give(void* handle);
  std::string proxyFor(const std::string& url) const;

  base::log::Logger& log_;
  Timeouts timeouts_;
  ProxyEnv proxy_;
  std::mutex mu_;
  std::vector<void*> idle_;  // curl handles kept for reuse, most recent last
};

}  // namespace web
