#pragma once

// TLS in front of a plain server on loopback, as a load balancer terminates it: each connection
// is accepted with the given certificate and its bytes relayed to and from the plain port. A
// client that refuses the certificate never reaches the server behind.
//
//   testsupport::TlsFront front(google.Port(), pki.server);
//   ... https://localhost:<front.Port()>/token reaches the stand-in's /token ...

#include "support/test_pki.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TlsFront {
 public:
  TlsFront(int backendPort, TestKeyPair cert);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int Port() const { return port_; }
  // Connections whose handshake completed.
  int Handshakes() const { return handshakes_.load(); }

 private:
  void Serve();
  void Relay(int client);

  int backendPort_;
  TestKeyPair cert_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace testsupport
