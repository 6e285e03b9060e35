// Counters, gauges and histograms, and their text in the Prometheus exposition format 0.0.4.
//
//   base::metrics::Registry registry;
//   Counter& sent = registry.AddCounter("sends_total", "Sends.", {{"result", "ok"}});
//   sent.Inc();                       // an atomic add: cheap on any thread
//   std::string text = registry.Text();
//
// A metric is one family (a name, a help text, a type) and one child per label set. Children
// are registered with their label values, usually at start-up, and updated with atomics; the
// text is produced when it is asked for. Registering the same name and labels again gives the
// same child, so a bounded set of labels known only later (an HTTP status) can be registered on
// first use. The registry owns every child: references stay valid as long as it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::metrics {

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counts observations into buckets by upper bound (each bucket counts the observations up to
// its bound and above the previous one; the text writes them cumulatively, as the format
// wants), and keeps their sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  const std::vector<double>& Bounds() const { return bounds_; }
  // The observations per bucket (one more than Bounds(): the last is above every bound).
  std::vector<uint64_t> Counts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;  // ascending
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for request durations, from half a millisecond to ten seconds.
std::vector<double> RequestSeconds();

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The child of the family name with these labels, created on first use. A name registered
  // before with another type, or a histogram with other bounds, is a programming error and
  // throws std::logic_error. Safe from any thread.
  Counter& AddCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                          const Labels& labels = {});
  // Values read from elsewhere each time the text is produced (a counter or a gauge). read is
  // called under the registry's lock: it must not register metrics, and what it reads must
  // stay valid while the registry's text can be asked for.
  void AddCounterFunc(std::string_view name, std::string_view help, std::function<double()> read);
  void AddGaugeFunc(std::string_view name, std::string_view help, std::function<double()> read);

  // Every family in the order of registration, each child in the order of its labels' text.
  std::string Text() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Child {
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name, help;
    Type type;
    std::map<std::string, Child> children;  // by the labels' text: {a="x",b="y"}
  };

  Child& child(std::string_view name, std::string_view help, Type type, const Labels& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The text of a sample value: integers without a fraction, +Inf, -Inf and NaN as the format
// spells them, other numbers in their shortest form.
std::string FormatValue(double v);

}  // namespace base::metrics
