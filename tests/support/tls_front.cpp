/*
 * Puts a TLS listener on an ephemeral loopback port and passes the decrypted bytes to and from a
 * plain port. One thread accepts connections and gives each its own relay thread, which does the
 * handshake, connects to the backend and then copies both ways until one side ends or the front is
 * destroyed. The stop flag is shared by all these threads, and they notice it between short polls.
 * The destructor ends the accepting thread before it joins the relays.
 */
#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Returns null when either PEM text does not parse or the key does not belong to the certificate;
// Relay then closes the client without a handshake.
std::unique_ptr<SSL_CTX, CtxFree> ServerContext(const TestKeyPair& cert) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool loaded = x509 != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx.get(), x509) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  // The context holds its own references after the two use calls, so the local ones are released
  // on success and failure alike.
  X509_free(x509);
  EVP_PKEY_free(key);
  return loaded ? std::move(ctx) : nullptr;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TlsFront::TlsFront(int backendPort, TestKeyPair cert) : backendPort_(backendPort), cert_(std::move(cert)) {
  // A relay writes to a peer that may have gone.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("tls front: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
    close(listener_);
    throw std::runtime_error("tls front: bind");
  }
  // Port 0 was bound, so the number the kernel chose has to be read back. The socket already
  // listens, so clients can connect as soon as the constructor returns.
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  // Once this thread has ended no relay can be added, so the swap below takes them all.
  thread_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (auto& r : relays) r.join();
  close(listener_);
}

void TlsFront::Serve() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void TlsFront::Relay(int client) {
  auto ctx = ServerContext(cert_);
  std::unique_ptr<SSL, SslFree> ssl(ctx ? SSL_new(ctx.get()) : nullptr);
  if (!ssl) {
    close(client);
    return;
  }
  // SSL_free does not close a descriptor set this way, so each exit below closes the client
  // itself.
  SSL_set_fd(ssl.get(), client);
  // A backstop: a client that gives up mid-handshake must not hold the relay.
  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    close(client);
    return;
  }
  // A zero timeout means none: after the handshake a connection may stay idle longer than 5
  // seconds.
  timeval none{0, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // Counted before the backend is tried, so a handshake counts even when nothing listens behind.
  ++handshakes_;
  const int backend = ConnectLoopback(backendPort_);
  if (backend < 0) {
    close(client);
    return;
  }
  char buffer[16384];
  for (bool open = true; open && !stop_.load();) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
    // while some are left.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
        if (n <= 0 || SSL_write(ssl.get(), buffer, static_cast<int>(n)) <= 0) break;
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    open = n > 0 && ::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }
  SSL_shutdown(ssl.get());
  close(backend);
  close(client);
}

}  // namespace testsupport
