// The HTTP server's limits over loopback: bodies above the limit, connections that stall or
// idle, the number of connections and of handlers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "web/engine.h"
#include "web/recovery.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using support::HttpAnswer;
using support::HttpConn;
using support::RawRequest;
using support::Roundtrip;

// An engine with the given limits serving on a free loopback port while it lives; /hello
// answers "hello", POST /echo the length of the body it got, and routes adds more.
class Served {
 public:
  explicit Served(const Limits& limits, const std::function<void(Engine&)>& routes = {})
      : engine_(limits) {
    engine_.Use(Recovery());
    engine_.GET("/hello", [](Context& c) { c.Text(200, "hello"); });
    engine_.POST("/echo", [](Context& c) { c.Text(200, std::to_string(c.Body().size())); });
    if (routes) routes(engine_);
    if (!engine_.Listen("127.0.0.1:0").ok()) throw std::runtime_error("cannot listen");
    server_ = std::thread([this] { EXPECT_TRUE(engine_.Serve().ok()); });
  }
  ~Served() {
    engine_.Shutdown();
    server_.join();
  }
  uint16_t Port() const { return engine_.Port(); }

 private:
  Engine engine_;
  std::thread server_;
};

std::string chunked(const std::string& head, size_t chunks, size_t size) {
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", size);
  for (size_t i = 0; i < chunks; ++i) out += line + std::string(size, 'c') + "\r\n";
  return out + "0\r\n\r\n";
}

// What the engine's observer is told: the route number and the status of each answer.
class Observed {
 public:
  void Watch(Engine& e) {
    e.Observe([this](int route, int status, std::chrono::nanoseconds) {
      std::lock_guard lock(mu_);
      answers_.emplace_back(route, status);
    });
  }
  // How many answers of status came without a route.
  int Unmatched(int status) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count(answers_.begin(), answers_.end(), std::pair<int, int>(-1, status)));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, int>> answers_;
};

TEST(Limits, BodiesAboveTheLimitAreAnswered413Unread) {
  Observed observed;
  Served s({.MaxBody = 1 << 20}, [&](Engine& e) { observed.Watch(e); });
  const std::string text = "413 Payload Too Large: the request body is larger than 1048576 bytes";
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      // Nothing of the body is read or made room for: the head alone gets the answer.
      {"declared far beyond", head + "Content-Length: 100000000000\r\n\r\n"},
      {"declared beyond, asking to continue",
       head + "Expect: 100-continue\r\nContent-Length: 1048577\r\n\r\n"},
      {"sent beyond", RawRequest("POST", "/echo", {}, std::string((1 << 20) + 1, 'b'))},
      {"chunked beyond", chunked(head, 5, 256 << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(s.Port());
    conn.Send(c.request);
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(a.body, text);
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_EQ(observed.Unmatched(413), 4);  // counted, though no route answered

  // Bodies of exactly the limit are read whole, declared or chunked, and the server serves on.
  HttpConn conn(s.Port());
  conn.Send(RawRequest("POST", "/echo", {}, std::string(1 << 20, 'b')) +
            chunked(head, 4, 256 << 10));
  EXPECT_EQ(conn.Read().body, "1048576");
  EXPECT_EQ(conn.Read().body, "1048576");
  EXPECT_EQ(Roundtrip(s.Port(), "GET", "/hello").body, "hello");
}

TEST(Limits, StalledAndIdleConnectionsAreClosed) {
  const milliseconds head = 1s, idle = 3s;
  Served s({.ReadHeaderTimeout = head, .IdleTimeout = idle}, [](Engine& e) {
    e.GET("/slow", [](Context& c) {
      std::this_thread::sleep_for(1500ms);  // longer than the head's limit
      c.Text(200, "slow");
    });
  });
  struct Case {
    const char* name;
    std::string sent;
    bool answered;  // the request is answered first, the connection kept alive
    milliseconds limit;
  } cases[] = {
      {"half a head", "GET /hello HTTP/1.1\r\nHo", false, head},
      {"a head and half a body",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345", false, head},
      {"nothing at all", "", false, idle},
      {"kept alive after an answer", RawRequest("GET", "/hello"), true, idle},
      {"a handler slower than the head's limit", RawRequest("GET", "/slow"), true, idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(s.Port());
    conn.Send(c.sent);
    if (c.answered) {
      EXPECT_EQ(conn.Read().status, 200);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.PeerClosed());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.limit - 100ms);  // the answer's own time may count for a kept one
    EXPECT_LT(waited, c.limit + 1500ms);
  }
}

TEST(Limits, FurtherConnectionsWaitForAFreeOne) {
  Served s({.MaxConnections = 3});
  std::vector<std::unique_ptr<HttpConn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpConn>(s.Port()));
    open.back()->Send(RawRequest("GET", "/hello"));
    EXPECT_EQ(open.back()->Read().body, "hello");
  }
  // The fourth connects (the system queues it) but is not served while three are open.
  HttpConn waiting(s.Port());
  waiting.Send(RawRequest("GET", "/hello"));
  EXPECT_FALSE(waiting.WaitReadable(500));
  open.pop_back();
  EXPECT_EQ(waiting.Read().body, "hello");
}

TEST(Limits, RequestsBeyondTheBusyWorkersAreAnswered503) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  Observed observed;
  Served s({.MaxWorkers = 2}, [&](Engine& e) {
    observed.Watch(e);
    e.GET("/block", [&](Context& c) {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
      c.Text(200, "released");
    });
  });
  std::vector<std::unique_ptr<HttpConn>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_unique<HttpConn>(s.Port()));
    blocked.back()->Send(RawRequest("GET", "/block"));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held == 2; }));
  }

  // Every worker is held: the next request is told so at once, and its connection stays.
  HttpConn conn(s.Port());
  conn.Send(RawRequest("GET", "/hello"));
  HttpAnswer busy = conn.Read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy.body, "503 Service Unavailable: every worker is busy, try again later");
  EXPECT_EQ(observed.Unmatched(503), 1);

  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& b : blocked) EXPECT_EQ(b->Read().body, "released");
  conn.Send(RawRequest("GET", "/hello"));
  EXPECT_EQ(conn.Read().body, "hello");
}

}  // namespace
}  // namespace web
