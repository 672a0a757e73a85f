// The cost of counting one request into the process metrics (a counter and a histogram, each
// found by its label values), at 1 and at 8 threads, beside the same look-up done the plain way
// in the same run: a map of label texts under one mutex, updating one counter only.
//
//   build/release/bench/metrics_count [requests per thread, default 1000000]

#include "utils/telemetry/telemetry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr const char* kRoutes[] = {"/health", "/api/v1/langs", "/api/v1/restricted/repo/get-issues", "/*", "/livez"};

template <class F>
double NanosPerOp(int threads, int n, F f) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) f(t, i);
    });
  }
  for (auto& t : running) t.join();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  std::mutex mu;
  std::map<std::tuple<std::string, std::string, std::string>, unsigned long> locked;
  for (int threads : {1, 8}) {
    const double ours = NanosPerOp(threads, n, [](int t, int i) {
      utils::telemetry::CountRequest("GET", kRoutes[(i + t) % 5], 200, std::chrono::microseconds(i % 900));
    });
    const double reference = NanosPerOp(threads, n, [&](int t, int i) {
      std::lock_guard lock(mu);
      ++locked[{"GET", kRoutes[(i + t) % 5], "200"}];
    });
    std::printf("%d thread%s: CountRequest %.0f ns, mutex and map %.0f ns per request and thread; ratio %.2f\n",
                threads, threads == 1 ? "" : "s", ours, reference, ours / reference);
  }
}
