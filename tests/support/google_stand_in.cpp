#include "support/google_stand_in.h"

#include <httpclient/form.h>
#include <web/app.h>
#include <web/bind.h>
#include <web/ctx.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

web::MaybeError JsonReply(web::Ctx& c, int status, const nlohmann::json& body) {
  c.Status(status);
  return c.JSON(body);
}

}  // namespace

std::string GoogleProfile::ToJSON() const {
  return nlohmann::ordered_json{{"id", id},          {"email", email},          {"verified_email", verifiedEmail},
                                {"name", name},      {"given_name", givenName}, {"family_name", familyName},
                                {"picture", picture}}
      .dump();
}

GoogleStandIn::GoogleStandIn(Client client) : client_(std::move(client)) {
  app_ = std::make_unique<web::App>(web::Options{.workerThreads = 4, .ioThreads = 1});

  app_->Get("/o/oauth2/auth", [this](web::Ctx& c) -> async::Task<web::MaybeError> {
    if (c.Query("client_id") != client_.id) co_return JsonReply(c, 400, {{"error", "invalid_client"}});
    if (c.Query("response_type") != "code") co_return JsonReply(c, 400, {{"error", "unsupported_response_type"}});
    if (c.Query("redirect_uri") != client_.redirectURL)
      co_return JsonReply(c, 400, {{"error", "redirect_uri_mismatch"}});
    std::vector<httpclient::Field> back;
    {
      std::lock_guard lock(mutex_);
      if (consent_) {
        const std::string code = "code-" + std::to_string(++counter_);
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
    if (auto body = web::BindBody(c); body && body->is_object()) {
      for (const auto& [k, v] : body->items()) call.form[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    auto field = [&call](const char* name) {
      const auto it = call.form.find(name);
      return it == call.form.end() ? std::string{} : it->second;
    };
    std::lock_guard lock(mutex_);
    auto answer = [&](int status, const nlohmann::json& body) {
      call.status = status;
      tokenCalls_.push_back(call);
      return JsonReply(c, status, body);
    };
    if (field("client_id") != client_.id || field("client_secret") != client_.secret) {
      co_return answer(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    }
    if (field("grant_type") != "authorization_code") co_return answer(400, {{"error", "unsupported_grant_type"}});
    if (field("redirect_uri") != client_.redirectURL) co_return answer(400, {{"error", "redirect_uri_mismatch"}});
    const auto grant = codes_.find(field("code"));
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
    c.Status(it->second.status);
    co_return c.Send(it->second.body, "application/json; charset=UTF-8");
  });

  auto bound = app_->Bind("127.0.0.1", 0);
  if (!bound) throw std::runtime_error("google stand-in: " + bound.error().Text());
  port_ = *bound;
  thread_ = std::thread([this] { (void)app_->Serve(); });
}

GoogleStandIn::~GoogleStandIn() {
  (void)app_->Shutdown(std::chrono::seconds(5));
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

}  // namespace testsupport
