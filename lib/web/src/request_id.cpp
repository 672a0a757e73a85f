/*
 * Keeps an offered request ID of 1 to 64 ASCII letters, digits, dots, underscores or hyphens, and
 * otherwise makes a new one of 32 hex digits.
 */
#include <web/request_id.h>

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace web {

namespace {

std::uint64_t Seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    // On an error or a short read, the clock is mixed with the thread id to tell apart threads
    // seeding at the same tick.
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  return seed;
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NewRequestID() {
  // Seeded once per thread, on its first call, so calls need no lock.
  thread_local std::mt19937_64 generator(Seed());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = generator();
    // Lowest digit first: 0x1f starts its half with "f1".
    for (int i = 0; i < 16; ++i, bits >>= 4)
      out[(static_cast<std::size_t>(half) * 16) + static_cast<std::size_t>(i)] = kHex[bits & 0xf];
  }
  return out;
}

std::string RequestIDFor(std::string_view offered) {
  return ValidRequestID(offered) ? std::string(offered) : NewRequestID();
}

}  // namespace web
