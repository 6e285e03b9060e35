// The HTTP layer served over loopback: dispatch, the chain, the answer forms, failure
// recovery and the connection handling.
#include "web/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/capture.h"
#include "support/http_client.h"
#include "web/recovery.h"

namespace web {
namespace {

using support::HttpAnswer;
using support::HttpConn;
using support::RawRequest;
using support::Roundtrip;
using ::testing::HasSubstr;
using ::testing::Not;

// Handlers of /block wait here until the test opens the gate (or 30 seconds pass).
struct Gate {
  // Guards open and waiting; cv announces changes to either of them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts the handlers that have entered /block. It is not lowered when they leave.
  int waiting = 0;
};
Gate gate;

void echo(Context& c) {
  std::map<std::string, std::string> out{
      {"path", c.Path()},
      {"query", std::string(c.RawQuery())},
      {"a", c.Query("a").value_or("<none>")},
      {"id", c.PostForm("id").value_or("<none>")},
      {"header", std::string(c.Header("x-test"))},
      {"length", std::to_string(c.Body().size())},
  };
  c.JSON(200, out);
}

class EngineTest : public ::testing::Test {
 protected:
  // One engine serves the whole suite, so all routes are registered here before Listen. Recovery
  // is added first so that it encloses the second middleware and the handlers, whose exceptions it
  // has to catch.
  static void SetUpTestSuite() {
    engine_ = std::make_unique<Engine>();
    Engine* e = engine_.get();
    e->Use(Recovery());
    // Marks each answer that went through the chain. It also answers the method PEEK by itself,
    // which shows that a middleware can respond where no route matches.
    e->Use([](Context& c) {
      c.SetHeader("X-Chain", "ran");
      if (c.Method() == "PEEK") c.Text(200, "peeked");
    });
    e->GET("/hello", [](Context& c) { c.Text(200, "hello"); });
    e->GET("/echo", echo);
    e->POST("/echo", echo);
    e->GET("/a/b/", [](Context& c) { c.Text(200, "slash"); });
    e->GET("/teapot", [](Context& c) { c.Status(418); });
    // The type set by the handler must survive JSON, which would otherwise choose its own.
    e->GET("/typed", [](Context& c) {
      c.SetHeader("Content-Type", "text/x-set-before");
      c.JSON(200, std::vector<int>{1, 2});
    });
    // The first write fixes status and headers. The later Status, SetHeader and Data calls cannot
    // change them, and Data only appends its bytes, so the client sees 201, text/plain and "ab".
    e->GET("/late", [](Context& c) {
      c.Text(201, "a");
      c.Status(500);
      c.SetHeader("X-Late", "1");
      c.Data(404, "image/jpg", "b");
    });
    e->GET("/empty-text", [](Context& c) { c.Text(200, ""); });
    e->GET("/throw", [](Context&) -> void { throw std::runtime_error("boom: handler failed"); });
    e->GET("/throw-after-write", [](Context& c) {
      c.Text(201, "part");
      throw std::runtime_error("late failure");
    });
    // EPIPE stands for a client that has gone away, which Recovery must treat differently from an
    // ordinary exception.
    e->GET("/broken", [](Context&) -> void {
      throw boost::system::system_error(EPIPE, boost::system::system_category(), "write tcp");
    });
    // 8 << 20 is 8 MiB, large enough for a client to leave while the answer is still being sent.
    e->GET("/big",
           [](Context& c) { c.Data(200, "application/octet-stream", std::string(8 << 20, 'x')); });
    e->GET("/block", [](Context& c) {
      std::unique_lock lock(gate.mu);
      ++gate.waiting;
      gate.cv.notify_all();
      // The wait gives up the mutex, so other handlers can enter and the test can open the gate.
      // The time limit keeps a failed test from holding the threads forever.
      gate.cv.wait_for(lock, std::chrono::seconds(30), [] { return gate.open; });
      c.Text(200, "released");
    });
    // Port 0 lets the system choose a free port. Listening before the thread starts makes the port
    // known here, and early connections queue until Serve accepts them.
    ASSERT_TRUE(e->Listen("127.0.0.1:0").ok());
    port_ = e->Port();
    server_ = std::thread([e] { EXPECT_TRUE(e->Serve().ok()); });
  }
  static void TearDownTestSuite() {
    {  // let any handler still held at the gate go
      std::lock_guard lock(gate.mu);
      gate.open = true;
      gate.cv.notify_all();
    }
    // Order matters: Shutdown makes Serve return, the join waits for that, and only then may the
    // engine go, since the thread uses it through a raw pointer.
    engine_->Shutdown();
    server_.join();
    engine_.reset();
  }

  static inline std::unique_ptr<Engine> engine_;
  static inline std::thread server_;
  static inline uint16_t port_ = 0;
};

// The path is compared after percent-decoding, so "/hel%6co" is "/hello", but case counts. A known
// path with another method gets the same 404 as an unknown one, and two trailing slashes are not
// redirected as one would be.
TEST_F(EngineTest, DispatchesByMethodAndExactPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string type, body;
    bool chain;  // the middlewares ran
  };
  const std::string nf = "404 page not found";
  const Case cases[] = {
      {"GET", "/hello", 200, "text/plain; charset=utf-8", "hello", true},
      {"GET", "/hel%6co", 200, "text/plain; charset=utf-8", "hello", true},
      {"GET", "/Hello", 404, "text/plain", nf, true},
      {"GET", "/hello//", 404, "text/plain", nf, true},
      {"POST", "/hello", 404, "text/plain", nf, true},
      {"PUT", "/echo", 404, "text/plain", nf, true},
      {"GET", "/", 404, "text/plain", nf, true},
      {"GET", "/nowhere?a=1", 404, "text/plain", nf, true},
      {"PEEK", "/hello", 200, "text/plain; charset=utf-8", "peeked", true},
      {"GET", "/teapot", 418, "", "", true},
      {"GET", "/typed", 200, "text/x-set-before", "[1,2]", true},
      {"GET", "/late", 201, "text/plain; charset=utf-8", "ab", true},
      {"GET", "/empty-text", 200, "text/plain; charset=utf-8", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpAnswer a = Roundtrip(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    // Checked besides the value, because an empty string alone would not tell a missing header
    // from an empty one.
    EXPECT_EQ(a.HasHeader("Content-Type"), !c.type.empty());
    EXPECT_EQ(a.body, c.body);
    // The length is sent even when there is no body: /teapot must carry "0".
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.Header("X-Chain"), c.chain ? "ran" : "");
    EXPECT_FALSE(a.HasHeader("X-Late"));
    EXPECT_TRUE(a.HasHeader("Date"));
  }
}

TEST_F(EngineTest, HeadHasNoRoutesAndNoBody) {
  HttpConn conn(port_);
  // Both requests leave in one write, so the GET's answer follows directly after the HEAD's on the
  // same connection.
  conn.Send(RawRequest("HEAD", "/hello") + RawRequest("GET", "/hello"));
  HttpAnswer head = conn.Read(true);
  EXPECT_EQ(head.status, 404);
  // The length describes the body that a GET would have had: "404 page not found" is 18 bytes.
  EXPECT_EQ(head.Header("Content-Length"), "18");
  HttpAnswer next = conn.Read();  // the body of the HEAD answer would show up here
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "hello");
}

// The redirect works in both directions, adding or removing one slash to reach a registered route,
// and keeps the query as it was sent. POST gets 307 so that the client repeats the method and
// body; after a 301 many clients switch to GET.
TEST_F(EngineTest, RedirectsATrailingSlashWithoutTheChain) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/hello/", 301, "/hello"}, {"GET", "/hello/?x=1&y=%20", 301, "/hello?x=1&y=%20"},
      {"POST", "/echo/", 307, "/echo"},  {"POST", "/echo/?a=1", 307, "/echo?a=1"},
      {"GET", "/a/b", 301, "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpAnswer a = Roundtrip(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Location"), c.location);
    EXPECT_FALSE(a.HasHeader("X-Chain"));
    if (c.method == "GET") {
      EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
      // The link is HTML, so the ampersand is escaped in it, while the Location header carries it
      // raw.
      EXPECT_EQ(a.body, "<a href=\"" +
                            std::string(c.location == "/hello?x=1&y=%20" ? "/hello?x=1&amp;y=%20"
                                                                         : c.location) +
                            "\">Moved Permanently</a>.\n");
    } else {
      EXPECT_FALSE(a.HasHeader("Content-Type"));
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(EngineTest, ReadsQueryFormAndHeaders) {
  // The first part is a decoy: its file name is "id" but its field name is "file". Of the two real
  // id fields the first one, 42, must win.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"id\"\r\n\r\nnot me\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n42\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n43\r\n--XyZ--\r\n";
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    // Only the keys listed here are compared; the other fields of the echo are ignored.
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"query decoded, first value, plus is space",
       "GET",
       "/echo?a=x+y%26z&a=second",
       {"X-TEST: Upper"},
       "",
       {{"a", "x y&z"}, {"query", "a=x+y%26z&a=second"}, {"header", "Upper"}}},
      {"malformed pair skipped", "GET", "/echo?a=%zz&a=ok", {}, "", {{"a", "ok"}}},
      {"no query", "GET", "/echo", {}, "", {{"a", "<none>"}, {"id", "<none>"}}},
      {"url-encoded form of a POST",
       "POST",
       "/echo",
       {"Content-Type: application/x-www-form-urlencoded"},
       "x=1&id=7+8",
       {{"id", "7 8"}}},
      {"url-encoded body of a GET is not a form",
       "GET",
       "/echo",
       {"Content-Type: application/x-www-form-urlencoded"},
       "id=7",
       {{"id", "<none>"}}},
      {"multipart form of a GET",
       "GET",
       "/echo",
       {"Content-Type: multipart/form-data; boundary=\"XyZ\""},
       multipart,
       {{"id", "42"}}},
      {"JSON body is no form",
       "POST",
       "/echo",
       {"Content-Type: application/json"},
       "{\"id\":1}",
       {{"id", "<none>"}, {"length", "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Roundtrip(port_, c.method, c.target, c.headers, c.body);
    ASSERT_EQ(a.status, 200);
    auto got = nlohmann::json::parse(a.body);
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << k;
  }
}

TEST_F(EngineTest, ServesRequestsOfOneConnectionInOrder) {
  HttpConn conn(port_);
  std::string body(3 << 20, 'b');  // well below the body limit
  // All four requests are sent before any answer is read. The server must find where the 3 MiB
  // body ends and keep the rest for the next requests; the 404 in between must not close the
  // connection.
  conn.Send(RawRequest("POST", "/echo", {}, body) + RawRequest("GET", "/hello") +
            RawRequest("GET", "/missing") + RawRequest("GET", "/hello", {"Connection: close"}));
  HttpAnswer first = conn.Read();
  EXPECT_EQ(nlohmann::json::parse(first.body)["length"], std::to_string(body.size()));
  EXPECT_EQ(conn.Read().body, "hello");
  EXPECT_EQ(conn.Read().status, 404);
  HttpAnswer last = conn.Read();
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(conn.PeerClosed());
}

// HTTP/1.0 closes after one answer by default, the opposite of HTTP/1.1. When asked to stay open,
// the server must confirm it in a header and answer with the client's version.
TEST_F(EngineTest, KeepsHttp10ConnectionsOnlyWhenAsked) {
  HttpConn plain(port_);
  plain.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.Read().body, "hello");
  EXPECT_TRUE(plain.PeerClosed());

  HttpConn kept(port_);
  kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpAnswer a = kept.Read();
  EXPECT_EQ(a.head.substr(0, 9), "HTTP/1.0 ");
  EXPECT_EQ(a.Header("Connection"), "keep-alive");
  kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.Read().body, "hello");
}

TEST_F(EngineTest, ServesConnectionsConcurrently) {
  HttpConn idle(port_);
  // Five of the ten announced bytes keep this request unfinished, so a server that handled one
  // connection at a time would never reach the second client.
  idle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");  // half a body
  EXPECT_EQ(Roundtrip(port_, "GET", "/hello").body, "hello");
  idle.Send("67890");
  EXPECT_EQ(nlohmann::json::parse(idle.Read().body)["length"], "10");
}

TEST_F(EngineTest, AnswersExpectContinue) {
  HttpConn conn(port_);
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The body is held back until the interim 100 arrives; the final answer comes as a second
  // response on the same connection.
  EXPECT_EQ(conn.Read().status, 100);
  conn.Send("abcd");
  HttpAnswer a = conn.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["length"], "4");
}

TEST_F(EngineTest, RefusesMalformedRequests) {
  // The first has no valid request line, the second a broken escape in its path. A broken escape
  // in the query is milder: only that pair is skipped.
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    HttpConn conn(port_);
    conn.Send(raw);
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "400 Bad Request");
    EXPECT_TRUE(conn.PeerClosed());
  }
}

TEST_F(EngineTest, RecoversFromAFailingHandler) {
  // Started before the request, so that the report written by the server thread in this same
  // process is caught.
  support::Capture err(2);  // standard error
  HttpConn conn(port_);
  conn.Send(RawRequest("GET", "/throw", {"Authorization: Bearer s3cret-token", "X-Trace: 7"}));
  HttpAnswer a = conn.Read();
  // Nothing had been written when the handler threw, so the status could still become 500, with
  // neither body nor type.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(a.HasHeader("Content-Type"));
  EXPECT_EQ(a.Header("X-Chain"), "ran");  // set before the failure, kept

  std::string report = err.Text();
  // The report opens with two newlines and the terminal code for red; the reset code looked for
  // below ends the colour.
  EXPECT_EQ(report.substr(0, 7), "\n\n\x1b[31m");
  EXPECT_THAT(report, HasSubstr("[Recovery]"));
  // The request is reported with its headers, but the Authorization value becomes "*" so that
  // credentials stay out of the log; X-Trace shows that other headers are kept.
  EXPECT_THAT(report, HasSubstr("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: *\r\nX-Trace: 7\r\n"));
  EXPECT_THAT(report, HasSubstr("boom: handler failed"));
  EXPECT_THAT(report, Not(HasSubstr("s3cret")));
  EXPECT_THAT(report, HasSubstr("\x1b[0m"));

  // The same connection and a new one are both served normally.
  conn.Send(RawRequest("GET", "/hello"));
  EXPECT_EQ(conn.Read().body, "hello");
  EXPECT_EQ(Roundtrip(port_, "GET", "/hello").body, "hello");
}

TEST_F(EngineTest, KeepsWhatWentOutBeforeAFailure) {
  support::Capture err(2);  // standard error
  HttpAnswer a = Roundtrip(port_, "GET", "/throw-after-write");
  // The handler had already written with status 201, so the failure can only be reported and not
  // turned into a 500.
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "part");
  EXPECT_THAT(err.Text(), HasSubstr("late failure"));
}

TEST_F(EngineTest, ABrokenConnectionIsReportedBrieflyAndGetsNoAnswer) {
  support::Capture err(2);  // standard error
  HttpConn conn(port_);
  conn.Send(RawRequest("GET", "/broken", {"Authorization: Basic abc"}));
  // The server closes without sending a response, since an answer to a broken connection would
  // reach nobody.
  EXPECT_TRUE(conn.PeerClosed());
  std::string report = err.Text();
  EXPECT_THAT(report, HasSubstr("Broken pipe"));
  EXPECT_THAT(report, HasSubstr("GET /broken HTTP/1.1\r\n"));
  EXPECT_THAT(report, HasSubstr("Authorization: *\r\n"));
  EXPECT_THAT(report, Not(HasSubstr("[Recovery]")));
  EXPECT_EQ(Roundtrip(port_, "GET", "/hello").body, "hello");
}

TEST_F(EngineTest, AClientLeavingMidAnswerLeavesTheServerServing) {
  for (int i = 0; i < 3; ++i) {
    HttpConn conn(port_);
    conn.Send(RawRequest("GET", "/big"));
    // Drops the connection without reading, so the server's write is likely to fail partway. Three
    // rounds, then a complete read, show that such failures leave nothing behind that harms later
    // answers.
    conn.Reset();
  }
  HttpConn conn(port_);
  conn.Send(RawRequest("GET", "/big"));
  EXPECT_EQ(conn.Read().body.size(), size_t{8} << 20);
  EXPECT_EQ(Roundtrip(port_, "GET", "/hello").body, "hello");
}

// With 8 hardware threads this blocks 4 * 8 + 4 = 36 handlers; if the count is unknown and given
// as 0, four still block. The pool has to grow, or /hello would wait behind them.
TEST_F(EngineTest, HandlersThatBlockDoNotStarveOtherConnections) {
  // More blocked handlers than the pool has threads at first.
  const int blocked = static_cast<int>(4 * std::thread::hardware_concurrency()) + 4;
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < blocked; ++i) {
    conns.push_back(std::make_unique<HttpConn>(port_));
    conns.back()->Send(RawRequest("GET", "/block"));
  }
  EXPECT_EQ(Roundtrip(port_, "GET", "/hello").body, "hello");
  {
    std::unique_lock lock(gate.mu);
    // The count must match exactly, so no other test may use /block before this one. The gate
    // stays open afterwards, and later calls would return at once.
    EXPECT_TRUE(
        gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.waiting == blocked; }));
    gate.open = true;
    gate.cv.notify_all();
  }
  for (auto& conn : conns) EXPECT_EQ(conn->Read().body, "released");
}

// Shutdown stops accepting, closes the connections that wait for a request, answers the request
// in progress, and ends Serve with every thread joined; the engine can then be destroyed.
TEST(EngineShutdownTest, FinishesTheRequestInProgressThenStops) {
  // The handler holds these by reference, so they must outlive the serving threads; the join below
  // ensures that.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto engine = std::make_unique<Engine>();
  engine->Use(Recovery());
  engine->GET("/hello", [](Context& c) { c.Text(200, "hello"); });
  engine->GET("/slow", [&](Context& c) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    c.Text(200, "finished");
  });
  ASSERT_TRUE(engine->Listen("127.0.0.1:0").ok());
  uint16_t port = engine->Port();
  // Starts as an error, so that an OK at the end can only have come from Serve returning.
  base::Status served = base::InternalError("still serving");
  std::thread server([&] { served = engine->Serve(); });

  HttpConn idle(port);  // kept alive after its first answer, waiting for the next request
  idle.Send(RawRequest("GET", "/hello"));
  EXPECT_EQ(idle.Read().body, "hello");
  HttpConn busy(port);
  busy.Send(RawRequest("GET", "/slow"));
  {
    std::unique_lock lock(mu);
    // Without this wait, Shutdown could come before the request had been read, and the connection
    // might be closed as an idle one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }

  // Must return while /slow is still held: the handler is released only further down, so a
  // Shutdown that waited for it would deadlock the test.
  engine->Shutdown();
  EXPECT_TRUE(idle.PeerClosed());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  HttpAnswer a = busy.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "finished");
  // The client did not ask for this; the server announces that it will take no further request
  // here.
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
  // The join also makes it safe to read served, which the other thread writes.
  server.join();
  EXPECT_TRUE(served.ok()) << served.message();
  engine.reset();
  EXPECT_THROW(Roundtrip(port, "GET", "/hello"), std::runtime_error);  // nobody listens
}

// The observer learns which route answered (by its number in Routes(), -1 for none), with the
// status and the time the chain took.
TEST(EngineObserveTest, TellsTheRouteTheStatusAndTheTime) {
  struct Seen {
    int route, status;
    std::chrono::nanoseconds took;
  };
  // Guards seen, which the observer fills outside the test's own thread.
  std::mutex mu;
  std::vector<Seen> seen;
  Engine engine;
  engine.Use(Recovery());
  engine.GET("/a", [](Context& c) { c.Text(200, "first"); });
  engine.POST("/a", [](Context& c) { c.Status(201); });
  engine.GET("/b", [](Context&) -> void { throw std::runtime_error("boom"); });
  engine.GET("/a", [](Context& c) {  // registered again: replaces the handler, keeps the number
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Text(200, "second");
  });
  // Four registrations give three routes, numbered in order of first appearance; the method is
  // part of the key, so GET and POST of /a differ.
  EXPECT_EQ(engine.Routes(), (std::vector<std::string>{"GET /a", "POST /a", "GET /b"}));
  engine.Observe([&](int route, int status, std::chrono::nanoseconds took) {
    std::lock_guard lock(mu);
    seen.push_back({route, status, took});
  });
  ASSERT_TRUE(engine.Listen("127.0.0.1:0").ok());
  std::thread server([&] { EXPECT_TRUE(engine.Serve().ok()); });

  support::Capture quiet(2);  // the failure report of /b
  EXPECT_EQ(Roundtrip(engine.Port(), "GET", "/a").body, "second");
  Roundtrip(engine.Port(), "POST", "/a");
  Roundtrip(engine.Port(), "GET", "/b");
  Roundtrip(engine.Port(), "GET", "/nowhere");
  Roundtrip(engine.Port(), "GET", "/a/");  // redirected
  Roundtrip(engine.Port(), "DELETE", "/a");
  // Serve returns only after its threads are joined, so after this join no observer call is
  // outstanding and the count of six is final.
  engine.Shutdown();
  server.join();
  quiet.Stop();

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 6u);
  // In the order the requests were made. A redirect, an unknown path and a known path with an
  // unregistered method all count as no route, and the exception shows up as the 500 that Recovery
  // made of it.
  const std::pair<int, int> want[] = {{0, 200},  {1, 201},  {2, 500},
                                      {-1, 404}, {-1, 301}, {-1, 404}};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(std::make_pair(seen[i].route, seen[i].status), want[i]) << i;
  }
  // The replaced handler sleeps 20 ms, so a shorter time would mean that the measurement leaves
  // the handler out.
  EXPECT_GE(seen[0].took, std::chrono::milliseconds(20));
  EXPECT_LT(seen[1].took, std::chrono::seconds(1));
}

TEST(EngineListenTest, ReportsAddressesThatCannotBeServed) {
  Engine first;
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  // Listen alone holds the port, without Serve, so a second engine asking for the same address
  // must fail.
  std::string busy = "127.0.0.1:" + std::to_string(first.Port());

  Engine second;
  base::Status err = second.Listen(busy);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp " + busy + ": bind: Address already in use");

  // Without a colon there is no port to split off, so this fails on the address itself and the
  // message names no bind step.
  err = second.Listen("8080");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp 8080: address 8080: missing port in address");
}

}  // namespace
}  // namespace web
