// The HTTP server of the notice API: the chain (failure recovery, cross-origin headers), the
// route table, the response envelope and the decoding of JSON request bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/fwd.h"
#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/config/config.h"
#include "notice/fwd.h"
#include "notice/model/api.h"
#include "web/context.h"
#include "web/engine.h"
#include "wx/fwd.h"

namespace notice::console {
class Console;
}
namespace notice::push {
class RunHistory;
}

namespace notice::server {

class RequestMetrics;

// What the handlers work with; main owns each part, and each outlives the server.
struct Parts {
  notices::Types& types;
  notices::Intake& intake;
  notices::Pushes& pushes;  // cancelling
  ledger::Deliveries& deliveries;
  ledger::Sending& sending;  // what cancelling waits for
  idempotency::Keys& keys;   // the answers kept for Idempotency-Key
  callbacks::Callbacks& callbacks;
  qrcodes::QRCodes& qrcodes;
  wx::Account& account;  // checks the callbacks' signatures and writes the replies
  mysql::DB& db;         // the readiness check and the pool's gauges
  base::log::Logger& log;
  // The push jobs' last runs, which the console shows; none: no console.
  const push::RunHistory* runs = nullptr;
};

// The handlers' view: the parts, the callback token and a counter.
struct State {
  Parts parts;
  std::string token;  // the callback token, which signs the platform's requests
  base::metrics::Counter* unsignedCallbacks = nullptr;  // none without metrics
};

// The server: the engine with its chain and routes, serving on conf's listen address within
// the limits of conf's [http] table, and the operations endpoints on [ops] listen, on an engine
// of their own.
class Server {
 public:
  // With metrics (which must outlive the server) the requests are counted there, and the
  // operations endpoints serve them when [ops] listen is set; without, there are neither. The
  // console serves beside them when [ops] turns it on and parts has the runs.
  Server(const Parts& parts, const config::Config& conf,
         base::metrics::Registry* metrics = nullptr);
  ~Server();

  // Binds the listen address ("host:port" or ":port"; empty: port 80 on every interface), and
  // the operations address.
  base::Status Listen();
  uint16_t Port() const { return engine_.Port(); }
  // The operations endpoints' port; 0 when they are off.
  uint16_t OpsPort() const { return ops_ ? ops_->Port() : 0; }
  // Whether the console serves on the operations address.
  bool ConsoleOn() const { return console_ != nullptr; }
  // Serves until Shutdown (OK) or until serving fails, on either address: then both stop.
  base::Status Serve();
  // Stops accepting on both addresses, lets the requests in progress finish (for at most
  // drain), and ends Serve. Safe from any thread.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(10));

 private:
  State state_;
  std::string listen_, opsListen_;
  web::Engine engine_;
  std::unique_ptr<RequestMetrics> requests_;
  // On ops_ (with [ops] console_user and console_password), which it outlives.
  std::unique_ptr<console::Console> console_;
  std::unique_ptr<web::Engine> ops_;  // none when off
};

// Registers the routes of the notice API and of the platform's callbacks.
void route(web::Engine& server, const State& s);

// The cross-origin middleware: the cross-origin headers for every request that names its
// origin, and the answer to every OPTIONS request. It never stops the chain.
web::Handler Cors();

// The envelope as an answer's status and JSON text: with err, false, errorCode (400 unless
// said), err's text and null; otherwise true, 200, "ok" and data (JSON text already written;
// empty means null).
struct EnvelopeText {
  int status = 200;
  std::string body;
};
EnvelopeText EnvelopeOf(base::json::Raw data, const base::Status& err, int errorCode = 400);
// Answers with the envelope's text.
void Write(web::Context& c, const EnvelopeText& envelope);

// Answers with the envelope (EnvelopeOf).
void Envelope(web::Context& c, base::json::Raw data, const base::Status& err);

template <class T>
void Envelope(web::Context& c, const T& data, const base::Status& err) {
  Envelope(c, err.ok() ? base::json::Raw{base::json::Marshal(data)} : base::json::Raw{}, err);
}

// The envelope of an operation's result or failure.
template <class T>
void Envelope(web::Context& c, const base::StatusOr<T>& result) {
  if (!result.ok()) return Envelope(c, base::json::Raw{}, result.status());
  Envelope(c, *result, base::Status());
}

// Decodes the request body into record, after logging the two lines that describe the body
// and the record; the error is the JSON reader's.
base::Status Bind(const State& s, web::Context& c, model::MessageReq& record);
base::Status Bind(const State& s, web::Context& c, model::MessageTypeReq& record);

}  // namespace notice::server
