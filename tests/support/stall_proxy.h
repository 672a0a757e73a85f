#pragma once

// A TCP forwarder on 127.0.0.1 in front of another loopback port that can be made to stop passing
// bytes while every connection stays open: a server that accepted the statement and never
// answers, which no refused or reset connection imitates.
//
//   testsupport::StallProxy proxy(dbPort);   // clients connect to proxy.Port()
//   proxy.Stall(true);                        // bytes wait in the kernel's buffers
//   proxy.Stall(false);                       // and flow on

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class StallProxy {
 public:
  explicit StallProxy(int targetPort);
  // Closes every connection and joins the threads.
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int Port() const { return port_; }
  void Stall(bool stalled) { stalled_ = stalled; }

 private:
  void Accept();
  void Pump(int client, int upstream);

  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace testsupport
