/*
 * Answers a settings request in two steps: GetSettings obtains the build version, then
 * BuildSettings merges it with the configuration into one SettingsResponse. The to_json overloads
 * give that response its JSON form; nlohmann::json finds them by argument type, so they must stay
 * in the namespace of their structs. InitSettings binds the handler to its route, and nothing is
 * kept between requests.
 */
#include "delivery/web/api/settings.h"

#include "delivery/reply.h"
#include "delivery/request_text.h"
#include "service/authService/password.h"
#include "utils/nullable/nullable.h"
#include "utils/response/response.h"

#include <async/blocking.h>
#include <web/ctx.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api {

void to_json(nlohmann::ordered_json& j, const AppSettings& s) {
  j = nlohmann::ordered_json{{"name", s.Name},
                             {"environment", s.Environment},
                             {"base_url", s.BaseURL},
                             {"password_regex", s.PasswordRegex},
                             {"password_max_bytes", s.PasswordMaxBytes}};
}

void to_json(nlohmann::ordered_json& j, const ServerSettings& s) {
  j = nlohmann::ordered_json{{"port", s.Port}, {"host", s.Host}};
}

void to_json(nlohmann::ordered_json& j, const AuthSettings& s) {
  j = nlohmann::ordered_json{{"jwt_expiration", s.JWTExpiration}, {"refresh_expiration", s.RefreshExpiration}};
}

void to_json(nlohmann::ordered_json& j, const FeatureFlags& s) {
  j = nlohmann::ordered_json{{"email_enabled", s.EmailEnabled}, {"oauth_google", s.OAuthGoogle}};
}

void to_json(nlohmann::ordered_json& j, const SettingsResponse& s) {
  // ordered_json keeps keys in the order of insertion, so the order of these assignments is the
  // order in the reply.
  j = nlohmann::ordered_json::object();
  j["app"] = s.App;
  j["server"] = s.Server;
  j["auth"] = s.Auth;
  j["features"] = s.Features;
  j["version"] = s.Version;
}

// Copies the strings out of cfg, so the result does not refer back to it.
SettingsResponse BuildSettings(const config::Config& cfg, utils::version::Info version) {
  return SettingsResponse{
      .App = {.Name = cfg.App.Name,
              .Environment = cfg.App.Environment,
              .BaseURL = cfg.App.BaseURL,
              .PasswordRegex = std::string(kPasswordRegex),
              .PasswordMaxBytes = static_cast<std::int64_t>(service::authService::kBcryptMaxBytes)},
      .Server = {.Port = cfg.Server.Port, .Host = cfg.Server.Host},
      .Auth = {.JWTExpiration = cfg.Auth.JWTExpiration, .RefreshExpiration = cfg.Auth.RefreshExpiration},
      // Only the client id decides: the secret and the redirect address are not this reply's business.
      .Features = {.EmailEnabled = cfg.Email.Enabled, .OAuthGoogle = !cfg.OAuth.Google.ClientID.empty()},
      .Version = std::move(version),
  };
}

async::Task<::web::MaybeError> SettingsHandler::GetSettings(::web::Ctx& c) const {
  utils::version::Info version;
  // When GetInfo has to read the repository, the coroutine is suspended until a worker has the
  // result; otherwise the call is made directly, without a change of thread.
  if (utils::version::ReadsRepository()) {
    version = co_await async::Blocking([] { return utils::version::GetInfo(); });
  } else {
    version = utils::version::GetInfo();
  }
  SettingsResponse settings = BuildSettings(*cfg, std::move(version));
  co_return reply::Envelope(c, 200, utils::nullable::GetNil(std::move(settings)),
                            utils::nullable::GetNil(std::int64_t{0}), T_(c, utils::response::kMessageOk));
}

void InitSettings(::web::Router& api, const config::Config& cfg) {
  const SettingsHandler handler(cfg);
  auto settings = api.Group("/settings");
  // The lambda copies the handler because the local one ends with this function. A suspended
  // GetSettings still refers to that copy, so the route must outlive its requests.
  settings.Get("/", [handler](::web::Ctx& c) { return handler.GetSettings(c); });
}

}  // namespace delivery::web::api
