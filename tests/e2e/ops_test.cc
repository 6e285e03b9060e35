// The operations endpoints of the real binary on their own address ([ops] listen): health,
// readiness (with the database stopped and started again) and the metrics, whose request and
// callback counts grow by exactly what the test sent. The main address answers their paths 404.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/text.h"
#include "support/wx_sample.h"

namespace {

using support::Sample;

using support::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs one server for the whole suite against a fake platform, and asks it on its operations
// address and on its main one. Its counters live as long as the process, so the counting test
// compares a scrape taken before its requests with one taken after them. Another test stops the
// database under the running server and has to bring it back. The last test stands outside the
// fixture, since it needs a process of its own that fails to start.
const std::string kText = "text/plain; charset=utf-8";

// The server and the fake platform are shared by the tests of the suite, while the tables are
// emptied before each of them. A test may therefore count on fresh ids, but not on counters that
// start at zero.
class OpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform comes first because the server's settings need its URL.
    fake_ = new support::FakePlatform();
    support::ApiserverOptions o;
    o.apiURL = fake_->URL();
    o.bindingURL = fake_->URL() + std::string(support::kBindingPath);
    // The sample's signature, timestamp and nonce, used in the signed callbacks below, fit only
    // the sample's token.
    o.token = support::wxsample::kToken;
    o.appID = support::wxsample::kAppID;
    o.ops = true;
    api_ = new support::Apiserver(o);
  }
  static void TearDownTestSuite() {
    // The server goes before the platform it was set up to call.
    delete api_;
    delete fake_;
  }
  void SetUp() override { support::ResetTables(); }

  static HttpAnswer Ops(const std::string& method, const std::string& target) {
    return support::Roundtrip(api_->OpsPort(), method, target);
  }
  static std::string Metrics() {
    // EXPECT and not ASSERT: gtest's fatal checks work only in functions that return void.
    HttpAnswer a = Ops("GET", "/metrics");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  // Static, because SetUpTestSuite runs before any test object exists; TearDownTestSuite deletes
  // both.
  static support::FakePlatform* fake_;
  static support::Apiserver* api_;
};
support::FakePlatform* OpsTest::fake_ = nullptr;
support::Apiserver* OpsTest::api_ = nullptr;

TEST_F(OpsTest, EndpointsAnswerOnTheirOwnAddressOnly) {
  HttpAnswer a = Ops("GET", "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kText);
  EXPECT_EQ(a.body, "ok");

  a = Ops("GET", "/readyz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kText);
  EXPECT_EQ(a.body, "ready");

  a = Ops("GET", "/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4");
  // (notice_http_requests_total has a series once a request was answered with its code.)
  for (const char* family : {
           "notice_http_request_duration_seconds histogram",
           "notice_push_sends_total counter",
           "notice_push_run_duration_seconds histogram",
           "notice_push_runs_skipped_total counter",
           "notice_token_renewals_total counter",
           "notice_db_pool_connections gauge",
           "notice_callbacks_total counter",
           "process_resident_memory_bytes gauge",
           "process_cpu_seconds_total counter",
           "process_start_time_seconds gauge",
       }) {
    // The line breaks on both sides make this a match of the whole line, so a longer name or
    // another type does not pass.
    EXPECT_THAT(a.body, HasSubstr("\n# TYPE " + std::string(family) + "\n")) << family;
  }
  // Every series of the jobs, the pool and the callbacks is there from the start.
  for (const char* series : {
           "notice_push_sends_total{job=\"instant\",result=\"ok\"}",
           "notice_push_sends_total{job=\"period\",result=\"failed\"}",
           "notice_push_runs_skipped_total{job=\"delay\",reason=\"running\"}",
           "notice_push_run_duration_seconds_count{job=\"instant\"}",
           "notice_db_pool_connections{state=\"open\"}",
           "notice_db_pool_connections{state=\"idle\"}",
           "notice_db_pool_connections{state=\"waiting\"}",
           "notice_callbacks_total{kind=\"text\",result=\"repeated\"}",
           "notice_callbacks_total{kind=\"unsigned\",result=\"rejected\"}",
           "notice_token_renewals_total",
       }) {
    // The line break before and the space after pin the full series name; its value is left open.
    EXPECT_THAT(a.body, HasSubstr("\n" + std::string(series) + " ")) << series;
  }
  // value_or(0) turns a missing series into a failed check.
  EXPECT_GT(Sample(a.body, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GE(Sample(a.body, "notice_db_pool_connections{state=\"open\"}").value_or(0), 1);

  // Nothing else on that address, and none of it on the main one.
  for (const char* target : {"/", "/notice/msgtype", "/metricsx"}) {
    // /metricsx shows that a path which merely begins like an endpoint is not taken for it.
    EXPECT_EQ(Ops("GET", target).status, 404) << target;
  }
  EXPECT_EQ(Ops("POST", "/healthz").status, 404);
  for (const char* target : {"/healthz", "/readyz", "/metrics"}) {
    a = support::Roundtrip(api_->Port(), "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");
    EXPECT_EQ(a.body, "404 page not found");
  }
  // The 404 answers of the main address just above make sure that this series exists by now. The
  // text asks for it directly after its TYPE line.
  EXPECT_THAT(Metrics(),
              HasSubstr("\n# TYPE notice_http_requests_total counter\n"
                        "notice_http_requests_total{route=\"unmatched\",code=\"404\"} "));
}

// The request and callback counts grow by exactly what was sent, by route and status; a path
// that matches no route counts under "unmatched", whatever it is.
TEST_F(OpsTest, RequestsAndCallbacksAreCountedExactly) {
  // Taken before the first request; whatever earlier tests left in the counters drops out in the
  // subtraction.
  std::string before = Metrics();
  auto post = [](const std::string& target, const std::string& body) {
    return support::Roundtrip(api_->Port(), "POST", target, {"Content-Type: application/json"},
                              body);
  };
  // Fatal, because the notices below name this type as 1 and would not be accepted without it.
  ASSERT_EQ(post("/notice/msgtype", R"({"remind_type_id":1,"template_id":"T"})").status, 200);
  for (int i = 0; i < 3; ++i) {
    HttpAnswer a = post("/notice/message", R"({"msg_type_id":1,"target":["o"],"keys":["first"],)"
                                           R"("content":[{"value":"v","color":""}]})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  EXPECT_EQ(post("/notice/message", "").status, 400);
  // Three different paths, one with a query and one percent-encoded, which must all end up in the
  // one unmatched series.
  for (const char* path : {"/nowhere", "/a/b/c?x=1", "/%E4%B8%AD"}) {
    EXPECT_EQ(support::Roundtrip(api_->Port(), "GET", path).status, 404);
  }
  using namespace support::wxsample;
  std::string signedQuery =
      "/wx?signature=" + kSignature + "&timestamp=" + kTimestamp + "&nonce=" + kNonce;
  std::string text =
      "<xml><ToUserName><![CDATA[gh]]></ToUserName><FromUserName><![CDATA[o1]]></FromUserName>"
      "<CreateTime>1</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[138]]>"
      "</Content><MsgId>99</MsgId></xml>";
  // The same MsgId twice: the first is handled, the second is recognised as a repeat. Both are
  // answered 200, so only the callback counters tell them apart.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post(signedQuery, text).status, 200);
  EXPECT_EQ(post("/wx?signature=0", text).status, 200);  // unsigned: not handled
  std::string after = Metrics();

  // A series missing from a scrape counts as 0. That is needed for the request counter, whose
  // series appear only with the first answer of their code.
  auto grew = [&](const std::string& series) {
    return Sample(after, series).value_or(0) - Sample(before, series).value_or(0);
  };
  EXPECT_EQ(grew(R"(notice_http_requests_total{route="POST /notice/message",code="200"})"), 3);
  EXPECT_EQ(grew(R"(notice_http_requests_total{route="POST /notice/message",code="400"})"), 1);
  EXPECT_EQ(grew(R"(notice_http_requests_total{route="POST /notice/msgtype",code="200"})"), 1);
  EXPECT_EQ(grew(R"(notice_http_requests_total{route="unmatched",code="404"})"), 3);
  // Two signed callbacks and the unsigned one: 2 + 1 = 3, since the refused one is answered 200 as
  // well.
  EXPECT_EQ(grew(R"(notice_http_requests_total{route="POST /wx",code="200"})"), 3);
  // The histogram is not split by code: 3 accepted notices and 1 refused make 4.
  EXPECT_EQ(grew(R"(notice_http_request_duration_seconds_count{route="POST /notice/message"})"), 4);
  EXPECT_EQ(grew(R"(notice_callbacks_total{kind="text",result="ok"})"), 1);
  EXPECT_EQ(grew(R"(notice_callbacks_total{kind="text",result="repeated"})"), 1);
  EXPECT_EQ(grew(R"(notice_callbacks_total{kind="unsigned",result="rejected"})"), 1);
  // The routes are the registered ones and "unmatched": the paths sent add no series.
  std::regex route(R"rx(route="([^"]*)")rx");
  // Goes through every route label in the scrape; group 1 is the name between the quotes. The
  // iterators refer to both after and route, so these must outlive the loop.
  for (std::sregex_iterator it(after.begin(), after.end(), route), end; it != end; ++it) {
    std::string r = (*it)[1];
    EXPECT_TRUE(r == "unmatched" || r == "GET /wx" || r == "POST /wx" || r == "GET /wx/code" ||
                r == "POST /notice/message" || r == "GET /notice/msgtype" ||
                r == "POST /notice/msgtype" || r == "GET /notice/message/delivery" ||
                r == "POST /notice/message/cancel")
        << r;
  }
}

TEST_F(OpsTest, ReadinessFollowsTheDatabase) {
  // Declared before the stop, so that the database comes back however this test ends.
  support::StartDatabaseOnExit restart;
  support::StopDatabase();
  auto start = std::chrono::steady_clock::now();
  HttpAnswer a = Ops("GET", "/readyz");
  // With the database gone the probe must still answer soon instead of hanging on the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Header("Content-Type"), kText);
  // Only the start is compared, as far as the error number. 2002 is a MySQL client error for a
  // connection that could not be made, so it arises on the calling side.
  EXPECT_THAT(a.body, StartsWith("database: Error 2002"));
  EXPECT_EQ(Ops("GET", "/healthz").status, 200);  // the process serves all the same
  EXPECT_EQ(Ops("GET", "/metrics").status, 200);

  support::StartDatabase();
  // Asked once, without waiting: the running server has to find the database again by itself, with
  // no restart.
  a = Ops("GET", "/readyz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ready");
}

// An operations address that cannot be bound (here the main one) stops start-up like listen.
TEST(OpsStartTest, AnAddressThatCannotBeBoundStopsTheStart) {
  std::string dir = ::testing::TempDir() + "/ops-listen";
  std::filesystem::create_directories(dir);
  std::string listen = "127.0.0.1:" + std::to_string(support::FreeLoopbackPort());
  // The same address is given as the main one and as the operations one, so the second bind in the
  // process must fail. The port was free beforehand, which leaves no other program to cause the
  // clash.
  std::ofstream(dir + "/conf.toml") << support::ApiserverConf(listen, {}, listen);
  support::ProcessResult r =
      support::RunProcess({support::ApiserverPath(), "-conf", dir + "/conf.toml"},
                          {.cwd = dir, .env = {}, .timeout = 20s});
  // The process has to end by itself; a server that kept running would be caught by the 20
  // seconds.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2);
  // The whole of stderr is compared, so the start must fail with this one line and nothing else.
  EXPECT_EQ(r.err, "listen tcp " + listen + ": bind: Address already in use\n");
}

}  // namespace
