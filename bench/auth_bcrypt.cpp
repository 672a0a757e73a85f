// The bcrypt work of a password log-in, alone: the same comparison routine the log-in uses (cost
// 10, behind the process-wide bcrypt gate), run by N threads for a fixed time.
//
//   auth_bcrypt hash                              the hash of the password on standard input
//   auth_bcrypt compare --threads N --seconds S   "comparisons/s p50_ms p99_ms" on standard output

#include "service/authService/password.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace auth = service::authService;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "auth_bcrypt: %s\n", why.c_str());
  std::exit(1);
}

int Hash() {
  std::string password;
  // getline drops the newline, so a password piped in as a line is hashed without it.
  std::getline(std::cin, password);
  auto h = auth::HashPassword(password);
  if (!h) Die(h.error().Text());
  std::printf("%s\n", h->c_str());
  return 0;
}

// Makes the hash once, before the clock starts, then lets each thread compare against it until a
// common end. Each thread keeps its own samples and takes the lock once, after its loop, so the
// lock does not disturb the measured calls.
int Compare(int threads, int seconds) {
  const std::string password = "Bench-Pass-0123";
  const auto h = auth::HashPassword(password);
  if (!h) Die(h.error().Text());
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        // A mismatch does not stop the loop; the flag is looked at after the joins and then no
        // figures are printed.
        if (!auth::ComparePassword(*h, password)) failed = true;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : pool) t.join();
  // The end is tested only before a comparison, so one begun just before it still finishes and
  // counts. The rate therefore divides by the time really taken, not by the requested seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) Die("a comparison failed");
  if (latencies.empty()) Die("no comparison finished");
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    // With 200 samples p99 reads index 198, the 199th smallest. The cap keeps an index equal to
    // the size inside the vector.
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  std::printf("%.2f %.3f %.3f\n", static_cast<double>(latencies.size()) / elapsed, pct(0.50), pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: auth_bcrypt hash | compare --threads N --seconds S");
  const std::string_view cmd = argv[1];
  if (cmd == "hash") return Hash();
  if (cmd != "compare") Die("unknown command");
  int threads = 1;
  int seconds = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    // atoi gives 0 for text that is not a number, so this rejects such text too.
    if (value <= 0) Die("option values must be positive");
    if (opt == "--threads") {
      threads = value;
    } else if (opt == "--seconds") {
      seconds = value;
    } else {
      Die("unknown option");
    }
  }
  return Compare(threads, seconds);
}
