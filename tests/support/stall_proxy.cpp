/*
 * Forwards loopback TCP connections with one acceptor thread and one pump thread per connection,
 * each pump carrying both directions. Two atomic flags steer the threads: `stalled_` keeps a pump
 * from reading while its sockets stay open, and `stopping_` ends the loops. `pumps_` is filled by
 * the acceptor and emptied of running threads by the destructor, which therefore has to finish the
 * acceptor first.
 */
#include "support/stall_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace testsupport {
namespace {

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on `from` to `to`; false once `from` ended or either side failed.
bool Move(int from, int to) {
  char buffer[16 * 1024];
  const ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // write may take fewer bytes than asked, so the rest is offered again until all n are gone.
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = write(to, buffer + sent, static_cast<std::size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

StallProxy::StallProxy(int targetPort) : targetPort_(targetPort) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A proxy that could not listen would make every test through it fail for the wrong reason.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "stall proxy: cannot listen on loopback");
  }
  // sin_port was left 0, so the kernel chose a free port; getsockname has written it into addr in
  // network byte order.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StallProxy::~StallProxy() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, nothing can add to `pumps_`, so the loop below joins every pump.
  acceptor_.join();
  close(listener_);
  std::lock_guard lock(mu_);
  for (auto& pump : pumps_) pump.join();
}

void StallProxy::Accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit brings the loop back to `stopping_` even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int upstream = ConnectLoopback(targetPort_);
    if (upstream < 0) {
      close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
  }
}

void StallProxy::Pump(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    // Neither socket is read or polled here, so a peer that hangs up during a stall is noticed
    // only after it ends.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (poll(fds, 2, 50) <= 0) continue;
    // A hangup also goes through Move: bytes still buffered are passed on first, then read returns
    // 0 and the loop ends. The end of either direction closes both sockets.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Move(client, upstream)) break;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Move(upstream, client)) break;
  }
  close(client);
  close(upstream);
}

}  // namespace testsupport
