/*
 * Serves the health, readiness, metrics and API description routes, and measures the requests of
 * the API. RequestMetrics registers a histogram per route label up front, but a counter for a
 * route and status code only when that pair first occurs. The route handlers keep references to
 * the database and the registry, so both must outlive the engine.
 */
#include "notice/server/ops.h"

#include "mysql/mysql.h"
#include "web/recovery.h"

namespace notice::server {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(1);
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4";

}  // namespace

RequestMetrics::RequestMetrics(base::metrics::Registry& metrics,
                               const std::vector<std::string>& routes)
    : metrics_(metrics) {
  std::vector<std::string> labels = routes;
  // Observe relies on this entry being last; it also keeps routes_ from being empty.
  labels.push_back("unmatched");
  for (std::string& label : labels) {
    auto r = std::make_unique<Route>();
    r->duration =
        &metrics.AddHistogram("notice_http_request_duration_seconds",
                              "Time the API took to answer a request, in seconds, by route.",
                              base::metrics::RequestSeconds(), {{"route", label}});
    // Moved only after the histogram is registered, which still needs the text.
    r->label = std::move(label);
    routes_.push_back(std::move(r));
  }
}

void RequestMetrics::Observe(int route, int status, std::chrono::nanoseconds took) {
  // With three routes, indexes 0 to 2 are theirs; -1, 3 or beyond falls to "unmatched".
  Route& r = route >= 0 && route < static_cast<int>(routes_.size()) - 1 ? *routes_[route]
                                                                        : *routes_.back();
  r.duration->Observe(std::chrono::duration<double>(took).count());
  // Status 100 takes slot 0; statuses below 100 or from 100 + kCodes up share slot kCodes, so
  // codes needs kCodes + 1 elements.
  int slot = status >= 100 && status < 100 + kCodes ? status - 100 : kCodes;
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // counter it points to fully built.
  base::metrics::Counter* c = r.codes[slot].load(std::memory_order_acquire);
  if (!c) {
    // The registry gives the same counter to threads that race here.
    c = &metrics_.AddCounter(
        "notice_http_requests_total", "Requests the API answered, by route and status code.",
        {{"route", r.label}, {"code", slot == kCodes ? "other" : std::to_string(status)}});
    r.codes[slot].store(c, std::memory_order_release);
  }
  c->Inc();
}

void opsRoute(web::Engine& engine, mysql::DB& db, base::metrics::Registry& metrics) {
  using web::Context;
  // Asks nothing of the database, so an outage there fails /readyz but not this route.
  engine.GET("/healthz", [](Context& c) { c.Text(200, "ok"); });
  engine.GET("/readyz", [&db](Context& c) {
    base::StatusOr<mysql::Node> node = db.NodeWithin(kReadyLimit);
    if (!node.ok()) {
      c.Text(503, "database: " + node.status().message());
    } else if (!node->Synced()) {
      // A cluster node that is joining, giving a copy or cut off from the others.
      c.Text(503, "database: the cluster node is not synced: " + node->Describe());
    } else {
      c.Text(200, "ready");
    }
  });

  auto pool = [&metrics](const char* state) {
    return &metrics.AddGauge("notice_db_pool_connections",
                             "Connections of the database pool: open (busy or idle), idle, and "
                             "waiting (statements waiting for a connection at the pool's limit).",
                             {{"state", state}});
  };
  base::metrics::Gauge* open = pool("open");
  base::metrics::Gauge* idle = pool("idle");
  base::metrics::Gauge* waiting = pool("waiting");
  // The pool gauges are refreshed here alone, and before Text() renders them; otherwise a scrape
  // would show the previous scrape's numbers.
  engine.GET("/metrics", [&db, &metrics, open, idle, waiting](Context& c) {
    mysql::DB::Stats stats = db.GetStats();
    open->Set(static_cast<double>(stats.Open));
    idle->Set(static_cast<double>(stats.Idle));
    waiting->Set(static_cast<double>(stats.Waiting));
    c.Data(200, kMetricsType, metrics.Text());
  });
}

std::unique_ptr<web::Engine> OpsEngine(mysql::DB& db, base::metrics::Registry& metrics) {
  auto engine = std::make_unique<web::Engine>();
  engine->Use(web::Recovery());
  opsRoute(*engine, db, metrics);
  engine->GET("/openapi.json", [](web::Context& c) {
    c.Data(200, "application/json; charset=utf-8", OpenAPIDocument());
  });
  return engine;
}

}  // namespace notice::server
