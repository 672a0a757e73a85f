/*
 * Plays Google on loopback in two ways. GoogleStandIn carries a whole sign-in through its maps:
 * the current consent is stored under a code, the code is exchanged for an access token, and the
 * token fetches the stored user-info reply. Its handlers and the test's calls meet at one mutex.
 * SilentGoogle accepts connections and reads from them on one polling thread, but never writes an
 * answer.
 */
#include "support/google_stand_in.h"

#include <httpclient/form.h>
#include <web/app.h>
#include <web/bind.h>
#include <web/ctx.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

web::MaybeError JsonReply(web::Ctx& c, int status, const nlohmann::json& body) {
  c.Status(status);
  return c.JSON(body);
}

}  // namespace

std::string GoogleProfile::ToJSON() const {
  // ordered_json keeps the keys as written here, where plain json would sort them.
  return nlohmann::ordered_json{{"id", id},          {"email", email},          {"verified_email", verifiedEmail},
                                {"name", name},      {"given_name", givenName}, {"family_name", familyName},
                                {"picture", picture}}
      .dump();
}

GoogleStandIn::GoogleStandIn(Client client) : client_(std::move(client)) {
  app_ = std::make_unique<web::App>(web::Options{.workerThreads = 4, .ioThreads = 1});

  app_->Get("/o/oauth2/auth", [this](web::Ctx& c) -> async::Task<web::MaybeError> {
    // A bad request gets a 400 directly; only a request that passes all three checks is
    // redirected.
    if (c.Query("client_id") != client_.id) co_return JsonReply(c, 400, {{"error", "invalid_client"}});
    if (c.Query("response_type") != "code") co_return JsonReply(c, 400, {{"error", "unsupported_response_type"}});
    if (c.Query("redirect_uri") != client_.redirectURL)
      co_return JsonReply(c, 400, {{"error", "redirect_uri_mismatch"}});
    std::vector<httpclient::Field> back;
    {
      std::lock_guard lock(mutex_);
      // Consent is read, not consumed, so it holds for later requests until changed. With none
      // set, the user is sent back with access_denied.
      if (consent_) {
        const std::string code = "code-" + std::to_string(++counter_);
        // The grant copies the reply, so a later Consent call does not alter codes already issued.
        // Codes and tokens share counter_: a first sign-in gets code-1, then a token ending in 2.
        codes_[code] = Grant{.reply = *consent_, .used = false};
        back.emplace_back("code", code);
      } else {
        back.emplace_back("error", "access_denied");
      }
    }
    back.emplace_back("state", c.Query("state"));
    co_return c.Redirect(client_.redirectURL + "?" + httpclient::EncodeForm(back), 302);
  });

  app_->Post("/token", [this](web::Ctx& c) -> async::Task<web::MaybeError> {
    TokenCall call{.contentType = std::string(c.Header("Content-Type")),
                   .authorization = std::string(c.Header("Authorization")),
                   .form = {},
                   .status = 0};
    // Values that are not strings are kept as JSON text, so 5 becomes "5". Without a usable body
    // the form stays empty and the checks below see empty fields.
    if (auto body = web::BindBody(c); body && body->is_object()) {
      for (const auto& [k, v] : body->items()) call.form[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    auto field = [&call](const char* name) {
      const auto it = call.form.find(name);
      return it == call.form.end() ? std::string{} : it->second;
    };
    std::lock_guard lock(mutex_);
    // Every outcome goes through here, so refused calls are recorded too. It touches tokenCalls_
    // and therefore needs the lock taken above.
    auto answer = [&](int status, const nlohmann::json& body) {
      call.status = status;
      tokenCalls_.push_back(call);
      return JsonReply(c, status, body);
    };
    if (field("client_id") != client_.id || field("client_secret") != client_.secret) {
      co_return answer(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    }
    if (field("grant_type") != "authorization_code") co_return answer(400, {{"error", "unsupported_grant_type"}});
    // This comes before the code is looked up, so a wrong redirect_uri does not use the code up.
    if (field("redirect_uri") != client_.redirectURL) co_return answer(400, {{"error", "redirect_uri_mismatch"}});
    const auto grant = codes_.find(field("code"));
    // Used codes stay in the map, and a second exchange gets the same invalid_grant as an unknown
    // code.
    if (grant == codes_.end() || grant->second.used) {
      co_return answer(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
    }
    grant->second.used = true;
    const std::string token = "ya29.stand-in-" + std::to_string(++counter_);
    tokens_[token] = grant->second.reply;
    co_return answer(200, {{"access_token", token},
                           {"expires_in", 3599},
                           {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                           {"token_type", "Bearer"}});
  });

  app_->Get("/oauth2/v2/userinfo", [this](web::Ctx& c) -> async::Task<web::MaybeError> {
    const std::string authorization(c.Header("Authorization"));
    std::lock_guard lock(mutex_);
    // Recorded before the token is checked, so rejected requests appear in the list as well.
    userInfoAuthorizations_.push_back(authorization);
    constexpr std::string_view kBearer = "Bearer ";
    const auto it =
        authorization.starts_with(kBearer) ? tokens_.find(authorization.substr(kBearer.size())) : tokens_.end();
    if (it == tokens_.end()) {
      co_return JsonReply(c, 401,
                          {{"error",
                            {{"code", 401},
                             {"message", "Request is missing required authentication credential."},
                             {"status", "UNAUTHENTICATED"}}}});
    }
    // Status and body go out exactly as stored, which lets ConsentWithUserInfo deliver error
    // replies or malformed bodies.
    c.Status(it->second.status);
    co_return c.Send(it->second.body, "application/json; charset=UTF-8");
  });

  // Port 0 lets the system pick a free port. Binding before the thread starts means port_ is set
  // once the constructor returns.
  auto bound = app_->Bind("127.0.0.1", 0);
  if (!bound) throw std::runtime_error("google stand-in: " + bound.error().Text());
  port_ = *bound;
  thread_ = std::thread([this] { (void)app_->Serve(); });
}

GoogleStandIn::~GoogleStandIn() {
  (void)app_->Shutdown(std::chrono::seconds(5));
  // The handlers use this object's members, so Serve must have returned before those are
  // destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string GoogleStandIn::AuthURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o/oauth2/auth"; }
std::string GoogleStandIn::TokenURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
std::string GoogleStandIn::UserInfoURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/oauth2/v2/userinfo";
}

void GoogleStandIn::Consent(std::optional<GoogleProfile> profile) {
  std::lock_guard lock(mutex_);
  if (profile) {
    consent_ = UserInfoReply{.status = 200, .body = profile->ToJSON()};
  } else {
    consent_.reset();
  }
}

void GoogleStandIn::ConsentWithUserInfo(int status, std::string body) {
  std::lock_guard lock(mutex_);
  consent_ = UserInfoReply{.status = status, .body = std::move(body)};
}

std::vector<GoogleStandIn::TokenCall> GoogleStandIn::TokenCalls() const {
  std::lock_guard lock(mutex_);
  return tokenCalls_;
}

std::vector<std::string> GoogleStandIn::UserInfoAuthorizations() const {
  std::lock_guard lock(mutex_);
  return userInfoAuthorizations_;
}

// The address keeps port 0, so the system chooses one and getsockname reads it back for TokenURL.
SilentGoogle::SilentGoogle() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 512) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "silent Google: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SilentGoogle::~SilentGoogle() {
  // The thread sees the flag within about 50 ms, when its poll times out. The listener is closed
  // only after the join because the thread still polls it.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

std::string SilentGoogle::TokenURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

// Peers belong to this thread alone and need no lock; the counters are atomic because tests read
// them meanwhile. In each round polled[0] is the listener and polled[i] is peers[i - 1].
void SilentGoogle::Serve() {
  struct Peer {
    int fd;
    std::string head;
    bool waiting = false;
  };
  std::vector<Peer> peers;
  while (!stopping_) {
    std::vector<pollfd> polled{{listener_, POLLIN, 0}};
    for (const Peer& p : peers) polled.push_back({p.fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 50) <= 0) continue;
    if ((polled[0].revents & POLLIN) != 0) {
      if (const int fd = accept(listener_, nullptr, nullptr); fd >= 0) {
        // The new peer has no entry in polled yet, so the loop below leaves it for the next round.
        peers.push_back({fd, {}});
        ++accepted_;
      }
    }
    // Going backwards keeps the lower indexes valid after an erase: when i = 2 removes peers[1], i
    // = 1 still means peers[0]. With no peers polled, i starts at 0 and the loop is skipped.
    for (std::size_t i = polled.size() - 1; i >= 1; --i) {
      if (polled[i].revents == 0) continue;
      Peer& p = peers[i - 1];
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Only the head is kept, to see that a whole request came; the body is read and dropped.
        if (!p.waiting) {
          p.head.append(buffer, static_cast<std::size_t>(n));
          // Searching the collected head, not just the last read, finds a blank line split over
          // two reads. Each peer is counted once, since waiting is then set.
          if (p.head.find("\r\n\r\n") != std::string::npos) {
            p.waiting = true;
            ++waiting_;
          }
        }
        continue;
      }
      // The caller gave up.
      if (p.waiting) --waiting_;
      // Reached on end of stream or a read error.
      close(p.fd);
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  for (const Peer& p : peers) close(p.fd);
  waiting_ = 0;
}

}  // namespace testsupport
