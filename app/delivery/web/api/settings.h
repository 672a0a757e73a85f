#pragma once

// GET /api/v1/settings: how the back end is configured, for the front end. Public; built again
// from the process-wide configuration and the build version on every request.

#include "config/config.h"
#include "utils/version/version.h"

#include <async/task.h>
#include <web/handler.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace web {
class Ctx;
class Router;
}  // namespace web

namespace delivery::web::api {

// The password rule that registration and password reset enforce, for checking on the client.
inline constexpr std::string_view kPasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

struct AppSettings {
  std::string Name;
  std::string Environment;
  std::string BaseURL;
  std::string PasswordRegex;
  std::int64_t PasswordMaxBytes = 0;  // bcrypt's limit, which the pattern cannot say
};

struct ServerSettings {
  std::int64_t Port = 0;
  std::string Host;
};

struct AuthSettings {
  std::int64_t JWTExpiration = 0;      // seconds
  std::int64_t RefreshExpiration = 0;  // seconds
};

struct FeatureFlags {
  bool EmailEnabled = false;
  bool OAuthGoogle = false;
};

struct SettingsResponse {
  AppSettings App;
  ServerSettings Server;
  AuthSettings Auth;
  FeatureFlags Features;
  utils::version::Info Version;
};

// Every member always present, in declaration order.
void to_json(nlohmann::ordered_json& j, const AppSettings& s);
void to_json(nlohmann::ordered_json& j, const ServerSettings& s);
void to_json(nlohmann::ordered_json& j, const AuthSettings& s);
void to_json(nlohmann::ordered_json& j, const FeatureFlags& s);
void to_json(nlohmann::ordered_json& j, const SettingsResponse& s);

// The settings of `cfg` with `version`. OAuthGoogle is on exactly when a Google client id is set.
SettingsResponse BuildSettings(const config::Config& cfg, utils::version::Info version);

class SettingsHandler {
 public:
  explicit SettingsHandler(const config::Config& cfg) : cfg(&cfg) {}

  // 200 {"message": T_("message_ok"), "items": SettingsResponse, "count": 0}. On the io thread,
  // but an unstamped build's walk of the repository runs on a worker.
  async::Task<::web::MaybeError> GetSettings(::web::Ctx& c) const;

 private:
  const config::Config* cfg;  // process-wide, outlives the routes
};

// The group /settings on `api` (/api/v1) with GET on its own path. `cfg` must outlive the routes.
void InitSettings(::web::Router& api, const config::Config& cfg);

}  // namespace delivery::web::api
