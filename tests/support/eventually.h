#pragma once

// Polls `done` every 10 ms for up to 30 s (generous: the machine may be loaded); its last answer.

#include <chrono>
#include <thread>

namespace testsupport {

template <class F>
bool Eventually(F done) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

}  // namespace testsupport
