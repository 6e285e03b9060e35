// The day's quota across instances on the database: the pause at 45009, the skips, one probe
// at a time, the lift when the platform shows quota again or the quota day ends, and what the
// console reads. Two watches on the database stand for two instances.
#include "notice/push/quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"
#include "support/clock.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::push {
namespace {

using namespace std::chrono_literals;
using Verdict = QuotaWatch::Verdict;

// The platform's quota/get, answering with what the test sets, counting the calls.
class FakeQuota : public wx::QuotaSource {
 public:
  base::StatusOr<wx::Quota> TemplateQuota() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!reading_) return base::UnavailableError("quota/get: no answer");
    return *reading_;
  }
  void Set(std::optional<wx::Quota> q) {
    std::lock_guard lock(mu_);
    reading_ = q;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<wx::Quota> reading_;
  int calls_ = 0;
};

class QuotaTest : public support::ServiceTest {
 protected:
  void SetUp() override {
    support::ServiceTest::SetUp();
    config.QuotaProbe = 1;
    platform.Set(wx::Quota{500, 20, 480});
  }
  std::unique_ptr<QuotaWatch> Watch(QuotaGauges gauges = {}) {
    return std::make_unique<QuotaWatch>(*service->db, platform, "wx0123456789abcdef", config,
                                        gauges);
  }

  config::PushConfig config;
  FakeQuota platform;
};

TEST_F(QuotaTest, TheFirstActivationReadsTheQuotaForTheMetricsAndTheConsole) {
  base::metrics::Registry metrics;
  QuotaGauges gauges{&metrics.AddGauge("remaining", ""), &metrics.AddGauge("limit", "")};
  auto watch = Watch(gauges);
  auto v = watch->Before();
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->kind, Verdict::kSend);
  EXPECT_EQ(platform.Calls(), 1);
  EXPECT_EQ(gauges.remaining->Value(), 480);
  EXPECT_EQ(gauges.dailyLimit->Value(), 500);
  ASSERT_TRUE(watch->Before().ok());
  EXPECT_EQ(platform.Calls(), 1);  // once; then while sending, every quota_probe seconds
  watch->WhileSending();
  EXPECT_EQ(platform.Calls(), 1);
  std::this_thread::sleep_for(1100ms);
  platform.Set(wx::Quota{500, 30, 470});
  watch->WhileSending();
  watch->WhileSending();
  EXPECT_EQ(platform.Calls(), 2);
  EXPECT_EQ(gauges.remaining->Value(), 470);

  auto state = Watch()->Read();  // as another instance's console reads it
  ASSERT_TRUE(state.ok()) << state.status().message();
  ASSERT_TRUE(state->reading);
  EXPECT_EQ(state->reading->Used, 30);
  EXPECT_EQ(state->reading->Remain, 470);
  EXPECT_LT(std::chrono::system_clock::now() - state->readAt, 5s);
  EXPECT_FALSE(state->pause);
}

// A 45009 on one instance pauses both; while the platform shows no quota they stay paused,
// probing once a quota_probe between them; once it shows quota, the prober lifts the pause.
TEST_F(QuotaTest, A45009PausesEveryInstanceUntilAProbeShowsQuotaAgain) {
  auto one = Watch(), two = Watch();
  ASSERT_TRUE(one->Before().ok());
  ASSERT_TRUE(two->Before().ok());
  const int readAtStart = platform.Calls();
  platform.Set(wx::Quota{500, 500, 0});
  const auto now = std::chrono::system_clock::now();
  const auto until = one->Exhausted(now);
  EXPECT_EQ(until, QuotaWatch::DayEnd(now, 0));
  for (QuotaWatch* w : {one.get(), two.get()}) {
    auto v = w->Before();
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->kind, Verdict::kPaused);
    EXPECT_LT(std::chrono::abs(v->pause.since - now), 2s);
    EXPECT_LT(std::chrono::abs(v->pause.until - until), 2s);
  }
  EXPECT_EQ(platform.Calls(), readAtStart);  // no probe before quota_probe has passed
  auto state = two->Read();
  ASSERT_TRUE(state.ok() && state->pause);

  // Probes due: the two instances at the same activation, one of them reads.
  std::this_thread::sleep_for(1100ms);
  std::vector<Verdict::Kind> kinds(2);
  std::thread a([&] { kinds[0] = one->Before()->kind; });
  std::thread b([&] { kinds[1] = two->Before()->kind; });
  a.join();
  b.join();
  EXPECT_EQ(kinds, std::vector<Verdict::Kind>(2, Verdict::kPaused));
  EXPECT_EQ(platform.Calls(), readAtStart + 1);

  // The quota is back (reset by the operator): the next probe lifts the pause.
  platform.Set(wx::Quota{500, 0, 500});
  std::this_thread::sleep_for(1100ms);
  auto v = two->Before();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind, Verdict::kResumed);
  ASSERT_TRUE(v->reading);
  EXPECT_EQ(v->reading->Remain, 500);
  EXPECT_EQ(one->Before()->kind, Verdict::kSend);
  EXPECT_FALSE(one->Read()->pause);
}

// The end of the quota day lifts the pause without a reading; a probe that cannot read keeps it.
TEST_F(QuotaTest, TheEndOfTheQuotaDayLiftsThePause) {
  auto watch = Watch();
  ASSERT_TRUE(watch->Before().ok());
  watch->Exhausted(std::chrono::system_clock::now());
  platform.Set(std::nullopt);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(watch->Before()->kind, Verdict::kPaused);
  support::Exec("UPDATE platform_quota SET resumes_at = UTC_TIMESTAMP(6)");
  auto v = watch->Before();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind, Verdict::kResumed);
  EXPECT_FALSE(v->reading);
  EXPECT_EQ(watch->Before()->kind, Verdict::kSend);
}

TEST(QuotaDay, EndsAtTheNextDayStartInLocalTime) {
  support::ScopedTZ zone("CST-8");
  using support::LocalTime;
  const struct {
    std::chrono::system_clock::time_point at;
    int64_t starts;
    std::chrono::system_clock::time_point end;
  } cases[] = {
      {LocalTime(2026, 12, 16, 23, 59, 59), 0, LocalTime(2026, 12, 17, 0, 0, 0)},
      {LocalTime(2026, 12, 17, 0, 0, 0), 0, LocalTime(2026, 12, 18, 0, 0, 0)},
      {LocalTime(2026, 12, 16, 8, 29, 0), 510, LocalTime(2026, 12, 16, 8, 30, 0)},
      {LocalTime(2026, 12, 16, 8, 30, 0), 510, LocalTime(2026, 12, 17, 8, 30, 0)},
      {LocalTime(2026, 12, 31, 12, 0, 0), 0, LocalTime(2027, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaWatch::DayEnd(c.at, c.starts), c.end);
}

}  // namespace
}  // namespace notice::push
