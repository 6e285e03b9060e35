/*
 * Keeps metrics by name and label text and renders them in the Prometheus text format. An Add call
 * takes the registry's lock, finds or creates the family and the child, and returns a reference
 * whose later updates are atomic and need no lock. Text holds the same lock while it walks the
 * families and reads current values, either from a child's own metric or from its read function.
 * The label text is both the map key and the output, so the same labels in another order make a
 * separate child.
 */
#include "base/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace base::metrics {
namespace {

// A label value with backslash, double quote and line break escaped.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// {a="x",b="y"}, or empty text without labels.
std::string labelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // A size above 1 means a label already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += name;
    out += "=\"";
    appendLabelValue(out, value);
    out += '"';
  }
  out += '}';
  return out;
}

// The labels' text with one more label inside the braces.
std::string withLabel(std::string_view labels, std::string_view name, std::string_view value) {
  std::string extra = std::string(name) + "=\"";
  appendLabelValue(extra, value);
  extra += '"';
  if (labels.empty()) return "{" + extra + "}";
  // Drops the closing brace to make room for the new label: {a="x"} with le and 0.5 becomes
  // {a="x",le="0.5"}.
  std::string out(labels.substr(0, labels.size() - 1));
  out += ',';
  out += extra;
  out += '}';
  return out;
}

// Unlike in label values, double quotes stay as they are: help text is not quoted in the format.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void sample(std::string& out, std::string_view name, std::string_view labels, double v) {
  out += name;
  out += labels;
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits; plain decimals where they read well (0.0005 rather than
  // 5e-04), the exponent form for the very small and the very large.
  double magnitude = std::fabs(v);
  // 0.0005 and 1500000 take the fixed form, while 0.00001 and 1e21 fall outside the range and take
  // the general one.
  auto form = v == 0 || (magnitude >= 1e-4 && magnitude < 1e21) ? std::chars_format::fixed
                                                                : std::chars_format::general;
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, form);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// The size of counts_ is read from bounds_, which works because bounds_ is declared first and so
// is already filled. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound belongs to that bound's bucket. With bounds 0.5 and 1, an observation
// of 0.5 goes to slot 0, 0.7 to slot 1 and 3 to slot 2.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The bucket and the sum are separate atomics, so a concurrent Text may show one updated without
  // the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Counts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::vector<double> RequestSeconds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// The caller holds mu_. For a name already present the first help text stays and the new one is
// ignored. A new label text gets an empty Child, which the caller fills; map nodes do not move, so
// the reference survives later insertions.
Registry::Child& Registry::child(std::string_view name, std::string_view help, Type type,
                                 const Labels& labels) {
  auto it = std::find_if(families_.begin(), families_.end(),
                         [&](const auto& f) { return f->name == name; });
  if (it == families_.end()) {
    families_.push_back(
        std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
    // push_back may reallocate the vector and invalidate the old iterator, so it is taken again.
    it = families_.end() - 1;
  } else if ((*it)->type != type) {
    throw std::logic_error("metrics: " + std::string(name) + " registered with another type");
  }
  return (*it)->children[labelText(labels)];
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Child& c = child(name, help, Type::kCounter, labels);
  // Text prefers read over the counter, so increments of a counter handed out here would not show.
  if (c.read) throw std::logic_error("metrics: " + std::string(name) + " is read from elsewhere");
  if (!c.counter) c.counter = std::make_unique<Counter>();
  return *c.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Child& c = child(name, help, Type::kGauge, labels);
  if (c.read) throw std::logic_error("metrics: " + std::string(name) + " is read from elsewhere");
  if (!c.gauge) c.gauge = std::make_unique<Gauge>();
  return *c.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds, const Labels& labels) {
  // Histogram sorts its bounds too, so the comparison below ignores the order given: {1, 0.5}
  // matches an existing {0.5, 1}.
  std::sort(bounds.begin(), bounds.end());
  std::lock_guard lock(mu_);
  Child& c = child(name, help, Type::kHistogram, labels);
  if (!c.histogram) {
    c.histogram = std::make_unique<Histogram>(std::move(bounds));
  } else if (c.histogram->Bounds() != bounds) {
    throw std::logic_error("metrics: " + std::string(name) + " registered with other buckets");
  }
  return *c.histogram;
}

void Registry::AddCounterFunc(std::string_view name, std::string_view help,
                              std::function<double()> read) {
  std::lock_guard lock(mu_);
  // Registering the same name again replaces the earlier function.
  child(name, help, Type::kCounter, {}).read = std::move(read);
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help,
                            std::function<double()> read) {
  std::lock_guard lock(mu_);
  child(name, help, Type::kGauge, {}).read = std::move(read);
}

std::string Registry::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    appendHelp(out, f->help);
    out += "\n# TYPE ";
    out += f->name;
    switch (f->type) {
      case Type::kCounter:
        out += " counter\n";
        break;
      case Type::kGauge:
        out += " gauge\n";
        break;
      case Type::kHistogram:
        out += " histogram\n";
        break;
    }
    for (const auto& [labels, c] : f->children) {
      // A read function comes first; otherwise the one metric that was created for this child is
      // written.
      if (c.read) {
        sample(out, f->name, labels, c.read());
      } else if (c.counter) {
        sample(out, f->name, labels, static_cast<double>(c.counter->Value()));
      } else if (c.gauge) {
        sample(out, f->name, labels, c.gauge->Value());
      } else if (c.histogram) {
        // Cumulative buckets; the count is the last of them, so the two always agree.
        const auto& bounds = c.histogram->Bounds();
        std::vector<uint64_t> counts = c.histogram->Counts();
        std::string bucket = f->name + "_bucket";
        uint64_t total = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
          // Counts of 2, 3 and 1 for bounds 0.5 and 1 are written as 2, 5 and 6, the last under
          // +Inf, and 6 is also the _count value.
          total += counts[i];
          std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
          sample(out, bucket, withLabel(labels, "le", le), static_cast<double>(total));
        }
        sample(out, f->name + "_sum", labels, c.histogram->Sum());
        sample(out, f->name + "_count", labels, static_cast<double>(total));
      }
    }
  }
  return out;
}

}  // namespace base::metrics
