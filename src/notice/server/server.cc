#include "notice/server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json/binder.h"
#include "base/log/log.h"
#include "notice/callbacks/callbacks.h"
#include "notice/console/console.h"
#include "notice/server/callbacks.h"
#include "notice/server/notices.h"
#include "notice/server/ops.h"
#include "web/recovery.h"

namespace notice::server {

namespace {

template <class R>
base::Status bindRecord(const State& s, web::Context& c, R& record) {
  // The body is described, never read, here.
  s.parts.log.Errorf("cbody====&{Len:%d}", static_cast<int64_t>(c.Body().size()));
  s.parts.log.Errorf("receivebody====%+v", &record);
  return base::json::Bind(c.Body(), record);
}

// The server's limits from the [http] table, checked already by config::CheckRequired.
web::Limits limits(const config::HTTPConfig& c) {
  auto seconds = [](int64_t n) {
    return std::chrono::milliseconds(
        std::chrono::seconds(std::clamp<int64_t>(n, 1, config::kMaxSeconds)));
  };
  return {.ReadHeaderTimeout = seconds(c.ReadHeaderTimeout),
          .IdleTimeout = seconds(c.IdleTimeout),
          .MaxBody = static_cast<uint64_t>(std::max<int64_t>(c.MaxBody, 0)),
          .MaxConnections = static_cast<size_t>(std::max<int64_t>(c.MaxConnections, 1)),
          .MaxWorkers = static_cast<size_t>(std::max<int64_t>(c.MaxWorkers, 1))};
}

}  // namespace

Server::Server(const Parts& parts, const config::Config& conf, base::metrics::Registry* metrics)
    : state_{parts, conf.WX ? conf.WX->Token : ""},
      listen_(conf.Listen),
      opsListen_(conf.OpsListen()),
      engine_(limits(conf.HTTP)) {
  engine_.Use(web::Recovery());
  engine_.Use(Cors());
  route(engine_, state_);
  if (!metrics) return;
  state_.unsignedCallbacks = &callbacks::CallbackCounter(*metrics, "unsigned", "rejected");
  requests_ = std::make_unique<RequestMetrics>(*metrics, engine_.Routes());
  engine_.Observe([r = requests_.get()](int route, int status, std::chrono::nanoseconds took) {
    r->Observe(route, status, took);
  });
  if (opsListen_.empty()) return;
  ops_ = std::make_unique<web::Engine>();
  ops_->Use(web::Recovery());
  opsRoute(*ops_, parts.db, *metrics);
  if (conf.Ops->ConsoleOn() && parts.runs) {
    console_ = std::make_unique<console::Console>(
        console::Parts{parts.db, parts.pushes, parts.deliveries, parts.sending, *parts.runs},
        *conf.Ops, conf.Push);
    console_->Route(*ops_);
  }
}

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
    if (!opsServed.ok()) engine_.Shutdown();
  });
  base::Status served = engine_.Serve();
  ops_->Shutdown();
  opsThread.join();
  return served.ok() ? opsServed : served;
}

void Server::Shutdown(std::chrono::milliseconds drain) {
  engine_.Shutdown(drain);
  if (ops_) ops_->Shutdown(drain);
}

void route(web::Engine& server, const State& s) {
  using web::Context;
  server.GET("/wx", [&s](Context& c) { verifyURL(s, c); });
  server.POST("/wx", [&s](Context& c) { postCallback(s, c); });
  server.GET("/wx/code", [&s](Context& c) { getQRCode(s, c); });
  server.POST("/notice/message", [&s](Context& c) { postMessage(s, c); });
  server.POST("/notice/message/cancel", [&s](Context& c) { cancelMessage(s, c); });
  server.GET("/notice/message/delivery", [&s](Context& c) { getDelivery(s, c); });
  server.GET("/notice/msgtype", [&s](Context& c) { getMsgType(s, c); });
  server.POST("/notice/msgtype", [&s](Context& c) { postMsgType(s, c); });
}

web::Handler Cors() {
  return [](web::Context& c) {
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
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "false");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, "Options Request!");
    c.Next();
  };
}

EnvelopeText EnvelopeOf(base::json::Raw data, const base::Status& err, int errorCode) {
  model::Response r;
  if (!err.ok()) {
    r = {false, errorCode, err.message(), {}};
  } else {
    r = {true, 200, "ok", std::move(data)};
  }
  return {static_cast<int>(r.Code), base::json::Marshal(r)};
}

void Write(web::Context& c, const EnvelopeText& envelope) {
  c.Data(envelope.status, "application/json; charset=utf-8", envelope.body);
}

void Envelope(web::Context& c, base::json::Raw data, const base::Status& err) {
  Write(c, EnvelopeOf(std::move(data), err));
}

base::Status Bind(const State& s, web::Context& c, model::MessageReq& record) {
  return bindRecord(s, c, record);
}

base::Status Bind(const State& s, web::Context& c, model::MessageTypeReq& record) {
  return bindRecord(s, c, record);
}

}  // namespace notice::server
