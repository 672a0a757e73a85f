// GET /api/v1/settings through the web layer: the envelope, every member present whatever the
// configuration holds, the feature flags and the fixed password rule.

#include "delivery/web/api/settings.h"
#include "config/config.h"
#include "delivery/web/error_handler.h"
#include "utils/version/version.h"

#include <web/app.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::ordered_json;

// The settings reply of an application configured with `cfg`, at `target`.
web::Response Fetch(const config::Config& cfg, std::string target = "/api/v1/settings") {
  // Each call builds its own application, so no state passes from one configuration to the next.
  // The error handler is installed as well, so a request that fails to match gets an error reply
  // and not the settings.
  web::App app(web::Options{.errorHandler = delivery::web::customErrorHandler});
  auto api = app.Group("/api/v1");
  // The route has to be registered before Dispatch runs. The configuration is the caller's object
  // and outlives the request, even when it is a temporary in the calling expression.
  delivery::web::api::InitSettings(api, cfg);
  // Dispatch hands the request straight to the router, so these tests need no port or running
  // server.
  return app.Dispatch(web::Request{.target = std::move(target)});
}

// A body that is not JSON makes parse throw, which fails the calling test. The ordered type keeps
// members as they stood in the reply, so the tests can check their order too.
ordered_json Body(const web::Response& r) { return ordered_json::parse(r.body); }

// The keys of a JSON object, in order.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

TEST(Settings, AnswersTheConfigurationInTheEnvelope) {
  config::Config cfg;
  cfg.App = {.Name = "Velmora", .Version = "9.9.9", .Environment = "staging", .BaseURL = "https://bo.example.test"};
  cfg.Server.Port = 8443;
  cfg.Server.Host = "127.0.0.1";
  // The secrets get recognisable values, so that a leak can be found by searching the raw body.
  cfg.Auth.JWTSecret = "never-shown";
  cfg.Auth.JWTExpiration = 900;
  cfg.Auth.RefreshExpiration = 604800;
  cfg.Email.Enabled = true;
  cfg.Email.SMTPPassword = "never-shown-either";
  cfg.OAuth.Google.ClientID = "client-id";
  cfg.OAuth.Google.ClientSecret = "client-secret";

  const web::Response r = Fetch(cfg);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json"));
  const ordered_json body = Body(r);
  // Translations are not loaded here, so the message is its key.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"message", "items", "count"}));
  EXPECT_EQ(body["message"], "message_ok");
  // The items member is an object and not a list here, and the count beside it is still expected
  // to be 0.
  EXPECT_EQ(body["count"], 0);

  const ordered_json& items = body["items"];
  EXPECT_EQ(Keys(items), (std::vector<std::string>{"app", "server", "auth", "features", "version"}));
  // Equality on ordered JSON compares members in sequence, so an added, missing or reordered
  // member fails here.
  EXPECT_EQ(items["app"], (ordered_json{{"name", "Velmora"},
                                        {"environment", "staging"},
                                        {"base_url", "https://bo.example.test"},
                                        {"password_regex", R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)"},
                                        {"password_max_bytes", 72}}));
  EXPECT_EQ(items["server"], (ordered_json{{"port", 8443}, {"host", "127.0.0.1"}}));
  EXPECT_EQ(items["auth"], (ordered_json{{"jwt_expiration", 900}, {"refresh_expiration", 604800}}));
  EXPECT_EQ(items["features"], (ordered_json{{"email_enabled", true}, {"oauth_google", true}}));

  // The build date is checked by key alone, since two readings of it may differ. Version and
  // commit are compared with what the running binary reports about itself.
  const utils::version::Info info = utils::version::GetInfo();
  EXPECT_EQ(Keys(items["version"]), (std::vector<std::string>{"version", "commit", "build_date"}));
  EXPECT_EQ(items["version"]["version"], info.Version);
  EXPECT_EQ(items["version"]["commit"], info.Commit);

  // The search covers the whole body, not just the known members. "never-shown" is also the start
  // of "never-shown-either", so one search covers both the token secret and the mail password.
  for (const char* secret : {"never-shown", "client-secret"}) EXPECT_EQ(r.body.find(secret), std::string::npos);
}

// A default configuration must not make members disappear or turn into null: numbers come out as 0
// and flags as false.
TEST(Settings, EmptyConfigurationIsReportedAsItIs) {
  const ordered_json items = Body(Fetch(config::Config{}))["items"];
  EXPECT_EQ(items["app"]["name"], "");
  EXPECT_EQ(items["app"]["environment"], "");
  EXPECT_EQ(items["app"]["base_url"], "");
  EXPECT_EQ(items["server"], (ordered_json{{"port", 0}, {"host", ""}}));
  EXPECT_EQ(items["auth"], (ordered_json{{"jwt_expiration", 0}, {"refresh_expiration", 0}}));
  EXPECT_EQ(items["features"], (ordered_json{{"email_enabled", false}, {"oauth_google", false}}));
}

TEST(Settings, PasswordRuleIsFixedAndWorksOnTheClient) {
  config::Config other;
  other.App.Name = "Other";
  // Two different configurations are asked, so a rule that depended on the settings would show up
  // as a difference.
  const std::string a = Body(Fetch(config::Config{}))["items"]["app"]["password_regex"];
  const std::string b = Body(Fetch(other))["items"]["app"]["password_regex"];
  EXPECT_EQ(a, b);
  // The length guards against characters lost or doubled by escaping: 1 for the anchor, 11 + 11 +
  // 8 for the three lookaheads, 6 for the length part and 1 for the end make 38.
  EXPECT_EQ(a.size(), 38u);
  // The front end applies it as a JavaScript expression; std::regex's ECMAScript grammar is that one.
  const std::regex rule(a, std::regex::ECMAScript);
  // Exactly 10 characters with a capital, a small letter and a digit, so this is the shortest
  // password that passes. Each case below breaks one condition.
  EXPECT_TRUE(std::regex_match("Abcdefgh1x", rule));
  EXPECT_FALSE(std::regex_match("Abcdefgh1", rule));   // 9 characters
  EXPECT_FALSE(std::regex_match("abcdefgh1x", rule));  // no capital
  EXPECT_FALSE(std::regex_match("ABCDEFGH1X", rule));  // no small letter
  EXPECT_FALSE(std::regex_match("Abcdefghij", rule));  // no digit
}

TEST(Settings, TrailingSlashAndLetterCaseAnswerTheSame) {
  config::Config cfg;
  cfg.App.Name = "Velmora";
  ordered_json plain = Body(Fetch(cfg));
  // The first target differs from the plain one by its slash and the second by its case, so a
  // failure points at one routing rule.
  for (const char* target : {"/api/v1/settings/", "/API/V1/SETTINGS"}) {
    SCOPED_TRACE(target);
    const web::Response r = Fetch(cfg, target);
    ASSERT_EQ(r.status, 200);
    ordered_json other = Body(r);
    // An unstamped build takes its date from the clock at each request.
    plain["items"]["version"].erase("build_date");
    // The date is removed from both sides before comparing. On the second pass plain has lost it
    // already, and erasing an absent key does nothing.
    other["items"]["version"].erase("build_date");
    EXPECT_EQ(other, plain);
  }
}

// Sets environment variables for one scope and puts the previous values back.
class ScopedEnv {
 public:
  // An empty optional means that the variable must be unset, which differs from setting it to an
  // empty text. Map keys are unique, so each variable is saved once, with its true previous value.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      // The old value is copied at once, because the pointer from getenv may become invalid when
      // the variable is changed on the next line.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again and not left behind empty.
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  // A copy would restore the same variables a second time, possibly over values set in between, so
  // copying is ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Name and previous value of each changed variable; no value means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The same rules from the environment, as the process reads it at start-up.
TEST(Settings, GoogleFlagAndLifetimesFromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool oauthGoogle;
    std::int64_t jwtExpiration;
  };
  // The client id alone turns the Google flag on, and a secret without an id does not. An unset
  // lifetime is reported as 0.
  const std::vector<Case> cases = {
      {"nothing set",
       {{"OAUTH_GOOGLE_CLIENT_ID", std::nullopt},
        {"OAUTH_GOOGLE_CLIENT_SECRET", std::nullopt},
        {"AUTH_JWT_EXPIRATION", std::nullopt}},
       false,
       0},
      {"client id only",
       {{"OAUTH_GOOGLE_CLIENT_ID", "abc.apps.example"},
        {"OAUTH_GOOGLE_CLIENT_SECRET", std::nullopt},
        {"AUTH_JWT_EXPIRATION", "900"}},
       true,
       900},
      {"secret only",
       {{"OAUTH_GOOGLE_CLIENT_ID", std::nullopt},
        {"OAUTH_GOOGLE_CLIENT_SECRET", "s3cret"},
        {"AUTH_JWT_EXPIRATION", std::nullopt}},
       false,
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The guard lives for one pass of the loop, so each case starts from the original environment
    // and a failed check cannot leak its values into the next.
    ScopedEnv env(tc.env);
    // A name set in the developer's own shell would hide the default that is checked below.
    ScopedEnv name({{"APP_NAME", std::nullopt}});
    // load has to run after both guards are in place, since it reads the variables at the moment
    // of the call.
    const ordered_json items = Body(Fetch(config::load()))["items"];
    EXPECT_EQ(items["features"]["oauth_google"], tc.oauthGoogle);
    EXPECT_EQ(items["auth"]["jwt_expiration"], tc.jwtExpiration);
    EXPECT_EQ(items["app"]["name"], "Velmora");  // the default
  }
}

}  // namespace
