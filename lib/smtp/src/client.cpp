/*
 * Runs one SMTP exchange as a coroutine against a timer. SendMail checks its arguments, then
 * drives a Session either on the caller's event loop or on a private io_context that blocks the
 * thread. Session::Run walks through the dialogue; its steps go through Command and Expect down to
 * Write and Read, which switch from the socket to the TLS stream once StartTls has created it.
 * When the timer fires, Expire closes the socket, the pending operation fails, and NetError
 * reports that failure as a timeout.
 */
#include "smtp/smtp.h"

#include "reply.h"
#include "smtp/data.h"

#include <utility>  // before Asio on g++ 12

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <async/ambient.h>
#include <async/asio_loop.h>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <optional>
#include <vector>

namespace smtp {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reply lines are at most 512 octets by the protocol; anything far beyond is not a mail server.
constexpr std::size_t kMaxReplyLine = 4096;
// Together with the line limit this bounds one reply to 256 * 4096 octets, 1 MiB.
constexpr std::size_t kMaxReplyLines = 256;
// The name we greet with; it tells the server nothing about this machine.
constexpr std::string_view kLocalName = "localhost";
// Keeps the deadline arithmetic far from overflow.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365);

// Kept out of the header, so callers can print this error but have no name to test it against.
const errors::Error ErrLineTooLong = errors::Error::New("smtp: reply line too long");

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Whole seconds print as "30s", anything else in milliseconds, as 1500 ms gives "1500ms". The cast
// truncates, so a limit below one millisecond reads "0s".
std::string DescribeDuration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// A 550 wraps ErrRejected; a 451, or a positive code that is wrong for the step, wraps plain
// ErrRefused. Testing for ErrRefused matches both, since ErrRejected wraps it.
errors::Error Refused(std::string_view step, const Reply& reply) {
  const bool lasting = reply.code >= 500 && reply.code <= 599;
  return errors::Error::Wrap(lasting ? ErrRejected : ErrRefused,
                             fmt::format("smtp: {} refused: {}", step, reply.Describe()));
}

std::string Base64(std::string_view data) {
  // The extra octet is for the NUL that EVP_EncodeBlock appends: 4 octets of input need 4 * 2 + 1
  // = 9, the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void Cleanse(std::string& secret) {
  // clear() alone would leave the characters in the string's memory, and a plain memset before it
  // could be optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// "[::1]" becomes "::1", the form that the resolver, make_address and IsLocalName work with. The
// host of the credentials goes through here too, so brackets make no difference when the two are
// compared.
std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool HasEightBit(std::string_view s) {
  // Where char is signed, an octet such as 0xC3 is negative and would never compare as 0x80 or
  // more without the cast.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool IsLocalName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

class Session {
 public:
  Session(asio::io_context& io, std::string host, std::int64_t port, const PlainAuth& auth, std::string_view from,
          std::string_view to, const Composer& compose, std::chrono::nanoseconds timeout)
      : resolver_(io),
        socket_(io),
        host_(std::move(host)),
        port_(port),
        auth_(auth),
        from_(from),
        to_(to),
        compose_(compose),
        timeout_(timeout) {}

  // The deadline passed: everything pending fails at once.
  void Expire() {
    // From here on NetError ignores the error code it is given, so the aborted operation shows up
    // as ErrTimeout. Closing the socket also ends TLS operations, because the TLS stream only
    // refers to this socket.
    timedOut_ = true;
    resolver_.cancel();
    error_code ignored;
    socket_.close(ignored);
  }

  // Each failing step returns at once, without sending QUIT; the connection closes when the
  // Session is destroyed.
  asio::awaitable<errors::Result<void>> Run() {
    error_code ec;
    auto endpoints =
        co_await resolver_.async_resolve(host_, std::to_string(port_), asio::redirect_error(asio::use_awaitable, ec));
    // The deadline may have passed just as the lookup finished, before there was a socket to close.
    if (!ec && timedOut_) ec = asio::error::operation_aborted;
    if (ec) co_return errors::Fail(NetError(fmt::format("lookup {}", host_), ec));
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errors::Fail(NetError(fmt::format("dial {}:{}", host_, port_), ec));
    // If the peer's address can't be read, the flag stays false and the server is treated as a
    // remote one.
    error_code peerError;
    const auto peer = socket_.remote_endpoint(peerError);
    peerIsLoopback_ = !peerError && peer.address().is_loopback();

    auto greeting = co_await Read("greeting");
    if (!greeting) co_return errors::Fail(greeting.error());
    if (greeting->code != 220) co_return errors::Fail(Refused("connection", *greeting));

    // Only the local host is trusted with clear text, and the peer must really be loopback.
    const bool local = IsLocalName(host_) && peerIsLoopback_;
    // One of the two being set is enough, so that a password without a user name isn't quietly
    // dropped on the HELO path.
    const bool credentials = !auth_.username.empty() || !auth_.password.empty();

    // EHLO, and HELO for a local server without extensions.
    bool extended = false;
    // Stays empty after HELO, so every later lookup of an extension fails and MAIL FROM goes out
    // without parameters.
    std::vector<std::pair<std::string, std::string>> extensions;
    auto ehlo = co_await Command(fmt::format("EHLO {}", kLocalName), "EHLO");
    if (!ehlo) co_return errors::Fail(ehlo.error());
    if (ehlo->code == 250) {
      extended = true;
      extensions = ParseExtensions(*ehlo);
    } else if (!local) {
      // Without EHLO there is no STARTTLS: the message would cross the network in clear.
      co_return errors::Fail(errors::Error::Wrap(
          ErrUnencrypted, fmt::format("smtp: unencrypted connection: EHLO refused: {}", ehlo->Describe())));
    } else if (credentials) {
      co_return errors::Fail(errors::Error::Wrap(
          ErrNoAuth, fmt::format("smtp: server doesn't support AUTH: EHLO refused: {}", ehlo->Describe())));
    } else {
      auto helo = co_await Command(fmt::format("HELO {}", kLocalName), "HELO");
      if (!helo) co_return errors::Fail(helo.error());
      if (helo->code != 250) co_return errors::Fail(Refused("HELO", *helo));
    }

    // The local host is upgraded too when it offers STARTTLS. A failed upgrade ends the exchange;
    // there is no falling back to clear text.
    if (extended && Has(extensions, "STARTTLS")) {
      auto upgraded = co_await StartTls();
      if (!upgraded) co_return errors::Fail(upgraded.error());
      // What the server said before the handshake was unprotected and must be forgotten. It may
      // also offer more now: many servers announce AUTH only over TLS. The new list therefore
      // replaces the old one entirely.
      auto again = co_await Command(fmt::format("EHLO {}", kLocalName), "EHLO");
      if (!again) co_return errors::Fail(again.error());
      if (again->code != 250) co_return errors::Fail(Refused("EHLO", *again));
      extensions = ParseExtensions(*again);
    } else if (!local) {
      co_return errors::Fail(
          errors::Error::Wrap(ErrUnencrypted, "smtp: unencrypted connection: server doesn't offer STARTTLS"));
    }

    // This doesn't depend on credentials being set: after EHLO even empty ones go through
    // Authenticate and its checks. Only the HELO path reaches MAIL FROM without it.
    if (extended) {
      auto authenticated = co_await Authenticate(extensions, local);
      if (!authenticated) co_return errors::Fail(authenticated.error());
    }

    const Features features{.smtpUTF8 = Has(extensions, "SMTPUTF8")};
    // Called once, after authentication, on the thread that runs the exchange. The deadline can't
    // fire while it runs, so a slow composer holds up the loop. An exception from it leaves Run
    // and reaches the caller of SendMail.
    const std::string message = compose_(features);
    std::string mail = fmt::format("MAIL FROM:<{}>", from_);
    // Declared whenever the server offers it, even for a pure ASCII message, whereas SMTPUTF8 also
    // needs an octet above 127 in the message.
    if (Has(extensions, "8BITMIME")) mail += " BODY=8BITMIME";
    if (features.smtpUTF8 && HasEightBit(message)) mail += " SMTPUTF8";
    auto step = co_await Expect(mail, "MAIL FROM", 250);
    if (!step) co_return step;
    // 251 also accepts the recipient: the server will forward the message.
    step = co_await Expect(fmt::format("RCPT TO:<{}>", to_), "RCPT TO", 250, 251);
    if (!step) co_return step;
    step = co_await Expect("DATA", "DATA", 354);
    if (!step) co_return step;
    // Uses Write rather than Command, since the encoded data already ends with ".\r\n" and Command
    // would add another line end. The temporary string lives until the co_await is done.
    auto sent = co_await Write(EncodeData(message), "message data");
    if (!sent) co_return sent;
    auto accepted = co_await Read("message data");
    if (!accepted) co_return errors::Fail(accepted.error());
    if (accepted->code != 250) co_return errors::Fail(Refused("message data", *accepted));
    co_return co_await Expect("QUIT", "QUIT", 221);
  }

 private:
  static bool Has(const std::vector<std::pair<std::string, std::string>>& extensions, std::string_view keyword) {
    // The comparison is exact, so keywords must be asked for in upper case, the form
    // ParseExtensions gives them.
    return std::any_of(extensions.begin(), extensions.end(), [&](const auto& e) { return e.first == keyword; });
  }

  errors::Error NetError(std::string_view step, const error_code& ec) const {
    // Checked first because after Expire the code only tells that the socket was closed. With the
    // default limit the text is "smtp: time limit exceeded (30s)".
    if (timedOut_) {
      return errors::Error::Wrap(ErrTimeout, fmt::format("smtp: time limit exceeded ({})", DescribeDuration(timeout_)));
    }
    return errors::Error::New(fmt::format("smtp: {}: {}", step, ec.message()));
  }

  // The buffer only refers to `data`, which must stay alive and unchanged until the write
  // completes.
  asio::awaitable<errors::Result<void>> Write(std::string_view data, std::string_view step) {
    error_code ec;
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return errors::Fail(NetError(fmt::format("write {}", step), ec));
    co_return errors::Result<void>{};
  }

  // Reads line by line until the parser reports the last one. A read may bring in more than one
  // line; the surplus stays in buffer_ and is used first by the next round or the next call.
  asio::awaitable<errors::Result<Reply>> Read(std::string_view step) {
    ReplyParser parser;
    for (std::size_t lines = 0; lines < kMaxReplyLines; ++lines) {
      error_code ec;
      std::size_t n = 0;
      // The size limit makes a line without an end fail with not_found once 4096 octets are
      // buffered, instead of growing the string further.
      auto buffer = asio::dynamic_buffer(buffer_, kMaxReplyLine);
      if (tls_) {
        n = co_await asio::async_read_until(*tls_, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await asio::async_read_until(socket_, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == asio::error::not_found && !timedOut_) co_return errors::Fail(ErrLineTooLong);
      if (ec) co_return errors::Fail(NetError(fmt::format("read {} reply", step), ec));
      // n counts through the line feed: for "250 OK\r\n" it is 8, the view takes 7, and dropping
      // the CR leaves "250 OK". A bare LF is accepted as a line end too.
      std::string_view line(buffer_.data(), n - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto done = parser.Feed(line);
      // Only after Feed, because `line` points into buffer_.
      buffer_.erase(0, n);
      if (!done) co_return errors::Fail(done.error());
      if (*done) co_return parser.Take();
    }
    co_return errors::Fail(errors::Error::Wrap(ErrLineTooLong, "smtp: reply has too many lines"));
  }

  // Takes the line by value so that it can be wiped after sending, whether or not the write
  // worked; the AUTH line carries the password. Errors name `step` and never the line itself, for
  // the same reason.
  asio::awaitable<errors::Result<Reply>> Command(std::string line, std::string_view step) {
    line += "\r\n";
    auto sent = co_await Write(line, step);
    Cleanse(line);
    if (!sent) co_return errors::Fail(sent.error());
    co_return co_await Read(step);
  }

  // A command whose reply must carry `code` (or `alternative`, when given).
  asio::awaitable<errors::Result<void>> Expect(std::string line, std::string_view step, int code, int alternative = 0) {
    auto reply = co_await Command(std::move(line), step);
    if (!reply) co_return errors::Fail(reply.error());
    if (reply->code != code && reply->code != alternative) co_return errors::Fail(Refused(step, *reply));
    co_return errors::Result<void>{};
  }

  asio::awaitable<errors::Result<void>> StartTls() {
    auto reply = co_await Command("STARTTLS", "STARTTLS");
    if (!reply) co_return errors::Fail(reply.error());
    if (reply->code != 220) co_return errors::Fail(Refused("STARTTLS", *reply));
    // Anything sent before the handshake would be read as if it came over TLS.
    if (!buffer_.empty()) {
      co_return errors::Fail(errors::Error::Wrap(ErrTLS, "smtp: TLS failure: data after the STARTTLS reply"));
    }

    // A fresh client context for this connection. Each failure below ends the exchange, so nothing
    // is sent through a stream whose handshake didn't succeed.
    tlsContext_.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = tlsContext_->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      co_return errors::Fail(errors::Error::Wrap(ErrTLS, "smtp: TLS failure: cannot load the trusted roots"));
    }
    tlsContext_->set_verify_mode(ssl::verify_peer);
    // From here on Write and Read use the TLS stream.
    tls_.emplace(socket_, *tlsContext_);
    SSL* tls = tls_->native_handle();
    error_code literal;
    // Only the error matters: it tells an address literal from a host name, and the two are
    // verified differently.
    asio::ip::make_address(host_, literal);
    const bool isAddress = !literal;
    bool configured = false;
    if (isAddress) {
      // The certificate must list this very address. No server name is sent, since SNI carries
      // host names only.
      configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host_.c_str()) == 1;
    } else {
      // A wildcard must fill its whole label: "*" can match, "mx*" can't.
      SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // The first call tells the server which certificate to present, the second has the
      // certificate checked for that name. Without the second, verify_peer would accept any
      // certificate that chains to a trusted root, whatever host it was issued for.
      configured = SSL_set_tlsext_host_name(tls, host_.c_str()) == 1 && SSL_set1_host(tls, host_.c_str()) == 1;
    }
    if (!configured) co_return errors::Fail(errors::Error::Wrap(ErrTLS, "smtp: TLS failure: bad server name"));

    error_code ec;
    co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (timedOut_) co_return errors::Fail(NetError("TLS handshake", ec));
      // The verification result names the actual cause, such as an expired certificate, where the
      // handshake's own error is general.
      const long verify = SSL_get_verify_result(tls);
      std::string detail = verify != X509_V_OK
                               ? fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify))
                               : ec.message();
      co_return errors::Fail(errors::Error::Wrap(ErrTLS, fmt::format("smtp: TLS failure: {}", detail)));
    }
    co_return errors::Result<void>{};
  }

  // All three checks come before the credentials are put together, so a refusal here has sent
  // nothing secret.
  asio::awaitable<errors::Result<void>> Authenticate(const std::vector<std::pair<std::string, std::string>>& extensions,
                                                     bool local) {
    if (!Has(extensions, "AUTH")) co_return errors::Fail(ErrNoAuth);
    if (!tls_ && !local) co_return errors::Fail(ErrUnencrypted);
    // The match is exact, including case: credentials for "Mail" aren't sent to "mail".
    if (BareHost(auth_.host) != host_) co_return errors::Fail(ErrWrongHost);

    // PLAIN is identity, NUL, user name, NUL, password. With no identity, user "u" and password
    // "p" that makes 4 octets, or 8 characters in Base64.
    std::string credentials = auth_.identity;
    credentials += '\0';
    credentials += auth_.username;
    credentials += '\0';
    credentials += auth_.password;
    std::string line = "AUTH PLAIN " + Base64(credentials);
    // The encoded copy is moved into Command, which wipes it after the write.
    Cleanse(credentials);
    auto reply = co_await Command(std::move(line), "AUTH");
    if (!reply) co_return errors::Fail(reply.error());
    if (reply->code == 334) {
      // PLAIN sends everything at once; a challenge means the server wants something else.
      co_return errors::Fail(errors::Error::Wrap(ErrRefused, "smtp: AUTH refused: unexpected server challenge"));
    }
    if (reply->code != 235) co_return errors::Fail(Refused("AUTH", *reply));
    co_return errors::Result<void>{};
  }

  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<ssl::context> tlsContext_;
  // Refers to socket_ and uses tlsContext_, so it is declared after both and destroyed before
  // them.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  // Octets received but not yet parsed. Clear and TLS reads share it, which is why StartTls
  // insists that it is empty before the handshake.
  std::string buffer_;
  std::string host_;
  std::int64_t port_;
  // This reference, the two views and compose_ belong to the caller of SendMail and must outlive
  // the exchange; only the host is copied.
  const PlainAuth& auth_;
  std::string_view from_;
  std::string_view to_;
  const Composer& compose_;
  std::chrono::nanoseconds timeout_;
  bool timedOut_ = false;
  bool peerIsLoopback_ = false;
};

// The exchange on the io_context of the calling loop: the task waits for it without holding the
// thread. The resumption is posted, so that the exchange's own coroutine has ended when the
// awaiting task goes on (and may destroy this object).
class ExchangeOnLoop {
 public:
  ExchangeOnLoop(asio::io_context& io, std::string host, std::int64_t port, const PlainAuth& auth,
                 std::string_view from, std::string_view to, const Composer& compose, std::chrono::nanoseconds timeout)
      : io_(io),
        session_(io, std::move(host), port, auth, from, to, compose, timeout),
        deadline_(io),
        timeout_(timeout) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    carry_.Take();
    // The timer starts before the exchange is spawned, so the host lookup counts towards the
    // limit.
    deadline_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
    deadline_.async_wait([this](const error_code& ec) {
      if (!ec) session_.Expire();  // a cancelled deadline touches nothing: this may be gone
    });
    asio::co_spawn(io_, session_.Run(), [this, awaiting](const std::exception_ptr& e, errors::Result<void> r) {
      // The exception is looked at first, because `r` is then just a default value and would pass
      // for success.
      if (e) {
        unexpected_ = e;
      } else {
        result_ = std::move(r);
      }
      deadline_.cancel();
      asio::post(io_, [this, awaiting] { carry_.Resume(awaiting); });
    });
  }
  errors::Result<void> await_resume() {
    // Rethrown in the awaiting task, as if Run had been called there. Without an exception the
    // completion handler has set result_.
    if (unexpected_) std::rethrow_exception(unexpected_);
    return std::move(*result_);
  }

 private:
  asio::io_context& io_;
  Session session_;
  asio::steady_timer deadline_;
  std::chrono::nanoseconds timeout_;
  std::optional<errors::Result<void>> result_;
  std::exception_ptr unexpected_;
  async::detail::AmbientCarry carry_;
};

// The exchange on an io_context of its own, blocking the calling thread until it ends.
errors::Result<void> ExchangeInPlace(std::string host, std::int64_t port, const PlainAuth& auth, std::string_view from,
                                     std::string_view to, const Composer& compose, std::chrono::nanoseconds timeout) {
  // Declared first so that it is destroyed last: the session and the timer below both use it.
  asio::io_context io;
  Session session(io, std::move(host), port, auth, from, to, compose, timeout);
  asio::steady_timer deadline(io);
  deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  deadline.async_wait([&](const error_code& ec) {
    if (!ec) session.Expire();
  });

  std::optional<errors::Result<void>> result;
  std::exception_ptr unexpected;
  asio::co_spawn(io, session.Run(), [&](const std::exception_ptr& e, errors::Result<void> r) {
    if (e) {
      unexpected = e;
    } else {
      result = std::move(r);
    }
    // run() returns only when no work is left. With the timer still pending, a finished exchange
    // would block the thread until the limit passed, 30 seconds by default.
    deadline.cancel();
  });
  // Lookup, exchange and timer all run inside this call, which is why the handlers above can
  // capture locals by reference.
  io.run();
  if (unexpected) std::rethrow_exception(unexpected);
  return *result;
}

}  // namespace

async::Task<errors::Result<void>> SendMail(const Server& server, const PlainAuth& auth, std::string_view from,
                                           std::string_view to, std::string_view message) {
  // The composer holds a view and copies the text when called. It lives in this coroutine's frame,
  // which stays until the inner task, holding a reference to it, has ended.
  const Composer fixed = [message](const Features&) { return std::string(message); };
  co_return co_await SendMail(server, auth, from, to, fixed);
}

async::Task<errors::Result<void>> SendMail(const Server& server, const PlainAuth& auth, std::string_view from,
                                           std::string_view to, const Composer& compose) {
  // A line break in an address would end the MAIL FROM or RCPT TO line early and turn the rest
  // into a command of its own.
  if (HasLineBreak(from) || HasLineBreak(to)) co_return errors::Fail(ErrLineBreak);
  if (server.port < 1 || server.port > 65535) co_return errors::Fail(ErrInvalidPort);
  if (server.timeout <= std::chrono::nanoseconds::zero()) {
    co_return errors::Fail(errors::Error::New("smtp: the time limit must be positive"));
  }
  const auto timeout = std::min(server.timeout, kMaxTimeout);
  // Null when the calling thread has no loop; the exchange then blocks that thread and completes
  // without suspending the task.
  if (asio::io_context* io = async::CurrentIoContext()) {
    co_return co_await ExchangeOnLoop(*io, BareHost(server.host), server.port, auth, from, to, compose, timeout);
  }
  co_return ExchangeInPlace(BareHost(server.host), server.port, auth, from, to, compose, timeout);
}

}  // namespace smtp
