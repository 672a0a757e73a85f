#pragma once

// The metrics listener: GET /metrics in the Prometheus text format on METRICS_HOST:METRICS_PORT,
// a listener of its own so that the page never shows on the public port.

#include "config/config.h"

#include <web/app.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace delivery::web {

// The web layer's reply hook that counts requests into the process metrics; empty (nothing
// counted, nothing spent) when the metrics listener is off.
std::function<void(const ::web::Ctx&, std::chrono::nanoseconds)> RequestCounter(const config::MetricsConfig& cfg);

class MetricsListener {
 public:
  // Starts listening when METRICS_PORT is set. A port out of range or equal to SERVER_PORT, or
  // one that cannot be bound, is logged, and the process goes on without metrics. Idle
  // connections are closed after 5 s.
  explicit MetricsListener(const config::Config& cfg);
  // Shuts the listener down.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

 private:
  std::unique_ptr<::web::App> app_;
  std::thread serving_;
};

}  // namespace delivery::web
