/*
 * Runs the notice API on one web engine and, when a metrics registry and an operations address are
 * both given, the operations endpoints on a second. The constructor builds the chain and the
 * routes first and attaches metrics after them; Listen then binds the addresses, and Serve blocks
 * until Shutdown or a failure ends both engines. The route handlers refer to the server's own
 * state_, so the object must stay in place while it serves. Bind turns a request body into a
 * record, and eJSON wraps a result or an error in the response envelope.
 */
#include "apiserver/server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "apiserver/server/message.h"
#include "apiserver/server/wxoffice.h"
#include "platform/json/binder.h"
#include "platform/web/recovery.h"

namespace apiserver::server {

namespace {

template <class R>
platform::Status bindRecord(const State& s, platform::web::Context& c, R& record) {
  // The body is described, never read, here.
  s.log.Errorf("cbody====&{Len:%d}", static_cast<int64_t>(c.Body().size()));
  // Logged before decoding, so it shows the record as the caller passed it, not what the body
  // holds.
  s.log.Errorf("receivebody====%+v", &record);
  return platform::json::Bind(c.Body(), record);
}

// The server's limits from the [http] table, checked already by config::CheckRequired.
platform::web::Limits limits(const config::HTTPConfig& c) {
  // Clamps before converting, so no timeout is zero or negative: 0 gives 1000 ms, 30 gives 30000
  // ms.
  auto seconds = [](int64_t n) {
    return std::chrono::milliseconds(
        std::chrono::seconds(std::clamp<int64_t>(n, 1, config::kMaxSeconds)));
  };
  // The lower bounds come before the unsigned casts; a MaxBody of -1 becomes 0 instead of wrapping
  // to a huge size.
  return {.ReadHeaderTimeout = seconds(c.ReadHeaderTimeout),
          .IdleTimeout = seconds(c.IdleTimeout),
          .MaxBody = static_cast<uint64_t>(std::max<int64_t>(c.MaxBody, 0)),
          .MaxConnections = static_cast<size_t>(std::max<int64_t>(c.MaxConnections, 1)),
          .MaxWorkers = static_cast<size_t>(std::max<int64_t>(c.MaxWorkers, 1))};
}

}  // namespace

Server::Server(service::Service& svc, const config::Config& conf, pkg::log::Logger& log,
               platform::metrics::Registry* metrics)
    : state_{svc, log, conf.WX ? conf.WX->Token : ""},
      listen_(conf.Listen),
      opsListen_(conf.OpsListen()),
      engine_(limits(conf.HTTP)) {
  // Registered ahead of Cors and the routes, so that their failures happen inside it.
  engine_.Use(platform::web::Recovery());
  engine_.Use(Cors());
  route(engine_, state_);
  if (!metrics) return;
  // Set after the routes exist: the handlers hold state_ by reference, so they see the counter all
  // the same.
  state_.unsignedCallbacks = &service::CallbackCounter(*metrics, "unsigned", "rejected");
  // Needs the finished route table, so it must come after route().
  requests_ = std::make_unique<RequestMetrics>(*metrics, engine_.Routes());
  engine_.Observe([r = requests_.get()](int route, int status, std::chrono::nanoseconds took) {
    r->Observe(route, status, took);
  });
  if (opsListen_.empty()) return;
  ops_ = std::make_unique<platform::web::Engine>();
  ops_->Use(platform::web::Recovery());
  opsRoute(*ops_, svc, *metrics);
}

platform::Status Server::Listen() {
  if (platform::Status err = engine_.Listen(listen_); !err.ok()) return err;
  if (ops_) return ops_->Listen(opsListen_);
  return {};
}

// The operations engine gets a thread of its own, while the API is served on the caller's.
platform::Status Server::Serve() {
  if (!ops_) return engine_.Serve();
  platform::Status opsServed;
  std::thread opsThread([&] {
    opsServed = ops_->Serve();
    // Without this, a failed operations engine would leave Serve blocked on the API engine.
    if (!opsServed.ok()) engine_.Shutdown();
  });
  platform::Status served = engine_.Serve();
  // Must precede the join, which would otherwise wait for an engine that nobody has told to stop.
  ops_->Shutdown();
  opsThread.join();
  // opsServed is read only after the join, so the thread's write is complete. If both failed, the
  // API's error is returned.
  return served.ok() ? opsServed : served;
}

void Server::Shutdown(std::chrono::milliseconds drain) {
  engine_.Shutdown(drain);
  if (ops_) ops_->Shutdown(drain);
}

// The lambdas capture s by reference, so it must outlive the engine.
void route(platform::web::Engine& server, const State& s) {
  using platform::web::Context;
  server.GET("/wx", [&s](Context& c) { tokenAuth(s, c); });
  server.POST("/wx", [&s](Context& c) { wxMessage(s, c); });
  server.GET("/wx/code", [&s](Context& c) { getCode(s, c); });
  server.POST("/notice/message", [&s](Context& c) { postMessage(s, c); });
  server.GET("/notice/message/delivery", [&s](Context& c) { getDelivery(s, c); });
  server.GET("/notice/msgtype", [&s](Context& c) { getMsgType(s, c); });
  server.POST("/notice/msgtype", [&s](Context& c) { postMsgType(s, c); });
}

platform::web::Handler Cors() {
  return [](platform::web::Context& c) {
    if (!c.Header("Origin").empty()) {
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, "
                  "thumbnail, session, X_Requested_With, Accept, Origin, Host, Connection, "
                  "Accept-Encoding, Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, "
                  "X-Requested-With, If-Modified-Since, Cache-Control, Content-Type, Pragma");
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Cache-Control, Content-Language, Content-Type, Expires, Last-Modified, "
                  "Pragma, FooBar");
      // Two days in seconds: 2 * 86400.
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "false");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, "Options Request!");
    c.Next();
  };
}

void eJSON(platform::web::Context& c, platform::json::Raw data, const platform::Status& err) {
  model::http::Response r;
  if (!err.ok()) {
    r = {false, 400, err.message(), {}};
  } else {
    r = {true, 200, "ok", std::move(data)};
  }
  // The HTTP status repeats the envelope's code, so every error, whatever its kind, is sent as a
  // 400.
  c.JSON(static_cast<int>(r.Code), r);
}

platform::Status Bind(const State& s, platform::web::Context& c, model::http::MessageReq& record) {
  return bindRecord(s, c, record);
}

platform::Status Bind(const State& s, platform::web::Context& c,
                      model::http::MessageTypeReq& record) {
  return bindRecord(s, c, record);
}

}  // namespace apiserver::server
