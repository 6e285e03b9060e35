// The HTTP server's limits end to end, with the real binary on its default settings (no [http]
// table) against the test database: callers that send too much, or half a request and then
// nothing, cannot hold it, and a normal client is served throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/apiserver.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using support::HttpAnswer;
using support::HttpConn;
using support::RawRequest;
using support::Roundtrip;

constexpr char kTooLarge[] =
    "413 Payload Too Large: the request body is larger than 16777216 bytes";

// A notice whose one content value is n bytes long.
std::string Notice(size_t n) {
  return R"({"msg_type_id":1,"target":["openid-1"],"keys":["first"],"content":[{"value":")" +
         std::string(n, 'x') + R"(","color":""}]})";
}

TEST(HttpLimits, OutsideCallersCannotHoldTheServer) {
  support::ResetTables();
  support::Apiserver api;
  const uint16_t port = api.Port();
  ASSERT_EQ(Roundtrip(port, "POST", "/notice/msgtype", {},
                      R"({"type_name":"t","remind_type_id":1,"template_id":"T"})")
                .status,
            200);

  // 300 requests stopped halfway through their heads, held open by the client.
  std::vector<std::unique_ptr<HttpConn>> halves;
  for (int i = 0; i < 300; ++i) {
    halves.push_back(std::make_unique<HttpConn>(port));
    halves.back()->Send("POST /notice/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  const auto sent = steady_clock::now();

  // Meanwhile, bodies above the limit are refused at once and the process lives on.
  {
    HttpConn conn(port);
    conn.Send(
        "POST /notice/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 100000000000\r\n\r\n");
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, kTooLarge);
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    HttpConn conn(port);
    conn.Send(RawRequest("POST", "/notice/message", {}, Notice(20 << 20)));
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, kTooLarge);
  }
  // A large notice within the limit is stored whole.
  HttpAnswer stored = Roundtrip(port, "POST", "/notice/message", {}, Notice(10 << 20));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  EXPECT_EQ(support::Scalar("SELECT LENGTH(msg_content) > 10485760 FROM message WHERE id = 1"),
            "1");

  // A normal client is served throughout, until just before the half-sent heads' limit.
  int served = 0;
  while (steady_clock::now() - sent < 29s) {
    HttpAnswer a = Roundtrip(port, "GET", "/notice/msgtype?id=1");
    EXPECT_EQ(a.status, 200);
    if (a.status != 200) break;
    ++served;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(served, 50);
  int closedEarly = 0;
  for (auto& h : halves) closedEarly += h->WaitReadable(0);
  EXPECT_EQ(closedEarly, 0);

  // Thirty seconds after their first byte, every one of them is closed, with no answer.
  int closed = 0;
  for (auto& h : halves) closed += h->PeerClosed();
  EXPECT_EQ(closed, 300);
  EXPECT_LT(steady_clock::now() - sent, 35s);
  EXPECT_EQ(Roundtrip(port, "GET", "/notice/msgtype?id=1").status, 200);
  EXPECT_TRUE(api.Process().Running());
}

}  // namespace
