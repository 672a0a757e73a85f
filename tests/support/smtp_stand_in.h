#pragma once

// An SMTP server for tests that speaks the real protocol on loopback and can be told to show a
// quirk: STARTTLS with a given certificate, no AUTH, EHLO refused, a stall before the greeting,
// a refused recipient, SMTPUTF8. It records what each connection did. Like real servers it keeps
// the order of the commands (503 for MAIL before EHLO or HELO, RCPT before MAIL, DATA before an
// accepted RCPT; 500 or 501 for an unknown or malformed command) and refuses a line over the
// limits of RFC 5321 (512 octets for a command line, 1000 for a text line, CR LF included); it
// fails the running test when such a line arrives, so every mail test guards the limits.
//
//   testsupport::SmtpStandIn server({.offerStartTLS = true, .cert = pki.server});
//   ... send to 127.0.0.1:server.Port() ...
//   auto sessions = server.WaitForSessions(1);

#include "support/mail_decode.h"
#include "support/test_pki.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SmtpQuirks {
  bool refuseEhlo = false;      // 502 to EHLO, so only HELO works
  bool offerStartTLS = false;   // advertise STARTTLS and upgrade with `cert`
  TestKeyPair cert{};
  bool offerAuth = true;        // advertise "AUTH PLAIN"
  bool stall = false;           // accept the connection and never say a word
  std::string rcptReply{};       // reply to RCPT TO instead of "250 2.1.5 ok" (e.g. "550 5.1.1 no such user")
  std::string greeting{};        // sent instead of "220 stand-in ESMTP ready\r\n" (include the line end)
  bool injectAfterStartTLS = false;  // a plain-text reply right behind "220" to STARTTLS
  bool offerSmtpUtf8 = false;   // advertise SMTPUTF8
  bool expectLongLines = false;  // the test sends over-long lines itself: refuse them without failing it
};

// Octets a text line may hold before its CR LF (RFC 5321 section 4.5.3.1.6).
inline constexpr std::size_t kMaxSmtpLine = 998;
// Octets a command line may hold before its CR LF (RFC 5321 section 4.5.3.1.4).
inline constexpr std::size_t kMaxSmtpCommandLine = 510;
// An AUTH command line, which carries the client's response (RFC 4954 section 4: 12288 octets).
inline constexpr std::size_t kMaxSmtpAuthLine = 12286;

// What one connection did, complete once the connection has closed.
struct SmtpSession {
  std::vector<std::string> commands;  // each command line as received, without its line end
  bool tls = false;                   // STARTTLS completed
  bool tlsFailed = false;             // the TLS handshake did not complete
  std::optional<std::string> authPlain;  // decoded AUTH PLAIN response: identity NUL user NUL password
  bool authOverTLS = false;
  std::string mailFrom;               // the MAIL FROM line's argument, as sent
  std::string rcptTo;
  std::string rawData;                // the DATA section as received, up to and without the final ".\r\n"
  std::string message;                // rawData with the leading dots undone (line ends kept)
  std::size_t longestLine = 0;        // octets of the longest line received, line end not counted
  ReceivedMail mail;                  // `message` read back: decoded header values and body
};

class SmtpStandIn {
 public:
  // Listens on `port` of `bindAddress` (any 127.x.y.z address works on Linux), an ephemeral one
  // when 0: a server that comes up where a client has been failing to connect.
  explicit SmtpStandIn(SmtpQuirks quirks, std::string bindAddress = "127.0.0.1", int port = 0);
  ~SmtpStandIn();
  SmtpStandIn(const SmtpStandIn&) = delete;
  SmtpStandIn& operator=(const SmtpStandIn&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // The finished sessions once there are at least `n` (fewer after `timeout`).
  std::vector<SmtpSession> WaitForSessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void Serve();
  void Handle(int fd);

  SmtpQuirks quirks_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SmtpSession> sessions_;
  std::thread thread_;
};

}  // namespace testsupport
