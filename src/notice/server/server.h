// The HTTP server of the notice API: the chain (failure recovery, cross-origin headers) and the
// route table, the notice routes behind the API keys when they are set. The envelope and the
// decoding of request bodies: envelope.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/config/config.h"
#include "notice/fwd.h"
#include "notice/server/api_keys.h"
#include "notice/server/envelope.h"
#include "web/context.h"
#include "web/engine.h"
#include "wx/fwd.h"

namespace notice::followers {
class Mirror;
}

namespace notice::server {

class RequestMetrics;

// What the handlers work with; main owns each part, and each outlives the server.
struct Parts {
  notices::Types& types;
  notices::Intake& intake;
  notices::Pushes& pushes;  // cancelling
  ledger::Deliveries& deliveries;
  ledger::Reports& reports;  // the delivery route's pages
  ledger::Sending& sending;  // what cancelling waits for
  idempotency::Keys& keys;   // the answers kept for Idempotency-Key
  callbacks::Callbacks& callbacks;
  qrcodes::QRCodes& qrcodes;
  wx::Account& account;  // checks the callbacks' signatures and writes the replies
  mysql::DB& db;         // the pool's gauges
  base::log::Logger& log;
  // With [followers]: the mirror, which gives the size of a notice's audience; none: notices
  // name their recipients only.
  followers::Mirror* followers = nullptr;
};

// The handlers' view: the parts, the callback token, the API keys and a counter.
struct State {
  Parts parts;
  std::string token;  // the callback token, which signs the platform's requests
  APIKeys apiKeys;    // of the notice routes; none: every request is admitted
  base::metrics::Counter* unsignedCallbacks = nullptr;  // none without metrics
};

// The server: the engine with its chain and routes, serving on conf's listen address within
// the limits of conf's [http] table, and the operations engine (built by main, see
// OpsEngine) on [ops] listen.
class Server {
 public:
  // With metrics (which must outlive the server) the requests are counted there. ops, when
  // given, serves on [ops] listen beside the API and must outlive the server.
  Server(const Parts& parts, const config::Config& conf, base::metrics::Registry* metrics = nullptr,
         web::Engine* ops = nullptr);
  ~Server();

  // Binds the listen address ("host:port" or ":port"; empty: port 80 on every interface), and
  // the operations address.
  base::Status Listen();
  uint16_t Port() const { return engine_.Port(); }
  // The operations endpoints' port; 0 when they are off.
  uint16_t OpsPort() const { return ops_ ? ops_->Port() : 0; }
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
  web::Engine* ops_;  // none when off
};

// Registers the routes of the notice API and of the platform's callbacks.
void route(web::Engine& server, const State& s);

// The cross-origin middleware: the cross-origin headers for every request that names its
// origin, and the answer to every OPTIONS request. It never stops the chain. With extras the
// preflight also allows Idempotency-Key, and the answers expose the notice API's own headers
// (Notice-Id, Idempotent-Replayed, Warning).
web::Handler Cors(bool extras = false);

}  // namespace notice::server
