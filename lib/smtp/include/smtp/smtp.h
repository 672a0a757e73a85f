#pragma once

// SMTP client for sending one message to one recipient.
//
// The exchange: plain TCP; EHLO; STARTTLS whenever the server offers it, with the certificate
// verified for the server's host name against the system's trusted roots (SSL_CERT_FILE /
// SSL_CERT_DIR are honoured); after EHLO, AUTH PLAIN is mandatory; MAIL FROM, RCPT TO, DATA, QUIT.
// The whole exchange is bounded by one deadline.
//
// Nothing goes in clear except to the local host: the host is literally "localhost", "127.0.0.1"
// or "::1" and the connected peer is a loopback address. Any other server must offer STARTTLS, or
// nothing is sent. Only the local host may refuse EHLO and be greeted with HELO, and then only
// when no credentials are set, since HELO leaves no way to authenticate.

#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace smtp {

// Credentials for the PLAIN mechanism, bound to one server host name. Holds a secret: never log.
struct PlainAuth {
  std::string identity;  // authorisation identity, usually empty
  std::string username;
  std::string password;
  std::string host;  // the only server these credentials may be sent to
};

struct Server {
  std::string host;  // host name or address literal (IPv6 with or without brackets)
  std::int64_t port = 0;
  // Limit for the whole exchange, from the first connection attempt to the reply to QUIT.
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
};

// Failures with an identity of their own (others carry the server's reply or the network error).
inline const errors::Error ErrLineBreak = errors::Error::New("smtp: address contains CR or LF");
inline const errors::Error ErrInvalidPort = errors::Error::New("smtp: invalid port");
inline const errors::Error ErrNoAuth = errors::Error::New("smtp: server doesn't support AUTH");
inline const errors::Error ErrUnencrypted = errors::Error::New("smtp: unencrypted connection");
inline const errors::Error ErrWrongHost = errors::Error::New("smtp: wrong host name");
inline const errors::Error ErrTimeout = errors::Error::New("smtp: time limit exceeded");
// A refusal (4xx/5xx or an unexpected code) of the server: the error wrapping it carries the reply.
inline const errors::Error ErrRefused = errors::Error::New("smtp: refused");
// A refusal with a 5xx reply, which sending again will not change (Is(err, ErrRefused) holds too);
// a 4xx reply or a network failure may pass.
inline const errors::Error ErrRejected = errors::Error::Wrap(ErrRefused, "smtp: refused for good");
inline const errors::Error ErrTLS = errors::Error::New("smtp: TLS failure");

// What the server said it takes, so that a message can be written to suit it.
struct Features {
  bool smtpUTF8 = false;  // UTF-8 in header fields (RFC 6531)
};

// Writes the message (header lines, empty line, body; any line ends) once the server is known.
using Composer = std::function<std::string(const Features&)>;

// Sends the message from `from` to `to`. Lines go out with CR LF and leading dots doubled; a
// message with octets above 127 is flagged SMTPUTF8 when the server offered it. Addresses
// containing CR or LF are refused before any connection is made.
//
// On an io thread the exchange runs on its loop and the task waits without holding the thread;
// elsewhere it runs in place on the calling thread, so async::RunSync finishes it. The arguments
// must stay valid until the task ends (co_await it at once).
async::Task<errors::Result<void>> SendMail(const Server& server, const PlainAuth& auth, std::string_view from,
                                           std::string_view to, const Composer& compose);
// The same message whatever the server offers.
async::Task<errors::Result<void>> SendMail(const Server& server, const PlainAuth& auth, std::string_view from,
                                           std::string_view to, std::string_view message);

}  // namespace smtp
