/*
 * Plays an SMTP server for tests and keeps a record of what each client said. One thread accepts
 * connections and serves them one after another: Serve hands each descriptor to Handle, which
 * reads lines through Conn, checks them against the state of the dialogue and answers. The quirks
 * change what is offered or replied. A session is built without locking and becomes visible to
 * WaitForSessions only when its connection is over, when it is moved into sessions_ under the
 * mutex. The stop flag is polled in slices of 50 ms, so the destructor can end a waiting
 * connection.
 */
#include "support/smtp_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// One accepted connection: plain at first, TLS after STARTTLS. Reads wait in short slices so the
// server can be stopped at any moment.
class Conn {
 public:
  // Takes over the descriptor and closes it at the end. The flag is held by reference and must
  // outlive the connection.
  Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  ~Conn() {
    // SSL_free does not close the descriptor, because SSL_set_fd leaves it with the caller; hence
    // the separate close below.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    close(fd_);
  }

  bool Send(const std::string& text) {
    std::size_t off = 0;
    // A write may take only part of the text, so the loop goes on from the first octet not yet
    // sent.
    while (off < text.size()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, text.data() + off, static_cast<int>(text.size() - off))
                                    : static_cast<int>(::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One line with its line end (LF or CR LF); nullopt at the end of the connection or on stop.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // One read may bring several lines, as when a client sends MAIL and RCPT together. The first
      // is returned and the rest stays in buffer_ for the next calls.
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      // The shift binds tighter than the comparison: more than 1048576 octets without a line end
      // finish the connection, so the buffer cannot grow without bound.
      if (buffer_.size() > 1 << 20) return std::nullopt;
      if (!WaitReadable()) return std::nullopt;
      char chunk[4096];
      const int n =
          ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits until the peer closes or the server stops.
  void Idle() {
    while (WaitReadable()) {
      char chunk[256];
      // Reads the socket directly, past SSL and buffer_, so it fits only a connection that is
      // still plain. What arrives is thrown away.
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  bool StartTLS(const TestKeyPair& cert) {
    // Drops whatever the client sent in plain behind its STARTTLS line, so that it is not taken
    // for a command of the encrypted session.
    buffer_.clear();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) return false;
    BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    const bool loaded = x509 != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, x509) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    // The context holds its own references to certificate and key, so these are released whether
    // or not loading worked; both calls accept null.
    X509_free(x509);
    EVP_PKEY_free(key);
    if (!loaded) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A backstop: a client that gives up mid-handshake must not hold the server.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int accepted = SSL_accept(ssl_);
    // A zero timeout means none, the socket's default. Later reads are bounded by WaitReadable
    // instead.
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (accepted != 1) {
      SSL_free(ssl_);
      // Set to null so that the destructor does not free it a second time. The context is left to
      // the destructor.
      ssl_ = nullptr;
      return false;
    }
    return true;
  }

 private:
  bool WaitReadable() {
    // OpenSSL may hold decrypted octets that it has already taken from the socket. poll would not
    // report those, and the wait could go on with data at hand.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, 50);
      // A hang-up also counts as readable here; the read that follows then returns 0 and ends the
      // connection.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stop_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

std::string StripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Measures a received line against its limit (`limit` octets before CR LF) and, unless the test
// sends such lines on purpose, fails the running test when it is over; true when it is within.
// Failures from this thread count for the test (gtest is thread-safe on Linux).
bool WithinLimit(SmtpSession& session, const std::string& line, std::size_t limit, bool expected) {
  const std::size_t octets = StripLineEnd(line).size();
  // Recorded before the limit is judged, so a test that expects long lines can still see how long
  // they became.
  session.longestLine = std::max(session.longestLine, octets);
  if (octets <= limit) return true;
  if (!expected) {
    ADD_FAILURE() << "SMTP stand-in: a line of " << octets << " octets (at most " << limit
                  << " before CR LF): " << line.substr(0, 80) << "...";
  }
  return false;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  // A string shorter than the prefix compares unequal at its terminating null, so no length check
  // is needed.
  return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

std::string AngleArgument(const std::string& line) {
  const auto colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// A path argument as RFC 5321 writes it: "<...>" (empty for MAIL's null sender), then parameters.
bool WellFormedPath(const std::string& argument, bool nullAllowed) {
  if (!argument.starts_with("<")) return false;
  const auto close = argument.find('>');
  // In "<>" the closing bracket is at position 1, which is the null sender. After the bracket the
  // text must end or go on with a space, so "<a@b>x" is refused.
  if (close == std::string::npos || (close == 1 && !nullAllowed)) return false;
  return close + 1 == argument.size() || argument[close + 1] == ' ';
}

// The verb of a command line: its first word.
std::string Verb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  // Commands are case-insensitive, so "mail" becomes "MAIL" for the comparisons in Handle. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

std::string Argument(const std::string& line) {
  // "EHLO client.example" gives "client.example"; a bare "DATA" gives an empty string, which
  // Handle uses to tell missing and unwanted arguments.
  const auto space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

}  // namespace

SmtpStandIn::SmtpStandIn(SmtpQuirks quirks, std::string bindAddress, int port) : quirks_(std::move(quirks)) {
  // TLS writes go through write(), which raises SIGPIPE when the client has already gone.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("smtp stand-in: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int reuse = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("smtp stand-in: address");
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0) {
    close(listenFd_);
    throw std::runtime_error("smtp stand-in: bind");
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port, and this call finds out which one.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listenFd_ at once. The socket already listens, so a client
  // that connects before the first accept waits in the queue.
  thread_ = std::thread([this] { Serve(); });
}

SmtpStandIn::~SmtpStandIn() {
  stop_ = true;
  // The thread must be finished before the descriptor is closed, as Serve polls it until it sees
  // the flag.
  thread_.join();
  close(listenFd_);
}

std::vector<SmtpSession> SmtpStandIn::WaitForSessions(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On a timeout the result simply holds fewer than n sessions, so callers have to check its size.
  // They get a copy, made under the lock.
  changed_.wait_for(lock, timeout, [&] { return sessions_.size() >= n; });
  return sessions_;
}

void SmtpStandIn::Serve() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted on accept, so it can be ahead of the number of finished sessions. The next client is
    // not accepted until Handle returns.
    ++connections_;
    Handle(fd);
  }
}

void SmtpStandIn::Handle(int fd) {
  Conn conn(fd, stop_);
  SmtpSession session;
  // Runs once on either way out of Handle, also after a broken connection, so every accepted
  // connection yields a session.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
    changed_.notify_all();
  };
  if (quirks_.stall) {
    // No greeting is sent: the client sees an open connection that stays silent until it gives up
    // or the server stops.
    conn.Idle();
    finish();
    return;
  }
  conn.Send(quirks_.greeting.empty() ? "220 stand-in ESMTP ready\r\n" : quirks_.greeting);
  // The state a real server keeps: a greeting (forgotten by STARTTLS), an authentication, and the
  // mail transaction that MAIL opens and DATA, RSET or a new greeting closes.
  bool greeted = false;
  bool authenticated = false;
  bool inMail = false;
  int recipients = 0;   // accepted in this transaction
  bool refused = false;  // a recipient of this transaction was refused
  // Clears only the state of the dialogue. What the session has recorded, such as sender and
  // message, is kept for the test.
  auto endTransaction = [&] {
    inMail = false;
    recipients = 0;
    refused = false;
  };
  while (auto raw = conn.ReadLine()) {
    const std::string line = StripLineEnd(*raw);
    // Stored before any check, so refused commands appear too. The lines of a message are read
    // inside DATA and do not.
    session.commands.push_back(line);
    const std::string verb = Verb(line);
    const std::string argument = Argument(line);
    // AUTH carries its response on the line and may be longer (RFC 4954 section 4).
    const std::size_t limit = verb == "AUTH" ? kMaxSmtpAuthLine : kMaxSmtpCommandLine;
    bool ok = true;
    if (!WithinLimit(session, *raw, limit, quirks_.expectLongLines)) {
      ok = conn.Send("500 5.5.2 line too long\r\n");
    } else if (verb == "EHLO") {
      if (quirks_.refuseEhlo) {
        // greeted stays as it was, so a client that has not greeted yet must fall back to HELO
        // before MAIL is accepted.
        ok = conn.Send("502 5.5.2 EHLO not implemented\r\n");
      } else if (argument.empty()) {
        ok = conn.Send("501 5.5.4 EHLO needs a domain\r\n");
      } else {
        greeted = true;
        endTransaction();
        std::vector<std::string> ext{"stand-in greets you", "8BITMIME", "SIZE 10485760"};
        if (quirks_.offerStartTLS && !session.tls) ext.push_back("STARTTLS");
        if (quirks_.offerAuth) ext.push_back("AUTH PLAIN");
        if (quirks_.offerSmtpUtf8) ext.push_back("SMTPUTF8");
        std::string reply;
        for (std::size_t i = 0; i < ext.size(); ++i)
          reply += "250" + std::string(i + 1 < ext.size() ? "-" : " ") + ext[i] + "\r\n";
        ok = conn.Send(reply);
      }
    } else if (verb == "HELO") {
      if (argument.empty()) {
        ok = conn.Send("501 5.5.4 HELO needs a domain\r\n");
      } else {
        greeted = true;
        endTransaction();
        ok = conn.Send("250 stand-in\r\n");
      }
    } else if (verb == "STARTTLS") {
      if (!quirks_.offerStartTLS || session.tls) {
        ok = conn.Send("502 5.5.1 not offered\r\n");
      } else if (!argument.empty()) {
        ok = conn.Send("501 5.5.4 STARTTLS takes no argument\r\n");
      } else if (!greeted) {
        ok = conn.Send("503 5.5.1 send EHLO first\r\n");
      } else {
        // The injected lines leave in plain in the same send as the 220. A client that carried its
        // read buffer across the handshake would take them for the reply to its next EHLO.
        conn.Send(quirks_.injectAfterStartTLS ? "220 2.0.0 ready to start TLS\r\n250-injected\r\n250 AUTH PLAIN\r\n"
                                              : "220 2.0.0 ready to start TLS\r\n");
        session.tls = conn.StartTLS(quirks_.cert);
        session.tlsFailed = !session.tls;
        // After a failed handshake neither side can go on in plain, so the loop ends without a
        // reply.
        ok = session.tls;
        // RFC 3207 section 4.2: everything said before the handshake is forgotten.
        greeted = false;
        authenticated = false;
        endTransaction();
      }
    } else if (verb == "AUTH") {
      if (!quirks_.offerAuth) {
        ok = conn.Send("502 5.5.1 not offered\r\n");
      } else if (!greeted || authenticated || inMail) {
        ok = conn.Send("503 5.5.1 AUTH not allowed now\r\n");
      } else if (!StartsWithNoCase(argument, "PLAIN ")) {
        // A bare "AUTH PLAIN" lands here as well, because the response is expected on the same
        // line.
        ok = conn.Send("504 5.5.4 mechanism not supported\r\n");
      } else {
        // Skips the six characters of "PLAIN ". Any response that decodes is accepted and kept for
        // the test to compare; one that does not leaves the client free to try again.
        session.authPlain = DecodeBase64(argument.substr(6));
        session.authOverTLS = session.tls;
        authenticated = session.authPlain.has_value();
        ok = conn.Send(authenticated ? "235 2.7.0 authenticated\r\n" : "501 5.5.2 bad response\r\n");
      }
    } else if (verb == "MAIL") {
      if (!StartsWithNoCase(argument, "FROM:") || !WellFormedPath(AngleArgument(line), true)) {
        ok = conn.Send("501 5.5.4 syntax: MAIL FROM:<address>\r\n");
      } else if (!greeted) {
        ok = conn.Send("503 5.5.1 send EHLO or HELO first\r\n");
      } else if (inMail) {
        ok = conn.Send("503 5.5.1 nested MAIL command\r\n");
      } else {
        session.mailFrom = AngleArgument(line);
        inMail = true;
        ok = conn.Send("250 2.1.0 ok\r\n");
      }
    } else if (verb == "RCPT") {
      if (!StartsWithNoCase(argument, "TO:") || !WellFormedPath(AngleArgument(line), false)) {
        ok = conn.Send("501 5.5.4 syntax: RCPT TO:<address>\r\n");
      } else if (!inMail) {
        ok = conn.Send("503 5.5.1 need MAIL before RCPT\r\n");
      } else {
        // Set even when the reply below refuses the recipient; with several RCPT commands the last
        // one remains.
        session.rcptTo = AngleArgument(line);
        const std::string reply = quirks_.rcptReply.empty() ? "250 2.1.5 ok" : quirks_.rcptReply;
        // The first digit decides: 2 accepts, anything else refuses. DATA later needs one accepted
        // recipient, so a mix of both still goes through.
        if (reply.starts_with("2")) {
          ++recipients;
        } else {
          refused = true;
        }
        ok = conn.Send(reply + "\r\n");
      }
    } else if (verb == "DATA") {
      if (!argument.empty()) {
        ok = conn.Send("501 5.5.4 DATA takes no argument\r\n");
      } else if (recipients == 0) {
        // RFC 5321 section 3.3: without MAIL or RCPT a "command out of sequence"; with every
        // recipient refused, "no valid recipients".
        ok = conn.Send(refused ? "554 5.5.1 no valid recipients\r\n" : "503 5.5.1 need RCPT before DATA\r\n");
      } else {
        conn.Send("354 end with <CR><LF>.<CR><LF>\r\n");
        bool ended = false;
        bool fits = true;
        while (auto dataLine = conn.ReadLine()) {
          // Only a dot alone with CR LF ends the message. A dot followed by a bare LF is taken as
          // content, and reading goes on.
          if (*dataLine == ".\r\n") {
            ended = true;
            break;
          }
          // The call stands before "&& fits" so that every line is measured, even after one was
          // too long.
          fits = WithinLimit(session, *dataLine, kMaxSmtpLine, quirks_.expectLongLines) && fits;
          session.rawData += *dataLine;
          // Undoes the client's dot stuffing: "..end" becomes ".end". rawData keeps the line as it
          // was received.
          session.message += dataLine->starts_with(".") ? dataLine->substr(1) : *dataLine;
        }
        // Parsed even when the connection broke off early, so the test can see what had arrived.
        // In that case no reply is sent.
        session.mail = ParseMail(session.message);
        endTransaction();
        ok = ended && conn.Send(fits ? "250 2.0.0 queued\r\n" : "500 5.5.2 line too long\r\n");
      }
    } else if (verb == "QUIT") {
      conn.Send("221 2.0.0 bye\r\n");
      break;
    } else if (verb == "RSET") {
      endTransaction();
      ok = conn.Send("250 2.0.0 ok\r\n");
    } else if (verb == "NOOP") {
      ok = conn.Send("250 2.0.0 ok\r\n");
    } else {
      ok = conn.Send("500 5.5.2 unknown command\r\n");
    }
    if (!ok) break;
  }
  // Reached after QUIT, a lost connection, a failed send or a stop alike. The session is published
  // while conn is still open; the descriptor closes on return.
  finish();
}

}  // namespace testsupport
