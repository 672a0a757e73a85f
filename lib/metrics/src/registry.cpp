/*
 * Registers metrics under unique names and renders them as text. Each registration goes through
 * Add, which checks the names and appends an entry under the mutex; the caller then puts its
 * counter, histogram, family or gauge function into that entry. Render walks the entries in order
 * and chooses the output by which member is set. Entries are held by pointer, so the references
 * handed out survive the growth of the list.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace metrics {

namespace detail {

// FNV-1a over the values, each followed by a separator byte that no label value can hide.
std::uint64_t HashLabels(std::span<const std::string_view> values) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::string_view v : values) {
    // The octet is unsigned so that a value above 127 changes just the low eight bits of h; a
    // signed char would be sign-extended over all of them.
    for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
    // Without this step {"ab", "c"} and {"a", "bc"} would feed the same octets and hash alike.
    h = (h ^ 0xffu) * 1099511628211ull;
  }
  // Multiplication carries only upwards, so the low bits of h know nothing of the high ones; the
  // shift mixes them in for tables that index by low bits.
  return h ^ (h >> 29);
}

}  // namespace detail

namespace {

// A digit may not come first and colons pass only for metric names: "http_2xx" is valid, "2xx" is
// not, and "job:rate" is valid as a metric but not as a label.
bool ValidName(std::string_view name, bool colons) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Help text stands unquoted to the end of its line, so double quotes stay as they are. A raw line
// feed would end the comment and leave the rest to be parsed as a sample.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The special values are spelled out because fmt would write "nan" and "inf". Other values get the
// shortest decimal that reads back as the same double.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

using Values = std::vector<std::string>;

// {a="x",b="y"} with an optional extra label last (a histogram's le); empty without labels.
std::string LabelText(const std::vector<std::string>& names, const Values& values, std::string_view extraName = {},
                      std::string_view extraValue = {}) {
  // `values` must hold at least one entry per name, in the same order; the loop below indexes it
  // unchecked.
  if (names.empty() && extraName.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}=\"{}\"", names[i], EscapeLabelValue(values[i]));
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    // Unlike the values above, the extra one is not escaped. The caller passes a formatted bound
    // or "+Inf", which holds nothing to escape.
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  out += '}';
  return out;
}

void RenderHistogram(std::string& out, const std::string& name, const std::vector<std::string>& names,
                     const Values& values, const Histogram& h) {
  // One snapshot serves all lines, so the +Inf bucket equals _count even while others observe.
  // With bounds {0.1, 0.5} and observations 0.05, 0.3 and 3, the bucket lines read 1, 2 and 3.
  const auto snap = h.Read();
  const auto bounds = h.Bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    out += fmt::format("{}_bucket{} {}\n", name, LabelText(names, values, "le", le), snap.cumulative[i]);
  }
  out += fmt::format("{}_sum{} {}\n", name, LabelText(names, values), FormatValue(snap.sum));
  out += fmt::format("{}_count{} {}\n", name, LabelText(names, values), snap.count);
}

// Copies the label values but only points at the series, which must stay in place until the caller
// has read them. Ordering compares the first label, then the next, so the page does not depend on
// the order ForEach visits.
template <class Series>
std::vector<std::pair<Values, const Series*>> Sorted(const Family<Series>& family) {
  std::vector<std::pair<Values, const Series*>> out;
  family.ForEach([&](const Values& values, const Series& s) { out.emplace_back(values, &s); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One registered metric. The type string goes into the TYPE line only; Render decides by the
// pointers and the function, so a member left empty writes no samples.
struct Registry::Metric {
  std::string name;
  std::string help;
  std::string type;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Histogram> histogram;
  std::unique_ptr<Family<Histogram>> histograms;
  std::function<double()> gauge;
};

Registry::Registry() = default;
// Defined here because destroying the list needs the complete Metric, which the header only
// declares.
Registry::~Registry() = default;

Registry::Metric& Registry::Add(std::string name, std::string help, std::string_view type,
                                const std::vector<std::string>& labels) {
  // All checks come before the list is changed, so a call that throws leaves the registry as it
  // was.
  if (!ValidName(name, true)) throw std::invalid_argument("metrics: invalid metric name " + name);
  for (const auto& label : labels) {
    // Prometheus reserves the "__" prefix for itself, and "le" would clash with the label
    // RenderHistogram adds. The rule holds for counter families too.
    if (!ValidName(label, false) || label.starts_with("__") || label == "le") {
      throw std::invalid_argument(
          std::string("metrics: invalid label name ").append(label).append(" of ").append(name));
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& m : metrics_) {
    if (m->name == name) throw std::invalid_argument("metrics: metric registered twice: " + name);
  }
  auto metric = std::make_unique<Metric>();
  metric->name = std::move(name);
  metric->help = std::move(help);
  metric->type = type;
  metrics_.push_back(std::move(metric));
  return *metrics_.back();
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  auto counter = std::make_unique<Counter>();
  // The reference is taken before ownership moves into the entry; the object itself stays at its
  // address.
  Counter& out = *counter;
  Add(std::move(name), std::move(help), "counter", {}).counter = std::move(counter);
  return out;
}

Family<Counter>& Registry::AddCounterFamily(std::string name, std::string help, std::vector<std::string> labels,
                                            std::size_t capacity) {
  // Add only reads the labels, so they can still be moved into the family afterwards; the two
  // steps cannot be swapped.
  auto& m = Add(std::move(name), std::move(help), "counter", labels);
  m.counters =
      std::make_unique<Family<Counter>>(std::move(labels), capacity, [] { return std::make_unique<Counter>(); });
  return *m.counters;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::span<const double> bounds) {
  // Built before Add, so bounds that make the constructor throw do not leave the name taken.
  auto histogram = std::make_unique<Histogram>(bounds);
  Histogram& out = *histogram;
  Add(std::move(name), std::move(help), "histogram", {}).histogram = std::move(histogram);
  return out;
}

Family<Histogram>& Registry::AddHistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                                                std::span<const double> bounds, std::size_t capacity) {
  Histogram probe(bounds);  // rejects bad bounds here rather than at the first observation
  auto& m = Add(std::move(name), std::move(help), "histogram", labels);
  // The span only borrows the caller's array, while the factory may run long after this call, so
  // it owns a copy.
  std::vector<double> kept(bounds.begin(), bounds.end());
  m.histograms = std::make_unique<Family<Histogram>>(
      std::move(labels), capacity, [kept = std::move(kept)] { return std::make_unique<Histogram>(kept); });
  return *m.histograms;
}

void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  Add(std::move(name), std::move(help), "gauge", {}).gauge = std::move(read);
}

std::string Registry::Render() const {
  // Held for the whole page. A gauge function must not register metrics or call Render on this
  // registry, since the mutex is not recursive; an exception from one releases the lock and
  // abandons the page.
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : metrics_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", m->name, EscapeHelp(m->help), m->name, m->type);
    if (m->counter) out += fmt::format("{} {}\n", m->name, m->counter->Value());
    if (m->gauge) out += fmt::format("{} {}\n", m->name, FormatValue(m->gauge()));
    if (m->histogram) RenderHistogram(out, m->name, {}, {}, *m->histogram);
    // A family without series still gets its HELP and TYPE lines.
    if (m->counters) {
      for (const auto& [values, c] : Sorted(*m->counters)) {
        out += fmt::format("{}{} {}\n", m->name, LabelText(m->counters->LabelNames(), values), c->Value());
      }
    }
    if (m->histograms) {
      for (const auto& [values, h] : Sorted(*m->histograms)) {
        RenderHistogram(out, m->name, m->histograms->LabelNames(), values, *h);
      }
    }
  }
  return out;
}

}  // namespace metrics
