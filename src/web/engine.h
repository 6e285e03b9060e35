// The HTTP server: routes by method and exact path, a middleware chain in front of every
// route, and serving plain HTTP/1.1 with keep-alive on a TCP address. Connections are served
// concurrently by a pool of threads that grows when handlers block; the requests of one
// connection are answered one after another.
//
//   web::Engine engine;
//   engine.Use(web::Recovery());
//   engine.GET("/hello", hello);
//   base::Status s = engine.Run(":8080");  // returns after Shutdown, or when serving fails
//
// Dispatch: a path matches a route of the request's method exactly (letter case respected,
// percent-decoded). A path that differs from a route of its method only by a trailing slash
// is redirected (301 for GET, 307 otherwise) without running the chain. Anything else runs
// the middlewares alone with status 404 and, when they wrote nothing, is answered
// "404 page not found".
//
// Routes and middlewares are registered before serving starts and only read afterwards. The
// engine owns its listener and threads: Shutdown ends Serve, which joins them; destroying an
// engine that serves shuts it down first.
//
// Limits keep callers from holding the server (see Limits): requests that exceed them are
// answered 413 or 503 by the server itself, without the chain, and connections that stall are
// closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "web/context.h"

namespace web {

namespace internal {
struct Exchange;
class Listener;
}  // namespace internal

// What a caller may hold of the server. The defaults are generous enough that no real caller
// meets them.
struct Limits {
  // From the first byte of a request's head to its end; also the longest pause within a body.
  // The connection is closed when it passes.
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(30)};
  // A connection waiting for its next request (or its first), or for its client to take in an
  // answer, is closed after this long.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // A longer body, declared or chunked, is answered 413 at once, unread, and the connection
  // closed.
  uint64_t MaxBody = 16 << 20;
  // Connections open at once, idle and half-sent ones included; further ones wait to be
  // accepted.
  size_t MaxConnections = 1024;
  // Requests in their handlers at once, each holding a thread; a request beyond is answered
  // 503 while every one is held.
  size_t MaxWorkers = 256;
};

class Engine {
 public:
  Engine();
  explicit Engine(Limits limits);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a middleware to the chain of the routes registered after it and of the answers
  // to unmatched requests.
  void Use(Handler middleware);
  void Handle(std::string_view method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }

  // The registered routes as "METHOD path", in the order of their first registration; a
  // route's position here is its number.
  const std::vector<std::string>& Routes() const { return routeNames_; }
  // Told of every request answered through the router: the number of the route that matched
  // (-1: none did), the answer's status and the time the chain took; and of the answers given
  // under the limits (Refused). Set before serving.
  using Observer = std::function<void(int route, int status, std::chrono::nanoseconds took)>;
  void Observe(Observer observer) { observer_ = std::move(observer); }

  // Binds address ("host:port" or ":port"; empty means ":80", every interface).
  base::Status Listen(std::string_view address);
  // The bound port.
  uint16_t Port() const;
  // Accepts connections and serves them until Shutdown (OK) or until the listener fails.
  base::Status Serve();
  // Listen, then Serve.
  base::Status Run(std::string_view address);
  // Stops accepting, closes the connections that wait for a request and lets the requests in
  // progress finish (for at most drain) before Serve returns. Safe from any thread.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(10));

  // Answers one request; every connection calls it. A deferred answer (Context::Defer) is
  // reported to the observer by Finished, once it is given.
  void Dispatch(internal::Exchange& x) const;
  void Finished(const internal::Exchange& x) const;
  // Tells the observer of an answer a connection gave by itself under the limits (413, 431,
  // 400, 503), without the router: it counts as unmatched.
  void Refused(int status) const {
    if (observer_) observer_(-1, status, std::chrono::nanoseconds(0));
  }

 private:
  struct Route {
    Chain chain;
    int number = 0;
  };
  using Paths = std::unordered_map<std::string, Route>;

  // Answers x; gives the number of the route that matched, or -1.
  int route(internal::Exchange& x) const;

  Limits limits_;
  Chain middlewares_;
  std::map<std::string, Paths, std::less<>> methods_;
  std::vector<std::string> routeNames_;
  Observer observer_;
  std::unique_ptr<internal::Listener> listener_;
};

}  // namespace web
