#pragma once

// Occupies every worker of a server, to prove that a route needs none: a handler whose blocking
// call (async::Blocking) waits until Release, requested once per worker. While they are held,
// only chains that run entirely on the io threads are answered; anything that hops to a worker
// waits (and the test's client times out).
//
//   testsupport::HeldWorkers held;
//   app.Get("/hold", held.Handler());               // before Bind
//   ASSERT_TRUE(held.Hold(port, "/hold", workers));  // every worker now waits
//   ... requests that must still be answered ...
//   EXPECT_TRUE(held.Release());                     // before the server shuts down

#include "support/http_client.h"

#include <web/handler.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace testsupport {

class HeldWorkers {
 public:
  HeldWorkers() = default;
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  ~HeldWorkers() { (void)Release(); }

  // Holds a worker until Release (at most 60 s, so a failed test still ends), then answers
  // "released". The object must outlive the server's requests.
  web::Handler Handler();
  // Sends `workers` requests for `target`, each on its own connection, and waits until every one
  // of them is inside the handler. False when they do not all arrive within 30 s.
  bool Hold(std::uint16_t port, std::string_view target, int workers);
  // Lets them go; true when each got its "released" reply.
  bool Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::vector<std::unique_ptr<HttpClient>> clients_;
};

}  // namespace testsupport
