#include "web/engine.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "web/html.h"
#include "web/internal/exchange.h"
#include "web/internal/form.h"
#include "web/internal/listener.h"

namespace web {
namespace {

namespace http = boost::beast::http;

// Answers with a redirect to path, keeping the query.
void redirect(internal::Exchange& x, const std::string& path) {
  std::string location = internal::EscapePath(path);
  if (!x.query.empty()) {
    location += '?';
    location += x.query;
  }
  bool get = x.req.method() == http::verb::get;
  x.res.result(get ? http::status::moved_permanently : http::status::temporary_redirect);
  x.res.set(http::field::location, location);
  if (get) {
    x.res.set(http::field::content_type, "text/html; charset=utf-8");
    x.res.body() = "<a href=\"" + EscapeHTML(location) + "\">Moved Permanently</a>.\n";
  }
}

}  // namespace

Engine::Engine() = default;
Engine::Engine(Limits limits) : limits_(limits) {}
Engine::~Engine() {
  // The listener's threads run this engine's routes: they end before the routes go.
  listener_.reset();
}

void Engine::Use(Handler middleware) { middlewares_.push_back(std::move(middleware)); }

void Engine::Handle(std::string_view method, std::string_view path, Handler handler) {
  Chain chain = middlewares_;
  chain.push_back(std::move(handler));
  auto routes = methods_.find(method);
  if (routes == methods_.end()) routes = methods_.emplace(std::string(method), Paths()).first;
  auto [route, added] = routes->second.try_emplace(std::string(path));
  if (added) {
    route->second.number = static_cast<int>(routeNames_.size());
    routeNames_.push_back(std::string(method) + " " + std::string(path));
  }
  route->second.chain = std::move(chain);
}

void Engine::Dispatch(internal::Exchange& x) const {
  if (!observer_) {
    route(x);
    return;
  }
  x.start = std::chrono::steady_clock::now();
  x.route = route(x);
  if (!x.deferred) Finished(x);
}

void Engine::Finished(const internal::Exchange& x) const {
  if (observer_) {
    observer_(x.route, static_cast<int>(x.res.result_int()),
              std::chrono::steady_clock::now() - x.start);
  }
}

int Engine::route(internal::Exchange& x) const {
  auto routes = methods_.find(x.req.method_string());
  if (routes != methods_.end()) {
    const Paths& paths = routes->second;
    if (auto route = paths.find(x.path); route != paths.end()) {
      Context c(x, route->second.chain);
      c.Next();
      return route->second.number;
    }
    if (!x.path.empty() && x.path != "/") {
      std::string other = x.path;
      if (other.back() == '/') {
        other.pop_back();
      } else {
        other += '/';
      }
      if (paths.contains(other)) {
        redirect(x, other);
        return -1;
      }
    }
  }

  Context c(x, middlewares_);
  c.Status(404);
  c.Next();
  if (!c.Written() && c.StatusCode() == 404) {
    x.res.set(http::field::content_type, "text/plain");
    x.res.body() = "404 page not found";
  }
  return -1;
}

base::Status Engine::Listen(std::string_view address) {
  auto listener = internal::Listener::Open(address, limits_);
  if (!listener.ok()) return listener.status();
  listener_ = std::move(*listener);
  return {};
}

uint16_t Engine::Port() const { return listener_ ? listener_->Port() : 0; }

base::Status Engine::Serve() {
  if (!listener_) return base::InvalidArgumentError("serve: not listening");
  return listener_->Serve(*this);
}

base::Status Engine::Run(std::string_view address) {
  if (base::Status err = Listen(address); !err.ok()) return err;
  return Serve();
}

void Engine::Shutdown(std::chrono::milliseconds drain) {
  if (listener_) listener_->Shutdown(drain);
}

}  // namespace web
