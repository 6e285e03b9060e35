// Operating the service: the counts of the API's requests, and the operations endpoints
// (health, readiness, metrics) on an engine of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "mysql/fwd.h"
#include "web/engine.h"

namespace notice::server {

// notice_http_requests_total{route,code} and notice_http_request_duration_seconds{route} of
// the requests an engine answers. A route is one of the engine's routes ("POST /wx"), or
// "unmatched" for any other request, so that no request can add series: the codes are the
// few the server answers with, each registered on first use.
class RequestMetrics {
 public:
  RequestMetrics(base::metrics::Registry& metrics, const std::vector<std::string>& routes);
  // The engine's observer.
  void Observe(int route, int status, std::chrono::nanoseconds took);

 private:
  static constexpr int kCodes = 500;  // 100 to 599; one more slot counts any other as "other"
  struct Route {
    std::string label;
    base::metrics::Histogram* duration = nullptr;
    std::array<std::atomic<base::metrics::Counter*>, kCodes + 1> codes{};
  };

  base::metrics::Registry& metrics_;
  std::vector<std::unique_ptr<Route>> routes_;  // the engine's routes, then "unmatched"
};

// Registers the operations endpoints on engine:
//   GET /healthz  200 "ok" while the process serves;
//   GET /readyz   200 "ready" when the database answers a ping within a second and, when it
//                 is a Galera cluster node, is synced; else 503 with the reason;
//   GET /metrics  metrics in the Prometheus text format 0.0.4, with the pool's connections
//                 (notice_db_pool_connections{state}) read at that moment.
// db and metrics must outlive the engine.
void opsRoute(web::Engine& engine, mysql::DB& db, base::metrics::Registry& metrics);

// The operations engine, for [ops] listen: the failure recovery, the endpoints of opsRoute,
// and GET /openapi.json, the notice API's description (docs/openapi.yaml as JSON). The console
// adds its pages to it.
std::unique_ptr<web::Engine> OpsEngine(mysql::DB& db, base::metrics::Registry& metrics);

// docs/openapi.yaml as JSON text, compiled in.
std::string_view OpenAPIDocument();

}  // namespace notice::server
