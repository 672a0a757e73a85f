/*
 * Binds configuration records to environment variables and fills one process-wide Config from
 * them. Each Fields table drives loadStruct through the matching loadEnv overload. load brings in
 * .env, then reads the sections one after another, logging a section's error and going on to the
 * next. Init runs load under a once flag, and Get goes through Init, so a reader sees the record
 * only after it has been filled.
 */
#include "config/config.h"

#include "dotenv/dotenv.h"
#include "proclog/proclog.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace config {

// The tables list each record's fields in declaration order; that order decides where a failing
// field stops its section.

template <>
struct Fields<ServerConfig> {
  // The array size must match the number of entries: a size too large still compiles, but leaves a
  // blank entry with a null member pointer. A malformed SERVER_PORT stops the section at its first
  // entry, so Host stays empty and MaxConnections stays 0 instead of taking their defaults.
  static constexpr std::array<FieldDesc<ServerConfig>, 5> kFields{{
      {"Port", "SERVER_PORT,3000", &ServerConfig::Port},
      {"Host", "SERVER_HOST,0.0.0.0", &ServerConfig::Host},
      {"WorkerThreads", "SERVER_WORKER_THREADS,0", &ServerConfig::WorkerThreads},
      {"TrustedProxies", "SERVER_TRUSTED_PROXIES", &ServerConfig::TrustedProxies},
      {"MaxConnections", "SERVER_MAX_CONNECTIONS,10000", &ServerConfig::MaxConnections},
  }};
};

template <>
struct Fields<DatabaseConfig> {
  // The last four bindings start with a comma and name no variable, so the field's own name is
  // looked up: a variable spelled MaxIdleConns would override the 10. Port has no default and
  // stays 0 when DB_PORT is unset.
  static constexpr std::array<FieldDesc<DatabaseConfig>, 9> kFields{{
      {"Host", "DB_HOST,localhost", &DatabaseConfig::Host},
      {"Port", "DB_PORT", &DatabaseConfig::Port},
      {"User", "DB_USER", &DatabaseConfig::User},
      {"Password", "DB_PASSWORD", &DatabaseConfig::Password},
      {"Name", "DB_NAME", &DatabaseConfig::Name},
      {"SSLMode", ",disable", &DatabaseConfig::SSLMode},
      {"MaxIdleConns", ",10", &DatabaseConfig::MaxIdleConns},
      {"MaxOpenConns", ",100", &DatabaseConfig::MaxOpenConns},
      {"ConnMaxLifetime", ",1h", &DatabaseConfig::ConnMaxLifetime},
  }};
};

template <>
struct Fields<AuthConfig> {
  // The first three entries have no default, so when unset the secret stays empty and both
  // expirations stay 0. The expirations are plain integers: "3600" is accepted, "1h" is an error,
  // and that error also leaves the login limits further down at 0. The duration fields are the
  // opposite and need a unit.
  static constexpr std::array<FieldDesc<AuthConfig>, 9> kFields{{
      {"JWTSecret", "AUTH_JWT_SECRET", &AuthConfig::JWTSecret},
      {"JWTExpiration", "AUTH_JWT_EXPIRATION", &AuthConfig::JWTExpiration},
      {"RefreshExpiration", "AUTH_REFRESH_EXPIRATION", &AuthConfig::RefreshExpiration},
      {"RefreshReuseInterval", "AUTH_REFRESH_REUSE_INTERVAL,10s", &AuthConfig::RefreshReuseInterval},
      {"LoginMaxFailures", "AUTH_LOGIN_MAX_FAILURES,5", &AuthConfig::LoginMaxFailures},
      {"LoginFailureWindow", "AUTH_LOGIN_FAILURE_WINDOW,5m", &AuthConfig::LoginFailureWindow},
      {"LoginLockout", "AUTH_LOGIN_LOCKOUT,15m", &AuthConfig::LoginLockout},
      {"ClientMaxFailures", "AUTH_CLIENT_MAX_FAILURES,50", &AuthConfig::ClientMaxFailures},
      {"RequestLimit", "AUTH_REQUEST_LIMIT,30", &AuthConfig::RequestLimit},
  }};
};

template <>
struct Fields<GoogleOAuthConfig> {
  // Only texts and a list stand here, and neither conversion can fail, so this section is read to
  // its end whatever the variables hold.
  static constexpr std::array<FieldDesc<GoogleOAuthConfig>, 7> kFields{{
      {"ClientID", "OAUTH_GOOGLE_CLIENT_ID", &GoogleOAuthConfig::ClientID},
      {"ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET", &GoogleOAuthConfig::ClientSecret},
      {"RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL", &GoogleOAuthConfig::RedirectURL},
      {"Scopes", "", &GoogleOAuthConfig::Scopes},
      {"AuthURL", "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", &GoogleOAuthConfig::AuthURL},
      {"TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", &GoogleOAuthConfig::TokenURL},
      {"UserInfoURL", "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo",
       &GoogleOAuthConfig::UserInfoURL},
  }};
};

template <>
struct Fields<OAuthConfig> {
  // loadStruct calls the nested record's own loader for this entry, so the entry's name and
  // binding text play no part. load does not come through this table; it fills OAuth.Google
  // directly.
  static constexpr std::array<FieldDesc<OAuthConfig>, 1> kFields{{
      {"Google", "", NestedMember<&OAuthConfig::Google>()},
  }};
};

template <>
struct Fields<AppConfig> {
  static constexpr std::array<FieldDesc<AppConfig>, 4> kFields{{
      {"Name", "APP_NAME,Velmora", &AppConfig::Name},
      {"Version", "APP_VERSION,1.0.0", &AppConfig::Version},
      {"Environment", "APP_ENVIRONMENT,development", &AppConfig::Environment},
      {"BaseURL", "APP_BASE_URL,http://localhost:5173", &AppConfig::BaseURL},
  }};
};

template <>
struct Fields<EmailConfig> {
  // Order matters here: EMAIL_ENABLED set to "yes" is an error, after which SMTPTimeout stays 0
  // instead of 30s, while the entries before it keep what was stored.
  static constexpr std::array<FieldDesc<EmailConfig>, 9> kFields{{
      {"SMTPHost", "EMAIL_SMTP_HOST,localhost", &EmailConfig::SMTPHost},
      {"SMTPPort", "EMAIL_SMTP_PORT,587", &EmailConfig::SMTPPort},
      {"SMTPUser", "EMAIL_SMTP_USER", &EmailConfig::SMTPUser},
      {"SMTPPassword", "EMAIL_SMTP_PASSWORD", &EmailConfig::SMTPPassword},
      {"FromEmail", "EMAIL_FROM,noreply@kelvra.local", &EmailConfig::FromEmail},
      {"FromName", "EMAIL_FROM_NAME,Velmora", &EmailConfig::FromName},
      {"AdminEmail", "EMAIL_ADMIN,admin@kelvra.local", &EmailConfig::AdminEmail},
      {"Enabled", "EMAIL_ENABLED,false", &EmailConfig::Enabled},
      {"SMTPTimeout", "EMAIL_SMTP_TIMEOUT,30s", &EmailConfig::SMTPTimeout},
  }};
};

template <>
struct Fields<config::I18n> {
  // The default is split like a set value, giving "en" and "pl"; I18N_LANGS present but empty
  // gives an empty list.
  static constexpr std::array<FieldDesc<config::I18n>, 1> kFields{{
      {"Langs", "I18N_LANGS,en,pl", &I18n::Langs},
  }};
};

template <>
struct Fields<PdfPrinter> {
  static constexpr std::array<FieldDesc<PdfPrinter>, 1> kFields{{
      {"ServerUrl", "PDF_SERVER_URL,http://localhost:8000", &PdfPrinter::ServerUrl},
  }};
};

template <>
struct Fields<MetricsConfig> {
  // A malformed METRICS_PORT leaves Port at 0, which means no listener, and Host empty.
  static constexpr std::array<FieldDesc<MetricsConfig>, 2> kFields{{
      {"Port", "METRICS_PORT,0", &MetricsConfig::Port},
      {"Host", "METRICS_HOST,127.0.0.1", &MetricsConfig::Host},
  }};
};

// User app with an empty password, host localhost, port 3306 and name shop give
// "app:@tcp(localhost:3306)/shop?" and the fixed parameters. SSLMode and the pool limits take no
// part.
std::string DatabaseConfig::GetDSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port, Name);
}

// The tables are defined above and not in the header, so loadStruct is instantiated for these
// records here and other code goes through the overloads. A new record needs its table above this
// point.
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

namespace {

// The error texts name the variable and the offending value of a number, truth value or duration;
// secrets are texts, which cannot fail, so they never reach these entries.
template <class S>
void LoadSection(std::string_view section, S& dst) {
  // The error ends here, in the log, so a bad value does not stop start-up.
  if (auto r = loadEnv(dst); !r) {
    proclog::Error(fmt::format("not possible to load env variables for {} : {}", section, r.error().Text()));
  }
}

}  // namespace

Config load() {
  Config cfg;
  // Must come before the sections, which look only at the process environment. On failure they are
  // read from whatever the environment already holds.
  if (auto r = dotenv::Load(".env"); !r) {
    proclog::Error(fmt::format("not possible to load env: {}", r.error().Text()));
  }
  LoadSection("database", cfg.Database);
  LoadSection("server", cfg.Server);
  LoadSection("auth", cfg.Auth);
  LoadSection("oauth", cfg.OAuth.Google);
  LoadSection("app", cfg.App);
  LoadSection("email", cfg.Email);
  LoadSection("i18n", cfg.I18n);
  LoadSection("pdf", cfg.Pdf);
  LoadSection("metrics", cfg.Metrics);
  return cfg;
}

namespace {
// The flag guards instance: it is written inside call_once and only read afterwards, so Get can
// hand out a reference without a lock.
std::once_flag initOnce;
Config instance;
}  // namespace

void Init() {
  // Threads arriving during the first load wait for it to finish. Nothing that load runs may call
  // Init or Get, because entering the same flag again would hang.
  std::call_once(initOnce, [] { instance = load(); });
}

const Config& Get() {
  Init();
  return instance;
}

}  // namespace config
