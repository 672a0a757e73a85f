#pragma once

// The metrics of a process and their page in the Prometheus text exposition format 0.0.4.
//
//   metrics::Registry registry;
//   auto& requests = registry.AddCounterFamily("http_requests_total", "Requests answered.", {"method", "code"});
//   requests.With({"GET", "200"}).Inc();
//   registry.AddGauge("queue_length", "Callers waiting.", [&] { return queue.Waiting(); });
//   std::string page = registry.Render();   // served with kContentType
//
// Metrics are registered at start-up (a bad or repeated name throws std::invalid_argument); the
// references returned stay valid as long as the registry. Counting takes no lock; Render takes
// the registry's lock and calls the gauges' functions under it.

#include <metrics/family.h>
#include <metrics/series.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The most label sets a family holds unless told otherwise.
inline constexpr std::size_t kDefaultCapacity = 2000;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help);
  Family<Counter>& AddCounterFamily(std::string name, std::string help, std::vector<std::string> labels,
                                    std::size_t capacity = kDefaultCapacity);
  Histogram& AddHistogram(std::string name, std::string help, std::span<const double> bounds);
  Family<Histogram>& AddHistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                                        std::span<const double> bounds, std::size_t capacity = kDefaultCapacity);
  // A gauge read at every Render.
  void AddGauge(std::string name, std::string help, std::function<double()> read);

  // Every metric in registration order, each family's series sorted by their label values.
  std::string Render() const;

 private:
  struct Metric;
  Metric& Add(std::string name, std::string help, std::string_view type, const std::vector<std::string>& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Metric>> metrics_;
};

// A label value as the text format writes it between quotes: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace metrics
