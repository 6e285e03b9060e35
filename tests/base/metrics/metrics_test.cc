// The metrics registry and its text in the Prometheus exposition format 0.0.4.
#include "base/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/metrics/process.h"

namespace base::metrics {
namespace {

using ::testing::HasSubstr;

// Registers counters, gauges and histograms in a local Registry, updates them through the
// references the Add calls return, and compares the text from Text(), whole or by fragment. An Add
// call doubles as a lookup: the same name and labels give back the existing child, so a test can
// fetch a counter again to read it. The last tests check how FormatValue spells numbers and parse
// the process figures back out of the text.
TEST(Registry, TextOfEachType) {
  Registry r;
  r.AddCounter("jobs_total", "Jobs done.\nBy result, with a \\ in it.", {{"result", "ok"}}).Inc(3);
  // Never incremented, yet it must appear with 0. It also comes before "ok" though added later:
  // children are ordered by label, while the metric names keep their order of registration.
  r.AddCounter("jobs_total", "ignored: the first help stays", {{"result", "failed"}});
  r.AddGauge("pool", "Connections.", {{"state", "idle"}}).Set(2.5);
  // Bounds may come unsorted; the text lists them ascending. Buckets are cumulative and include
  // their bound: 0.1 and 0.5 give 2 at le 0.5, 0.7 makes 3 at le 1, and 3.0 counts only in +Inf,
  // making 4.
  Histogram& h = r.AddHistogram("took_seconds", "Durations.", {1, 0.5}, {{"route", "GET /x"}});
  for (double v : {0.1, 0.5, 0.7, 3.0}) h.Observe(v);
  r.AddGauge("plain", "No labels.").Set(-1);
  r.AddCounter("odd", "Escaped label values.", {{"v", "a\"b\\c\nd"}}).Inc();

  EXPECT_EQ(r.Text(),
            "# HELP jobs_total Jobs done.\\nBy result, with a \\\\ in it.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{result=\"failed\"} 0\n"
            "jobs_total{result=\"ok\"} 3\n"
            "# HELP pool Connections.\n"
            "# TYPE pool gauge\n"
            "pool{state=\"idle\"} 2.5\n"
            "# HELP took_seconds Durations.\n"
            "# TYPE took_seconds histogram\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"0.5\"} 2\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"1\"} 3\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"+Inf\"} 4\n"
            "took_seconds_sum{route=\"GET /x\"} 4.3\n"
            "took_seconds_count{route=\"GET /x\"} 4\n"
            "# HELP plain No labels.\n"
            "# TYPE plain gauge\n"
            "plain -1\n"
            "# HELP odd Escaped label values.\n"
            "# TYPE odd counter\n"
            "odd{v=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Registry, SameNameAndLabelsGiveTheSameChild) {
  Registry r;
  Counter& a = r.AddCounter("c", "", {{"k", "1"}});
  EXPECT_EQ(&a, &r.AddCounter("c", "", {{"k", "1"}}));
  EXPECT_NE(&a, &r.AddCounter("c", "", {{"k", "2"}}));
  Histogram& h = r.AddHistogram("h", "", {1, 2});
  // The same bounds in another order are the same histogram; a differing bound, as {1, 3} below,
  // throws.
  EXPECT_EQ(&h, &r.AddHistogram("h", "", {2, 1}));
  EXPECT_THROW(r.AddGauge("c", "", {{"k", "1"}}), std::logic_error);
  EXPECT_THROW(r.AddHistogram("h", "", {1, 3}), std::logic_error);
}

TEST(Registry, FuncsAreReadWhenTheTextIsMade) {
  Registry r;
  double v = 1;
  // The callback holds v by reference, so v must be alive at each Text() call. The later v = 4
  // shows as 4 here and as 40 in the counter.
  r.AddGaugeFunc("g", "G.", [&v] { return v; });
  r.AddCounterFunc("c_total", "C.", [&v] { return v * 10; });
  v = 4;
  EXPECT_THAT(r.Text(), HasSubstr("\ng 4\n"));
  EXPECT_THAT(r.Text(), HasSubstr("# TYPE c_total counter\nc_total 40\n"));
}

// Counts from many threads at once, and children registered while others count, lose
// nothing.
TEST(Registry, ConcurrentUpdatesAreExact) {
  Registry r;
  Counter& shared = r.AddCounter("shared_total", "");
  Histogram& h = r.AddHistogram("h", "", RequestSeconds());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        shared.Inc();
        h.Observe(0.001);
        // Looks the child up on every pass, so threads race to create the same three labels, 200
        // to 202, while others count.
        r.AddCounter("late_total", "", {{"code", std::to_string(200 + i % 3)}}).Inc();
      }
      (void)t;
    });
  }
  for (auto& t : threads) t.join();
  std::string text = r.Text();
  EXPECT_THAT(text, HasSubstr("\nshared_total 80000\n"));
  EXPECT_THAT(text, HasSubstr("\nh_count 80000\n"));
  // 0.001 equals a bucket's bound, so every observation belongs in that bucket.
  EXPECT_THAT(text, HasSubstr("\nh_bucket{le=\"0.001\"} 80000\n"));
  uint64_t late = 0;
  for (const char* code : {"200", "201", "202"}) {
    // Had a race made two children for one code, the increments on the lost one would be missing
    // from this sum.
    late += r.AddCounter("late_total", "", {{"code", code}}).Value();
  }
  EXPECT_EQ(late, 80000u);
}

TEST(FormatValue, AsTheFormatSpellsThem) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {-1.25, "-1.25"},
      {123456789012, "123456789012"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(ProcessMetrics, ReadFromTheKernel) {
  Registry r;
  AddProcessMetrics(r);
  // Kept in a named string because the matches in m point into it.
  std::string text = r.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nprocess_resident_memory_bytes (\S+)\n)")))
      << text;
  EXPECT_GT(std::stod(m[1]), 1e6);  // this test program holds more than a megabyte
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nprocess_cpu_seconds_total (\S+)\n)")));
  // Zero is allowed, as a process this young may have used too little CPU time to show.
  EXPECT_GE(std::stod(m[1]), 0);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nprocess_start_time_seconds (\S+)\n)")));
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::stod(m[1]), now + 1);
  EXPECT_GT(std::stod(m[1]), now - 600);  // the test started moments ago
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
}

}  // namespace
}  // namespace base::metrics
