// The real platform's limits end to end ([push] refusals = "classified", client_msg_id): the
// real binary and database against the sandbox behaving as the platform does, on a quick
// instant schedule (every 5 seconds), counting the calls the sandbox sees:
//   - a platform that stands 16 sends in flight, 64 slots: narrowed, every recipient once;
//   - a recipient that does not follow the account: one call, then never again;
//   - a template the platform refuses: one call for the whole notice;
//   - a run killed mid-wave and started again: the repeats are dropped by the repeat guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"
#include "support/text.h"

namespace {

using support::Count;
using support::Sample;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSchedule = "*/5 * * * * *";

// The service with the platform's limits on, on the quick schedule; push: more of [push].
std::unique_ptr<support::Apiserver> Service(const support::FakePlatform& fake,
                                            const std::string& push) {
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.extraConf = "[push]\ninstant_schedule = \"" + std::string(kSchedule) +
                "\"\nrefusals = \"classified\"\nclient_msg_id = true\n" + push;
  return std::make_unique<support::Apiserver>(o);
}

std::string Post(support::Apiserver& api, const std::vector<std::string>& to) {
  const int64_t type = support::PostType(api.Port());
  auto a = support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, to));
  EXPECT_EQ(a.status, 200) << a.body;
  return a.Header("Notice-Id");
}

// Waits for activations of the schedule until done holds, at most n of them (and a few seconds
// for the last run to end).
template <class F>
bool WithinActivations(int n, F&& done) {
  auto deadline = support::NextActivation(kSchedule);
  for (int i = 1; i < n; ++i) deadline = support::NextActivation(kSchedule) + seconds(5 * i);
  return support::WaitUntil(deadline + 4s, done);
}

// 2,000 recipients at 64 slots against a platform that answers -1 while more than 16 sends are
// in flight: the run narrows, tries the throttled recipients again, and every recipient is
// accepted once within three activations, at few refused calls; the width shows in a line and
// in the metrics. The account client makes one call per send (no repeat of its own).
TEST(PlatformLimits, AThrottlingPlatformGetsEveryRecipientOnceAtFewRefusedCalls) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--busy-above=16"}});
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 40, .builtin = true});
  auto api = Service(fake, "concurrency = 64\n");
  Post(*api, support::Recipients("t-", 2000));

  ASSERT_TRUE(WithinActivations(3, [&] { return fake.DeliveredMessages().size() >= 2000; }))
      << fake.DeliveredMessages().size() << " delivered\n"
      << api->Process().Stderr().substr(0, 4000);
  std::this_thread::sleep_for(2s);  // nothing more comes

  auto delivered = fake.DeliveredPerRecipient();
  EXPECT_EQ(delivered.size(), 2000u);
  for (const auto& [to, n] : delivered) EXPECT_EQ(n, 1) << to;
  const size_t calls = fake.TemplateSends();
  const auto limits = nlohmann::json::parse(fake.Limits());
  EXPECT_EQ(limits["busy_answers"].get<size_t>(), calls - 2000);
  EXPECT_LE(calls - 2000, calls / 10) << calls << " calls";
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'"), "2000");

  const std::string err = api->Process().Stderr();
  EXPECT_GE(Count(err, "SendInstantMsg: the platform throttled "), 1u) << err.substr(0, 4000);
  EXPECT_THAT(err, HasSubstr("the run narrowed its sends in flight from 64 to "));
  const std::string metrics = support::Roundtrip(api->OpsPort(), "GET", "/metrics").body;
  EXPECT_GE(Sample(metrics, R"(notice_push_width_changes_total{job="instant",direction="down"})"),
            1);
  EXPECT_GE(Sample(metrics, R"(notice_push_width_changes_total{job="instant",direction="up"})"), 0);
  const double width = Sample(metrics, R"(notice_push_width{job="instant"})").value_or(0);
  EXPECT_GE(width, 1);
  EXPECT_LT(width, 64);
  EXPECT_EQ(Sample(metrics, R"(notice_push_sends_total{job="instant",result="ok"})"), 2000);
  EXPECT_EQ(Sample(metrics, R"(notice_push_sends_total{job="instant",result="throttled"})"),
            static_cast<double>(calls - 2000));
  EXPECT_EQ(Sample(metrics, R"(notice_deliveries_pending{job="instant"})"), 0);
}

// A notice to 5 recipients, one of whom does not follow the account: it is sent once and never
// again, though the notice is due again at each of five activations (its stamp moved back as
// two hours would); the ledger says rejected, the others are delivered at every cycle.
TEST(PlatformLimits, ARecipientWhoLeftIsSentOnceAndNeverAgain) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--refuse=o-left=43004"}});
  auto api = Service(fake, "");
  const std::string id = Post(*api, {"o-0", "o-1", "o-left", "o-3", "o-4"});

  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(WithinActivations(2, [&] {
      return fake.DeliveredMessages().size() >= 4u * static_cast<size_t>(cycle);
    })) << api->Process().Stderr();
    std::this_thread::sleep_for(1500ms);  // the run's last stamp is written
    // Due again with a new cycle: as if two hours had passed since its stamp.
    support::Exec("UPDATE message SET update_at = UTC_TIMESTAMP() - INTERVAL " +
                  std::to_string(3 * 3600 + cycle) + " SECOND");
  }
  ASSERT_TRUE(WithinActivations(2, [&] { return fake.DeliveredMessages().size() >= 24u; }));
  std::this_thread::sleep_for(2s);

  auto calls = fake.SendsPerRecipient();
  EXPECT_EQ(calls["o-left"], 1);
  auto delivered = fake.DeliveredPerRecipient();
  EXPECT_EQ(delivered.count("o-left"), 0u);
  for (const char* to : {"o-0", "o-1", "o-3", "o-4"}) EXPECT_GE(delivered[to], 6) << to;
  // Every cycle's row of the unfollower is rejected, with the platform's errcode.
  auto rows = nlohmann::json::parse(
      support::Roundtrip(api->Port(), "GET", "/notice/message/delivery?id=" + id).body)["data"];
  int rejected = 0;
  for (const auto& row : rows) {
    if (row["openid"] == "o-left") {
      EXPECT_EQ(row["state"], "rejected");
      EXPECT_EQ(row["errcode"], 43004);
      EXPECT_EQ(row["errmsg"], "require subscribe");
      ++rejected;
    } else {
      EXPECT_EQ(row["state"], "sent");
    }
  }
  EXPECT_GE(rejected, 6);
  const std::string metrics = support::Roundtrip(api->OpsPort(), "GET", "/metrics").body;
  EXPECT_EQ(Sample(metrics, R"(notice_push_sends_total{job="instant",result="rejected"})"), 1);
  EXPECT_EQ(Sample(metrics, R"(notice_deliveries_total{state="rejected"})"),
            static_cast<double>(rejected));
}

// A notice whose template the platform refuses, to 200 recipients at 16 slots: one refused
// call in all, the notice stopped with one line, its recipients rejected.
TEST(PlatformLimits, ANoticeWithARefusedTemplateCostsOneCall) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--refuse-template=TPL-1"}});
  auto api = Service(fake, "concurrency = 16\n");
  const std::string id = Post(*api, support::Recipients("n-", 200));

  ASSERT_TRUE(WithinActivations(2, [&] {
    return api->Process().Stderr().find("the platform refuses the notice itself") !=
           std::string::npos;
  })) << api->Process().Stderr();
  // Two activations more: nothing else goes out.
  std::this_thread::sleep_until(support::NextActivation(kSchedule) + 5s + 3s);

  EXPECT_EQ(fake.TemplateSends(), 1u);
  EXPECT_TRUE(fake.DeliveredMessages().empty());
  const std::string err = api->Process().Stderr();
  EXPECT_EQ(Count(err, "SendInstantMsg: notice " + id +
                           ": the platform refuses the notice itself (errcode 40037, invalid "
                           "template_id): it is not sent to its other recipients in this cycle "
                           "(rejected); the run goes on with the other notices\n"),
            1u)
      << err;
  auto states = support::States(api->Port(), id);
  EXPECT_EQ(states.size(), 200u);
  EXPECT_EQ(std::count(states.begin(), states.end(), "rejected"), 200);
}

// A run killed with SIGKILL in the middle of a wave of 8 sends, and the service started again:
// the next run (once the lease has run out) sends again the recipients whose answers were not
// recorded, with the same repeat guard, and the platform drops those repeats: each recipient's
// message is delivered exactly once.
TEST(PlatformLimits, AKilledRunsRepeatsAreDroppedByTheRepeatGuard) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--repeat-guard"}});
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 400, .builtin = true});
  auto api = Service(fake, "concurrency = 8\n");
  Post(*api, support::Recipients("k-", 40));

  // Two waves answered, the third under way.
  ASSERT_TRUE(WithinActivations(2, [&] { return fake.TemplateSends() >= 17; }))
      << api->Process().Stderr();
  std::this_thread::sleep_for(150ms);
  api->Process().Kill();
  const size_t atKill = fake.TemplateSends();
  EXPECT_LT(atKill, 40u);
  api = Service(fake, "concurrency = 8\n");  // on the same database

  // The lease of the killed run lasts 30 seconds from its last renewal.
  ASSERT_TRUE(support::WaitUntil(60s, [&] { return fake.DeliveredMessages().size() >= 40; }))
      << fake.DeliveredMessages().size() << " delivered\n"
      << api->Process().Stderr();
  std::this_thread::sleep_for(3s);

  auto delivered = fake.DeliveredPerRecipient();
  EXPECT_EQ(delivered.size(), 40u);
  for (const auto& [to, n] : delivered) EXPECT_EQ(n, 1) << to;
  // The sends in flight at the kill were made twice, and delivered once.
  EXPECT_GT(fake.TemplateSends(), 40u);
  EXPECT_LE(fake.TemplateSends(), 40u + 8u);
  for (const auto& d : fake.DeliveredMessages()) {
    EXPECT_THAT(d.clientMsgID, ::testing::MatchesRegex("n1-cz-p[0-9]+")) << d.touser;
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'"), "40");
}

}  // namespace
