// Cancelling notices end to end: the real binary, the real database and the platform stand-in,
// with the instant job on the quick schedule (every 20 seconds). A notice's id comes back in
// the Notice-Id header of its POST, and the delivery and cancel routes take it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

size_t SendsTo(const support::FakePlatform& fake, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : fake.Requests(support::kTemplateSendPath)) {
    n += nlohmann::json::parse(r.body).value("touser", "").starts_with(prefix) ? 1 : 0;
  }
  return n;
}

TEST(Cancel, BeforeTheActivationAndDuringASlowRun) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 300, .builtin = true});
  if (support::NextQuickActivation() - system_clock::now() < 10s) {
    std::this_thread::sleep_until(support::NextQuickActivation());
  }
  const auto first = support::NextQuickActivation();
  support::NoticeService service(fake);

  // Cancelled before any run: every recipient spared, nothing sent. The id of the query wins,
  // and the form's or the JSON body's serves without one.
  const std::string early = service.Notice(support::Recipients("early-", 3));
  ASSERT_EQ(early, "1");
  auto a = service.Post("/notice/message/cancel?id=" + early, "", {"Origin: http://example.test"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1,"cancelled":3}})");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  a = service.Post("/notice/message/cancel", R"({"id":1})");
  EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1,"cancelled":0}})");
  a = service.Post("/notice/message/cancel", "id=1",
                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1,"cancelled":0}})");
  for (const char* bad : {"", "?id=abc", "?id=0", "?id=-3"}) {
    a = service.Post(std::string("/notice/message/cancel") + bad, "");
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, R"({"success":false,"code":400,"message":"id: the notice's id, a positive )"
                      R"(integer","data":null})")
        << bad;
  }
  a = service.Post("/notice/message/cancel?id=77", "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            R"({"success":false,"code":400,"message":"id: no notice has the id 77","data":null})");

  // Cancelled while a run sends it, one send at a time of 300 ms each.
  const std::string slow = service.Notice(support::Recipients("slow-", 20));
  ASSERT_EQ(slow, "2");
  ASSERT_GT(first - system_clock::now(), 1s) << "setting up took too long";
  ASSERT_TRUE(support::WaitUntil(first + 10s, [&] { return SendsTo(fake, "slow-") >= 3; }));
  a = service.Post("/notice/message/cancel?id=" + slow, "");
  ASSERT_EQ(a.status, 200) << a.body;
  const size_t atCancel = SendsTo(fake, "slow-");
  const int64_t spared = nlohmann::json::parse(a.body)["data"]["cancelled"];
  // Past the next activation: at most the send in flight went out after the cancel.
  std::this_thread::sleep_until(first + 20s + 3s);
  const size_t sent = SendsTo(fake, "slow-");
  EXPECT_LE(sent, atCancel + 1);
  EXPECT_EQ(SendsTo(fake, "early-"), 0u);
  std::vector<std::string> states = service.States(slow);
  ASSERT_EQ(states.size(), 20u);
  EXPECT_EQ(std::count(states.begin(), states.end(), "sent"), static_cast<long>(sent));
  EXPECT_EQ(std::count(states.begin(), states.end(), "cancelled"), static_cast<long>(20 - sent));
  // K counts exactly the recipients that do not get the notice: the cancel waited for the send
  // in flight to be answered and recorded.
  EXPECT_EQ(spared, static_cast<int64_t>(20 - sent));
  EXPECT_THAT(service.States(early), ::testing::IsEmpty());
}

// A cancel through another instance than the one sending, four sends in flight: the sending
// instance learns of it within a quarter of a second, and the count is exact all the same.
TEST(Cancel, ThroughAnotherInstanceWhileFourSendsAreInFlight) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 300, .builtin = true});
  if (support::NextQuickActivation() - system_clock::now() < 10s) {
    std::this_thread::sleep_until(support::NextQuickActivation());
  }
  const auto first = support::NextQuickActivation();
  support::NoticeService sending(fake, "concurrency = 4\n");
  // Another instance on the same database, whose instant job does not run today.
  support::ApiserverOptions other;
  other.apiURL = fake.URL();
  other.extraConf = "[push]\ninstant_schedule = \"0 0 0 1 1 *\"\n";
  support::Apiserver cancelling(other);

  const std::string id = sending.Notice(support::Recipients("c-", 60));
  ASSERT_GT(first - system_clock::now(), 1s) << "setting up took too long";
  ASSERT_TRUE(support::WaitUntil(first + 10s, [&] { return SendsTo(fake, "c-") >= 10; }));
  auto a = support::PostJSON(cancelling.Port(), "/notice/message/cancel", R"({"id":)" + id + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t spared = nlohmann::json::parse(a.body)["data"]["cancelled"];
  std::this_thread::sleep_until(first + 20s + 3s);
  const size_t sent = SendsTo(fake, "c-");
  // Sent: those before the cancel, those in flight when it came, and at most a quarter of a
  // second's more on the instance that did not get it.
  EXPECT_LT(sent, 60u);
  EXPECT_EQ(spared, static_cast<int64_t>(60 - sent));
  std::vector<std::string> states = sending.States(id);
  ASSERT_EQ(states.size(), 60u);
  EXPECT_EQ(std::count(states.begin(), states.end(), "sent"), static_cast<long>(sent));
  EXPECT_EQ(std::count(states.begin(), states.end(), "cancelled"), static_cast<long>(60 - sent));
}

}  // namespace
