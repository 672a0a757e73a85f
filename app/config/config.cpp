/*
 * Binds environment variables to the fields of the configuration records and holds the one
 * process-wide record. Each table ties a variable and its default to a typed member pointer;
 * loadEnv fills a record by walking its table, and Settings lists the same tables without reading
 * any values. load first merges `.env` into the environment, then fills section after section,
 * logging a section that fails and going on with the next. Init runs load once behind a once flag,
 * and Get goes through Init, so a reader gets the filled record whichever is called first.
 */
#include "config/config.h"

#include "dotenv/dotenv.h"
#include "proclog/proclog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace config {

// The tables list each record's fields in declaration order; that order decides where a failing
// field stops its section.

template <>
struct Fields<ServerConfig> {
  // A default takes the same path as a value from the environment: "SERVER_PORT,3000" yields the
  // text "3000", which is then parsed as a number. With SERVER_WORKER_THREADS=many the section
  // stops at the third entry: Port and Host are kept, while MaxConnections stays 0 instead of
  // becoming 10000.
  static constexpr auto kFields = std::to_array<FieldDesc<ServerConfig>>({
      {"Port", "SERVER_PORT,3000", &ServerConfig::Port, "listening port"},
      {"Host", "SERVER_HOST,0.0.0.0", &ServerConfig::Host, "listening address (IPv4)"},
      {"WorkerThreads", "SERVER_WORKER_THREADS,0", &ServerConfig::WorkerThreads,
       "threads for the work that must block: bcrypt, the readiness probe's database check (0: "
       "several times the core count); requests themselves run on one io thread per core"},
      {"TrustedProxies", "SERVER_TRUSTED_PROXIES", &ServerConfig::TrustedProxies,
       "proxies (addresses or CIDR ranges) whose `X-Forwarded-For` names the client"},
      {"MaxConnections", "SERVER_MAX_CONNECTIONS,10000", &ServerConfig::MaxConnections,
       "client connections open at once; past it a new connection is closed at once (logged at most once a second). "
       "The server raises its soft file limit (`ulimit -n`) as far as this needs, up to the hard limit, and never "
       "holds more connections than the file limit allows less 256 descriptors kept for everything else; 0 or less: "
       "the hard file limit alone"},
      {"AssetsDir", "ASSETS_DIR", &ServerConfig::AssetsDir,
       "the folder of the files the server serves (`public/` for the back office, `swagger/` for the API page); "
       "empty: `assets` of the working directory when it holds the back office, else `share/kelvra/assets` beside "
       "the executable's folder"},
  });
};

template <>
struct Fields<DatabaseConfig> {
  // An entry whose text starts with a comma has no variable name, so the field's own name is
  // looked up: ",10" reads a variable called MaxIdleConns and falls back to 10. DB_PORT has no
  // default, so Port stays 0 when it is unset.
  static constexpr auto kFields = std::to_array<FieldDesc<DatabaseConfig>>({
      {"Host", "DB_HOST,localhost", &DatabaseConfig::Host, "MariaDB host"},
      {"Port", "DB_PORT", &DatabaseConfig::Port, "MariaDB port"},
      {"User", "DB_USER", &DatabaseConfig::User, "MariaDB user"},
      {"Password", "DB_PASSWORD", &DatabaseConfig::Password, "MariaDB password (secret)"},
      {"Name", "DB_NAME", &DatabaseConfig::Name, "database name"},
      {"SSLMode", ",disable", &DatabaseConfig::SSLMode, "read, not used"},
      {"MaxIdleConns", ",10", &DatabaseConfig::MaxIdleConns, "most idle pooled connections"},
      {"MaxOpenConns", ",100", &DatabaseConfig::MaxOpenConns,
       "most open connections; callers wait beyond it (0 or less: no limit)"},
      {"ConnMaxLifetime", ",1h", &DatabaseConfig::ConnMaxLifetime,
       "a connection is replaced after this long (0 or less: never)"},
  });
};

template <>
struct Fields<AuthConfig> {
  // The two expirations are plain integers counting seconds, while the Duration fields need a
  // unit: "10s" is accepted for AUTH_REFRESH_REUSE_INTERVAL, "10" is an error. Entries without a
  // default leave an empty text or 0 when the variable is absent.
  static constexpr auto kFields = std::to_array<FieldDesc<AuthConfig>>({
      {"JWTSecret", "AUTH_JWT_SECRET", &AuthConfig::JWTSecret, "key that signs access tokens (secret)"},
      {"JWTExpiration", "AUTH_JWT_EXPIRATION", &AuthConfig::JWTExpiration, "access-token lifetime in seconds"},
      {"RefreshExpiration", "AUTH_REFRESH_EXPIRATION", &AuthConfig::RefreshExpiration,
       "refresh-token lifetime in seconds"},
      {"RefreshReuseInterval", "AUTH_REFRESH_REUSE_INTERVAL,10s", &AuthConfig::RefreshReuseInterval,
       "a rotated refresh token presented again within this long gets a fresh token of its session once; later it "
       "ends the session"},
      {"LoginMaxFailures", "AUTH_LOGIN_MAX_FAILURES,5", &AuthConfig::LoginMaxFailures,
       "failed log-ins for one address from one client that lock the pair (0 or less: no lock)"},
      {"LoginFailureWindow", "AUTH_LOGIN_FAILURE_WINDOW,5m", &AuthConfig::LoginFailureWindow,
       "the period in which failed log-ins and limited requests are counted"},
      {"LoginLockout", "AUTH_LOGIN_LOCKOUT,15m", &AuthConfig::LoginLockout,
       "how long a locked pair or client address is refused"},
      {"ClientMaxFailures", "AUTH_CLIENT_MAX_FAILURES,50", &AuthConfig::ClientMaxFailures,
       "failed log-ins from one client address, over any addresses, that lock the client address (0 or less: no lock)"},
      {"RequestLimit", "AUTH_REQUEST_LIMIT,30", &AuthConfig::RequestLimit,
       "registrations, password-reset requests, completions, resets and replayed refresh tokens per client address "
       "and window (0 or less: no limit)"},
      {"TOTPKey", "AUTH_TOTP_KEY", &AuthConfig::TOTPKey,
       "key from which the key that seals two-factor secrets is derived; required for two-factor sign-in (secret)"},
      {"AdminRequireTOTP", "AUTH_ADMIN_REQUIRE_TOTP,false", &AuthConfig::AdminRequireTOTP,
       "administrators without two-factor sign-in are refused on the admin routes until they enable it"},
  });
};

template <>
struct Fields<GoogleOAuthConfig> {
  // Scopes has an empty binding text, so its variable is called Scopes and it has no default; the
  // value is a comma-separated list.
  static constexpr auto kFields = std::to_array<FieldDesc<GoogleOAuthConfig>>({
      {"ClientID", "OAUTH_GOOGLE_CLIENT_ID", &GoogleOAuthConfig::ClientID, "Google OAuth client id"},
      {"ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET", &GoogleOAuthConfig::ClientSecret,
       "Google OAuth client secret (secret)"},
      {"RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL", &GoogleOAuthConfig::RedirectURL, "Google OAuth redirect address"},
      {"Scopes", "", &GoogleOAuthConfig::Scopes, "Google OAuth scopes"},
      {"AuthURL", "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", &GoogleOAuthConfig::AuthURL,
       "Google authorisation address"},
      {"TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", &GoogleOAuthConfig::TokenURL,
       "Google token (code exchange) address"},
      {"UserInfoURL", "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo",
       &GoogleOAuthConfig::UserInfoURL, "Google user-info address"},
  });
};

// Must stay below the Google table: NestedMember instantiates the loader and lister of
// GoogleOAuthConfig, and both need that specialisation to be declared already.
template <>
struct Fields<OAuthConfig> {
  static constexpr auto kFields = std::to_array<FieldDesc<OAuthConfig>>({
      {"Google", "", NestedMember<&OAuthConfig::Google>(), ""},
  });
};

template <>
struct Fields<AppConfig> {
  // All fields here are texts, which are stored without parsing, so this section cannot fail. An
  // unusable time zone or address is therefore not noticed at this point.
  static constexpr auto kFields = std::to_array<FieldDesc<AppConfig>>({
      {"Name", "APP_NAME,Velmora", &AppConfig::Name, "application name"},
      {"Version", "APP_VERSION,1.0.0", &AppConfig::Version, "application version text"},
      {"Environment", "APP_ENVIRONMENT,development", &AppConfig::Environment,
       "`production` (in any case) marks cookies Secure; a value other than development or production is logged at "
       "start"},
      {"BaseURL", "APP_BASE_URL,http://localhost:5173", &AppConfig::BaseURL,
       "front-end address used in links and redirects"},
      {"ReportTimeZone", "REPORT_TIME_ZONE,UTC", &AppConfig::ReportTimeZone,
       "IANA time zone of the reports when a request names none"},
  });
};

template <>
struct Fields<EmailConfig> {
  // Order matters when a value is malformed: a bad EMAIL_SMTP_PORT stops the section before
  // Enabled, which then stays false. EMAIL_ENABLED takes only the words ParseBool knows; "yes" is
  // an error and leaves the durations after it at zero.
  static constexpr auto kFields = std::to_array<FieldDesc<EmailConfig>>({
      {"SMTPHost", "EMAIL_SMTP_HOST,localhost", &EmailConfig::SMTPHost, "SMTP server"},
      {"SMTPPort", "EMAIL_SMTP_PORT,587", &EmailConfig::SMTPPort, "SMTP port"},
      {"SMTPUser", "EMAIL_SMTP_USER", &EmailConfig::SMTPUser, "SMTP user"},
      {"SMTPPassword", "EMAIL_SMTP_PASSWORD", &EmailConfig::SMTPPassword, "SMTP password (secret)"},
      {"FromEmail", "EMAIL_FROM,noreply@kelvra.local", &EmailConfig::FromEmail, "sender address"},
      {"FromName", "EMAIL_FROM_NAME,Velmora", &EmailConfig::FromName, "sender name"},
      {"AdminEmail", "EMAIL_ADMIN,admin@kelvra.local", &EmailConfig::AdminEmail,
       "administrator address for new-user notices"},
      {"Enabled", "EMAIL_ENABLED,false", &EmailConfig::Enabled, "send mail at all"},
      {"SMTPTimeout", "EMAIL_SMTP_TIMEOUT,30s", &EmailConfig::SMTPTimeout, "time limit for talking to the SMTP server"},
      {"OutboxPoll", "EMAIL_OUTBOX_POLL,1s", &EmailConfig::OutboxPoll, "how often the sender looks for queued mail"},
      {"RetryBackoff", "EMAIL_RETRY_BACKOFF,30s", &EmailConfig::RetryBackoff,
       "wait before the first retry of a mail the SMTP server did not take; doubled each time, up to an hour"},
      {"RetryFor", "EMAIL_RETRY_FOR,24h", &EmailConfig::RetryFor,
       "how long a mail is retried after temporary failures before it is given up"},
      {"OutboxKey", "EMAIL_OUTBOX_KEY", &EmailConfig::OutboxKey,
       "key that seals queued mail in `kelvra_mail_outbox`: 32 bytes as 64 hex digits or base64; empty: derived from "
       "`AUTH_JWT_SECRET` (secret)"},
  });
};

template <>
struct Fields<config::I18n> {
  // The default contains a comma itself; the list conversion turns "en,pl" into the two items en
  // and pl.
  static constexpr auto kFields = std::to_array<FieldDesc<config::I18n>>({
      {"Langs", "I18N_LANGS,en,pl", &I18n::Langs, "read, not used"},
  });
};

template <>
struct Fields<PdfPrinter> {
  static constexpr auto kFields = std::to_array<FieldDesc<PdfPrinter>>({
      {"ServerUrl", "PDF_SERVER_URL,http://localhost:8000", &PdfPrinter::ServerUrl, "read, not used"},
  });
};

template <>
struct Fields<MetricsConfig> {
  // A malformed METRICS_PORT leaves Port at 0, which means no listener, and Host empty.
  static constexpr auto kFields = std::to_array<FieldDesc<MetricsConfig>>({
      {"Port", "METRICS_PORT,0", &MetricsConfig::Port,
       "port of the metrics listener (`GET /metrics`); 0: no metrics listener. Must differ from `SERVER_PORT`"},
      {"Host", "METRICS_HOST,127.0.0.1", &MetricsConfig::Host,
       "address of the metrics listener (IPv4); keep it private"},
  });
};

std::string DatabaseConfig::GetDSN() const {
  // User app, password pw, host localhost, port 3306 and name shop give
  // "app:pw@tcp(localhost:3306)/shop?" and the fixed options. Nothing is escaped, and an unset
  // DB_PORT shows up as port 0.
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port, Name);
}

// These calls instantiate loadStruct, so the table of each record must be declared above them. A
// new section needs its record, a table, an overload here, a line in Settings and a LoadSection
// call in load.
errors::Result<void> loadEnv(ServerConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(DatabaseConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(AuthConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(GoogleOAuthConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(OAuthConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(AppConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(EmailConfig& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(config::I18n& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(PdfPrinter& dst) { return loadStruct(dst); }
errors::Result<void> loadEnv(MetricsConfig& dst) { return loadStruct(dst); }

// The views in the result point into the static tables, so they stay valid for the life of the
// process.
std::vector<Setting> Settings() {
  std::vector<Setting> out;
  ListSettings<ServerConfig>(out);
  ListSettings<DatabaseConfig>(out);
  ListSettings<AuthConfig>(out);
  // Goes through the nested entry, so Google's variables appear at this place in the list.
  ListSettings<OAuthConfig>(out);
  ListSettings<AppConfig>(out);
  ListSettings<EmailConfig>(out);
  ListSettings<config::I18n>(out);
  ListSettings<PdfPrinter>(out);
  ListSettings<MetricsConfig>(out);
  return out;
}

namespace {

// Changes only A to Z and does not depend on the locale; bytes of multi-byte characters pass
// through and must match exactly.
char AsciiLower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The error texts name the variable and the offending value of a number, truth value or duration;
// secrets are texts, which cannot fail, so they never reach these entries.
template <class S>
void LoadSection(std::string_view section, S& dst) {
  // The error ends here instead of going to the caller, so one bad section does not keep the next
  // from loading. SERVER_PORT=abc logs the section name "server", then the variable and the
  // parser's reason; fields before the failing one keep their new values.
  if (auto r = loadEnv(dst); !r) {
    proclog::Error(fmt::format("not possible to load env variables for {} : {}", section, r.error().Text()));
  }
}

// Texts of different length are unequal, and nothing is trimmed: "Production" matches
// "production", but "production " with a trailing space does not.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Neither known word: the server runs as in development (cookies without Secure), which an operator
// who meant production should see. The value is no secret; it is shown printable and short.
void LogUnknownEnvironment(const AppConfig& app) {
  if (IsProduction(app) || IsDevelopment(app)) return;
  constexpr std::size_t kShown = 40;
  std::string shown;
  // Works byte by byte: a line break becomes one '?', and a two-byte UTF-8 character becomes two.
  // Bytes above 0x7f fail the test whether char is signed or not.
  for (const char ch : app.Environment.substr(0, kShown)) shown += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  // A value of 40 bytes is shown whole; one of 41 shows its first 40 and the dots.
  if (app.Environment.size() > kShown) shown += "...";
  proclog::Printf(
      "Warning: APP_ENVIRONMENT \"{}\" is neither development nor production: cookies are not marked Secure", shown);
}

}  // namespace

Config load() {
  Config cfg;
  // Has to come before the sections, because they look their variables up in the process
  // environment that this call completes. After a failure they still load from what the
  // environment holds.
  if (auto r = dotenv::Load(".env"); !r) {
    proclog::Error(fmt::format("not possible to load env: {}", r.error().Text()));
  }
  LoadSection("database", cfg.Database);
  LoadSection("server", cfg.Server);
  LoadSection("auth", cfg.Auth);
  // Fills the Google record directly, so the log names this section "oauth" and the nested
  // OAuthConfig table is not used on this path.
  LoadSection("oauth", cfg.OAuth.Google);
  LoadSection("app", cfg.App);
  // Needs the app section filled; before that, Environment is empty and the warning would appear
  // at each start.
  LogUnknownEnvironment(cfg.App);
  LoadSection("email", cfg.Email);
  LoadSection("i18n", cfg.I18n);
  LoadSection("pdf", cfg.Pdf);
  LoadSection("metrics", cfg.Metrics);
  return cfg;
}

namespace {
// The flag guards the only write to the record. Threads that arrive during the first load wait for
// it and then see the finished record, so later reads need no lock.
std::once_flag initOnce;
Config instance;
}  // namespace

void Init() {
  // load, and whatever it calls, must not call Init or Get: that would enter the same once flag
  // again while it is still running. If load throws, the flag stays unset and the next caller
  // tries again.
  std::call_once(initOnce, [] { instance = load(); });
}

// The reference stays valid and the record no longer changes once filled, so callers may keep it.
const Config& Get() {
  Init();
  return instance;
}

// Both tests can be false, as for "staging" or an empty value; do not treat one as the opposite of
// the other.
bool IsProduction(const AppConfig& app) { return EqualsIgnoringCase(app.Environment, "production"); }
bool IsDevelopment(const AppConfig& app) { return EqualsIgnoringCase(app.Environment, "development"); }

}  // namespace config
