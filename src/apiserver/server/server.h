// The HTTP server of the notice API: the chain (failure recovery, cross-origin headers), the
// route table, the response envelope and the decoding of JSON request bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apiserver/config/config.h"
#include "apiserver/model/http/http.h"
#include "apiserver/server/ops.h"
#include "apiserver/service/service.h"
#include "pkg/log/log.h"
#include "platform/base/status.h"
#include "platform/json/raw.h"
#include "platform/json/writer.h"
#include "platform/metrics/metrics.h"
#include "platform/web/context.h"
#include "platform/web/engine.h"

namespace apiserver::server {

// What the handlers work with; it outlives the server.
struct State {
  service::Service& svc;
  pkg::log::Logger& log;
  std::string token;  // the callback token, which signs the platform's requests
  platform::metrics::Counter* unsignedCallbacks = nullptr;  // none without metrics
};

// The server: the engine with its chain and routes, serving on conf's listen address within
// the limits of conf's [http] table, and the operations endpoints on [ops] listen, on an engine
// of their own.
class Server {
 public:
  // With metrics (which must outlive the server) the requests are counted there, and the
  // operations endpoints serve them when [ops] listen is set; without, there are neither.
  Server(service::Service& svc, const config::Config& conf, pkg::log::Logger& log,
         platform::metrics::Registry* metrics = nullptr);

  // Binds the listen address ("host:port" or ":port"; empty: port 80 on every interface), and
  // the operations address.
  platform::Status Listen();
  uint16_t Port() const { return engine_.Port(); }
  // The operations endpoints' port; 0 when they are off.
  uint16_t OpsPort() const { return ops_ ? ops_->Port() : 0; }
  // Serves until Shutdown (OK) or until serving fails, on either address: then both stop.
  platform::Status Serve();
  // Stops accepting on both addresses, lets the requests in progress finish (for at most
  // drain), and ends Serve. Safe from any thread.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(10));

 private:
  State state_;
  std::string listen_, opsListen_;
  platform::web::Engine engine_;
  std::unique_ptr<RequestMetrics> requests_;
  std::unique_ptr<platform::web::Engine> ops_;  // none when off
};

// Registers the routes of the notice API and of the platform's callbacks.
void route(platform::web::Engine& server, const State& s);

// The cross-origin middleware: the cross-origin headers for every request that names its
// origin, and the answer to every OPTIONS request. It never stops the chain.
platform::web::Handler Cors();

// Answers with the envelope: with err, false, 400, err's text and null; otherwise true, 200,
// "ok" and data (JSON text already written; empty means null).
void eJSON(platform::web::Context& c, platform::json::Raw data, const platform::Status& err);

template <class T>
void eJSON(platform::web::Context& c, const T& data, const platform::Status& err) {
  eJSON(c, err.ok() ? platform::json::Raw{platform::json::Marshal(data)} : platform::json::Raw{},
        err);
}

// The envelope of an operation's result or failure.
template <class T>
void eJSON(platform::web::Context& c, const platform::StatusOr<T>& result) {
  if (!result.ok()) return eJSON(c, platform::json::Raw{}, result.status());
  eJSON(c, *result, platform::Status());
}

// Decodes the request body into record, after logging the two lines that describe the body
// and the record; the error is the JSON reader's.
platform::Status Bind(const State& s, platform::web::Context& c, model::http::MessageReq& record);
platform::Status Bind(const State& s, platform::web::Context& c,
                      model::http::MessageTypeReq& record);

}  // namespace apiserver::server
