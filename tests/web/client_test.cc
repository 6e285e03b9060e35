/*
 * Drives web::Client against a FakePlatform on loopback and checks both sides: what the caller
 * gets back and what the server recorded. The suite shares one server, reset before each test,
 * while each test has its own client and captured log. A typical test scripts answers for a path,
 * makes its calls, then compares the response, the requests seen and the log lines. The timing
 * tests build extra clients with short limits, and one of them replaces the fake with a raw
 * listening socket.
 */
#include "web/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "support/capture.h"
#include "support/fakes.h"

namespace {

using support::FakeAnswer;
using support::FakePlatform;

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakePlatform(); }
  static void TearDownTestSuite() { delete fake; }

  void SetUp() override { fake->Reset(); }

  base::StatusOr<web::Response> HttpGet(std::string_view url,
                                        const std::map<std::string, std::string>& params) {
    return client.HttpGet(url, params);
  }
  base::StatusOr<web::Response> HttpPost(std::string_view url, std::string_view contentType,
                                         std::string_view body) {
    return client.HttpPost(url, contentType, body);
  }

  static FakePlatform* fake;
  support::CapturedLog log;
  // Declared after log because members are built in order and the client takes log.Log() when it
  // is constructed.
  web::Client client{log.Log()};
};
FakePlatform* HttpClient::fake = nullptr;

TEST_F(HttpClient, GetEncodesTheQuery) {
  const std::string url = fake->URL() + "/img";
  // The map orders parameters by key, so "a=" goes out before "b" although it is listed second.
  // Names are escaped as well as values, a space becomes %20 rather than a plus, and an empty map
  // still leaves the question mark.
  struct Case {
    std::map<std::string, std::string> params;
    std::string target;
  } cases[] = {
      {{{"ticket", "a+b/c="}}, "/img?ticket=a%2Bb%2Fc%3D"},
      {{}, "/img?"},
      {{{"b", "x y&z"}, {"a=", "中"}}, "/img?a%3D=%E4%B8%AD&b=x%20y%26z"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's request, so that exactly one is expected below.
    fake->Reset();
    fake->Script("/img", {}, FakeAnswer{.status = 200, .body = "IMG", .contentType = "image/jpg"});
    auto r = HttpGet(url, c.params);
    ASSERT_TRUE(r.ok()) << c.target;
    EXPECT_EQ(r->Body, "IMG");
    auto got = fake->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, c.target);
  }
  // The stand-in's own image endpoint knows its tickets only when they arrive intact.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HttpClient, GetGivesNothingForFailures) {
  // The list is used up in order: the first call gets the 404, the second has its connection
  // dropped. Both a bad status and a transport failure must come back as an error.
  fake->Script("/img", {{.status = 404, .body = "no"}, {.drop = true}});
  EXPECT_FALSE(HttpGet(fake->URL() + "/img", {{"ticket", "t"}}).ok());
  EXPECT_FALSE(HttpGet(fake->URL() + "/img", {{"ticket", "t"}}).ok());
  // curl tries a dropped reused connection once more on a fresh one.
  EXPECT_GE(fake->Requests("/img").size(), 2u);
  EXPECT_TRUE(log.Lines().empty());  // HttpGet logs nothing
}

// Do, unlike HttpGet, treats a 502 as a response to hand over and not as an error; header names
// are looked up without regard to case.
TEST_F(HttpClient, ResponseCarriesStatusHeadersAndBody) {
  fake->Script("/x", {{.status = 502, .body = "bad", .contentType = "text/plain"}});
  auto r = client.Do({"GET", fake->URL() + "/x", {}, {}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->StatusCode, 502);
  EXPECT_EQ(r->Status, "502 Bad Gateway");
  EXPECT_EQ(r->HeaderValue("content-type"), "text/plain");
  EXPECT_EQ(r->HeaderValue("Content-Length"), "3");
  EXPECT_EQ(r->Body, "bad");
}

TEST_F(HttpClient, PostLogsAndGivesTheResponseOnlyFor200) {
  fake->Script("/bind", {{.status = 200, .body = "{}"}, {.status = 201, .body = "{}"}});
  auto ok = HttpPost(fake->URL() + "/bind", "application/json", R"({"openid":"o1"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->StatusCode, 200);
  EXPECT_TRUE(ok->Body.empty());  // released
  // A 201 is a success in HTTP terms, yet HttpPost accepts 200 alone and reports this as a
  // failure.
  EXPECT_FALSE(HttpPost(fake->URL() + "/bind", "application/json", "second").ok());

  auto got = fake->Requests("/bind");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"openid":"o1"})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // Each call writes two lines: the body before sending, then the outcome. The 201 is logged with
  // <nil> in the error's place because the transport itself succeeded.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "HttpPost====enter body======="
                             R"({"openid":"o1"})"
                             "\n",
                             "resp=====200\n",
                             "HttpPost====enter body=======second\n",
                             "post  err ====<nil>===201\n",
                         }));
}

TEST_F(HttpClient, PostToAnUnreachablePortLogsTheErrorAndZero) {
  // A port that was just free: bind, note it, close.
  int port;
  {
    // The inner scope destroys this second server, so nothing listens on its port when the call is
    // made.
    FakePlatform gone;
    port = gone.Port();
  }
  EXPECT_FALSE(HttpPost("http://127.0.0.1:" + std::to_string(port) + "/bind?k=secret",
                        "application/json", "{}")
                   .ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The URL in the message is cut before its question mark: "/bind?k=secret" appears as "/bind".
  EXPECT_TRUE(lines[1].starts_with("post  err ====POST http://127.0.0.1:" + std::to_string(port) +
                                   "/bind: "))
      << lines[1];
  // With no response there is no status to log, so zero stands in its place.
  EXPECT_TRUE(lines[1].ends_with("===0\n")) << lines[1];
  EXPECT_EQ(lines[1].find("secret"), std::string::npos);  // the query stays out of errors
}

TEST_F(HttpClient, ConnectionsAreReusedAcrossCallsAndThreads) {
  // The server sees the client's port as peerPort. The same port in successive requests means that
  // they travelled over the same connection.
  const std::string url = fake->URL() + "/cgi-bin/showqrcode";
  // Unknown tickets are refused; only the connections used matter here.
  for (int i = 0; i < 3; ++i) HttpGet(url, {{"ticket", "t"}}).IgnoreError();
  auto got = fake->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peerPort, got[1].peerPort);
  EXPECT_EQ(got[1].peerPort, got[2].peerPort);

  fake->Reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads making ten calls each on the one shared client give the 40 requests counted
    // below.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) client.Do({"GET", url + "?ticket=t", {}, {}}).IgnoreError();
    });
  }
  for (auto& t : threads) t.join();
  got = fake->Requests();
  ASSERT_EQ(got.size(), 40u);
  std::set<int> ports;
  for (const auto& r : got) ports.insert(r.peerPort);
  EXPECT_LE(ports.size(), 4u);  // at most one connection per thread at a time
}

TEST_F(HttpClient, FollowsUpToTenRedirects) {
  fake->Script("/old", {}, FakeAnswer{.status = 302, .headers = {{"Location", "/new"}}});
  fake->Script("/new", {}, FakeAnswer{.status = 200, .body = "here"});
  auto r = HttpGet(fake->URL() + "/old", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "here");

  fake->Script("/loop", {}, FakeAnswer{.status = 302, .headers = {{"Location", "/loop"}}});
  auto loop = client.Do({"GET", fake->URL() + "/loop", {}, {}});
  EXPECT_FALSE(loop.ok());
  EXPECT_EQ(fake->Requests("/loop").size(), 11u);  // the request and ten redirects
}

// A peer that accepts and never answers holds each call no longer than the overall limit;
// the handle goes back to the pool and serves the next call normally.
TEST_F(HttpClient, EveryCallEndsWithinItsOverallLimit) {
  using namespace std::chrono_literals;
  // The connect limit is far above the total, so only the overall limit can explain a call that
  // ends after about a second.
  web::Client limited(log.Log(), {.Connect = 10s, .Total = 1s});
  fake->Script("/hang", {}, FakeAnswer{.hang = true});
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = limited.Do({"POST", fake->URL() + "/hang?access_token=secret", {}, "payload"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().message().starts_with("POST " + fake->URL() + "/hang: "))
        << r.status().message();
    EXPECT_NE(r.status().message().find("timed out"), std::string::npos) << r.status().message();
    EXPECT_EQ(r.status().message().find("secret"), std::string::npos);
    // The lower bound shows that the call really waited and did not fail at once; the upper one
    // leaves slack for a slow machine.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
  }
  // Two calls made two requests, so a timed-out POST is not sent again.
  EXPECT_EQ(fake->Requests("/hang").size(), 2u);
  fake->Script("/ok", {}, FakeAnswer{.body = "fine"});
  auto r = limited.Do({"GET", fake->URL() + "/ok", {}, {}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Body, "fine");
}

// A server whose queue of connections is full never completes the handshake: the call ends at
// the connect limit.
TEST_F(HttpClient, ConnectingEndsWithinItsLimit) {
  using namespace std::chrono_literals;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so the system picks one at bind; getsockname then writes it back into
  // addr for the connects below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // never accepts
  std::vector<int> queued;              // fill its queue
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a blocking connect would hang the test itself once the queue is full.
    // The results are ignored: some of these connections are meant to stay unfinished.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  // Gives the handshakes time to settle, so that the queue is full before the client tries.
  std::this_thread::sleep_for(200ms);

  // The reverse of the test above: with a total of 30 seconds, an end before five can only come
  // from the connect limit.
  web::Client limited(log.Log(), {.Connect = 1s, .Total = 30s});
  auto start = std::chrono::steady_clock::now();
  auto r =
      limited.Do({"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
