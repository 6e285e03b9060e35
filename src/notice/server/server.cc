/*
 * Puts the notice API on the network: the configuration becomes engine limits, a middleware chain
 * and a route table, and an optional second engine serves operations beside it. The constructor
 * does the wiring, Listen binds the addresses, and Serve then blocks until Shutdown or a failure
 * on either engine. A request passes the recovery and cross-origin middleware on its way to a
 * route, and the notice routes check the API key before their handler runs. The handlers share one
 * State by reference, so it must live as long as the engine that calls them.
 */
#include "notice/server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log/log.h"
#include "notice/callbacks/callbacks.h"
#include "notice/server/callbacks.h"
#include "notice/server/notices.h"
#include "notice/server/ops.h"
#include "web/recovery.h"

namespace notice::server {

namespace {

// The server's limits from the [http] table, checked already by config::CheckRequired.
web::Limits limits(const config::HTTPConfig& c) {
  // Clamped before the conversion: a setting of 0 or below becomes 1 second (1000 ms), and one
  // above kMaxSeconds becomes kMaxSeconds.
  auto seconds = [](int64_t n) {
    return std::chrono::milliseconds(
        std::chrono::seconds(std::clamp<int64_t>(n, 1, config::kMaxSeconds)));
  };
  // Negative sizes are raised before the cast, since -1 cast straight to an unsigned type would
  // become its largest value, in effect no limit.
  return {.ReadHeaderTimeout = seconds(c.ReadHeaderTimeout),
          .IdleTimeout = seconds(c.IdleTimeout),
          .MaxBody = static_cast<uint64_t>(std::max<int64_t>(c.MaxBody, 0)),
          .MaxConnections = static_cast<size_t>(std::max<int64_t>(c.MaxConnections, 1)),
          .MaxWorkers = static_cast<size_t>(std::max<int64_t>(c.MaxWorkers, 1))};
}

}  // namespace

Server::Server(const Parts& parts, const config::Config& conf, base::metrics::Registry* metrics,
               web::Engine* ops)
    : state_{parts, conf.WX ? conf.WX->Token : "", APIKeys(conf.API.Keys)},
      listen_(conf.Listen),
      opsListen_(conf.OpsListen()),
      engine_(limits(conf.HTTP)),
      ops_(ops) {
  engine_.Use(web::Recovery());
  engine_.Use(Cors(conf.HTTP.CorsExtras || state_.apiKeys.On()));
  // The handlers refer to state_ itself, not to a copy, so the counter set below still reaches
  // them.
  route(engine_, state_);
  if (!metrics) return;
  state_.unsignedCallbacks = &callbacks::CallbackCounter(*metrics, "unsigned", "rejected");
  // Needs the routes registered above: the index that the observer is given counts along this
  // list.
  requests_ = std::make_unique<RequestMetrics>(*metrics, engine_.Routes());
  engine_.Observe([r = requests_.get()](int route, int status, std::chrono::nanoseconds took) {
    r->Observe(route, status, took);
  });
}

// Defined here because the header only declares RequestMetrics, and unique_ptr needs the complete
// type to delete it.
Server::~Server() = default;

base::Status Server::Listen() {
  if (base::Status err = engine_.Listen(listen_); !err.ok()) return err;
  if (ops_) return ops_->Listen(opsListen_);
  return {};
}

base::Status Server::Serve() {
  if (!ops_) return engine_.Serve();
  base::Status opsServed;
  std::thread opsThread([&] {
    opsServed = ops_->Serve();
    // Ends the engine_.Serve below, which would otherwise go on after the operations side has
    // failed.
    if (!opsServed.ok()) engine_.Shutdown();
  });
  base::Status served = engine_.Serve();
  // Without this the join would wait on an operations engine that is still serving.
  ops_->Shutdown();
  opsThread.join();
  // opsServed is written by the other thread and may be read only after the join. When both
  // engines fail, the API's error is the one returned.
  return served.ok() ? opsServed : served;
}

void Server::Shutdown(std::chrono::milliseconds drain) {
  engine_.Shutdown(drain);
  if (ops_) ops_->Shutdown(drain);
}

namespace {

// The name of the API key that the request carries (empty without keys); none when it carries
// none of them, and the request is answered 401 here.
std::optional<std::string> admitted(const State& s, web::Context& c) {
  // An empty name still counts as admitted: the caller tests whether there is a value, not what it
  // holds.
  if (!s.apiKeys.On()) return std::string();
  std::optional<std::string> key = s.apiKeys.Admit(c.Header("Authorization"));
  if (key) return key;
  // HTTP requires a 401 to name the scheme it expects; the header is set before the answer is
  // written.
  c.SetHeader("WWW-Authenticate", "Bearer");
  Write(c, EnvelopeOf(base::json::Raw{},
                      base::InvalidArgumentError(
                          c.Header("Authorization").empty()
                              ? "Authorization: the notice API asks for an API key's token "
                                "(Authorization: Bearer TOKEN)"
                              : "Authorization: the token is not one of the API keys'"),
                      401));
  return std::nullopt;
}

}  // namespace

void route(web::Engine& server, const State& s) {
  using web::Context;
  server.GET("/wx", [&s](Context& c) { verifyURL(s, c); });
  server.POST("/wx", [&s](Context& c) { postCallback(s, c); });
  server.GET("/wx/code", [&s](Context& c) { getQRCode(s, c); });
  // The notice routes, behind the API keys when they are set; the platform signs the callbacks.
  auto notice = [&s](auto handler) {
    // handler is copied into the closure, because the parameter is gone by the time a request
    // arrives.
    return [&s, handler](Context& c) {
      if (std::optional<std::string> key = admitted(s, c)) handler(c, *key);
    };
  };
  server.POST("/notice/message",
              notice([&s](Context& c, const std::string& key) { postMessage(s, c, key); }));
  server.POST("/notice/message/cancel",
              notice([&s](Context& c, const std::string&) { cancelMessage(s, c); }));
  server.GET("/notice/message/delivery",
             notice([&s](Context& c, const std::string&) { getDelivery(s, c); }));
  server.GET("/notice/msgtype", notice([&s](Context& c, const std::string&) { getMsgType(s, c); }));
  server.POST("/notice/msgtype",
              notice([&s](Context& c, const std::string& key) { postMsgType(s, c, key); }));
}

web::Handler Cors(bool extras) {
  // The browser may send Idempotency-Key, and read the notice API's own headers.
  std::string allow =
      "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, thumbnail, "
      "session, X_Requested_With, Accept, Origin, Host, Connection, Accept-Encoding, "
      "Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, X-Requested-With, "
      "If-Modified-Since, Cache-Control, Content-Type, Pragma";
  std::string expose =
      "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
      "Cache-Control, Content-Language, Content-Type, Expires, Last-Modified, Pragma, FooBar";
  if (extras) {
    allow += ", Idempotency-Key";
    expose += ", Notice-Id, Idempotent-Replayed, Warning";
  }
  // Both lists are captured by value, since the middleware outlives this call.
  return [allow, expose](web::Context& c) {
    if (!c.Header("Origin").empty()) {
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
      c.SetHeader("Access-Control-Allow-Headers", allow);
      c.SetHeader("Access-Control-Expose-Headers", expose);
      // In seconds: 172800 is 48 hours, though browsers may cap how long they keep a preflight
      // answer.
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "false");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, "Options Request!");
    c.Next();
  };
}

}  // namespace notice::server
