#pragma once

// The process configuration: environment variables, completed from `.env` in the working
// directory. Filled once by Init() during start-up, read-only afterwards.

#include "config/env_loader.h"
#include "errors/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace config {

struct ServerConfig {
  std::int64_t Port = 0;           // SERVER_PORT, 3000
  std::string Host;                // SERVER_HOST, 0.0.0.0
  std::int64_t WorkerThreads = 0;  // SERVER_WORKER_THREADS, 0: the server picks a multiple of the cores
  std::vector<std::string> TrustedProxies;  // SERVER_TRUSTED_PROXIES, addresses or CIDR ranges, none
  std::int64_t MaxConnections = 0;  // SERVER_MAX_CONNECTIONS, 10000, within the file limit; 0 or less: the file limit
};

struct DatabaseConfig {
  std::string Host;  // DB_HOST, localhost
  std::int64_t Port = 0;  // DB_PORT
  std::string User;  // DB_USER
  std::string Password;  // DB_PASSWORD (secret)
  std::string Name;  // DB_NAME
  std::string SSLMode;  // SSLMode, disable (read, not used)
  std::int64_t MaxIdleConns = 0;  // MaxIdleConns, 10
  std::int64_t MaxOpenConns = 0;  // MaxOpenConns, 100
  Duration ConnMaxLifetime{0};  // ConnMaxLifetime, 1h

  // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local", values inserted
  // as they are. It carries the password: never log it or show it.
  std::string GetDSN() const;
};

struct AuthConfig {
  std::string JWTSecret;  // AUTH_JWT_SECRET (secret)
  std::int64_t JWTExpiration = 0;  // AUTH_JWT_EXPIRATION, seconds
  std::int64_t RefreshExpiration = 0;  // AUTH_REFRESH_EXPIRATION, seconds
  Duration RefreshReuseInterval{0};  // AUTH_REFRESH_REUSE_INTERVAL, 10s
  std::int64_t LoginMaxFailures = 0;  // AUTH_LOGIN_MAX_FAILURES, 5
  Duration LoginFailureWindow{0};  // AUTH_LOGIN_FAILURE_WINDOW, 5m
  Duration LoginLockout{0};  // AUTH_LOGIN_LOCKOUT, 15m
  std::int64_t ClientMaxFailures = 0;  // AUTH_CLIENT_MAX_FAILURES, 50
  std::int64_t RequestLimit = 0;  // AUTH_REQUEST_LIMIT, 30
};

struct GoogleOAuthConfig {
  std::string ClientID;  // OAUTH_GOOGLE_CLIENT_ID
  std::string ClientSecret;  // OAUTH_GOOGLE_CLIENT_SECRET (secret)
  std::string RedirectURL;  // OAUTH_GOOGLE_REDIRECT_URL
  std::vector<std::string> Scopes;  // Scopes
  std::string AuthURL;  // OAUTH_GOOGLE_AUTH_URL
  std::string TokenURL;  // OAUTH_GOOGLE_TOKEN_URL
  std::string UserInfoURL;  // OAUTH_GOOGLE_USERINFO_URL
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
};

struct AppConfig {
  std::string Name;  // APP_NAME, Velmora
  std::string Version;  // APP_VERSION, 1.0.0
  std::string Environment;  // APP_ENVIRONMENT, development
  std::string BaseURL;  // APP_BASE_URL, http://localhost:5173
};

struct EmailConfig {
  std::string SMTPHost;  // EMAIL_SMTP_HOST, localhost
  std::int64_t SMTPPort = 0;  // EMAIL_SMTP_PORT, 587
  std::string SMTPUser;  // EMAIL_SMTP_USER
  std::string SMTPPassword;  // EMAIL_SMTP_PASSWORD (secret)
  std::string FromEmail;  // EMAIL_FROM, noreply@kelvra.local
  std::string FromName;  // EMAIL_FROM_NAME, Velmora
  std::string AdminEmail;  // EMAIL_ADMIN, admin@kelvra.local
  bool Enabled = false;  // EMAIL_ENABLED, false
  Duration SMTPTimeout{0};  // EMAIL_SMTP_TIMEOUT, 30s
};

struct I18n {
  std::vector<std::string> Langs;  // I18N_LANGS, en,pl (read, not used)
};

struct PdfPrinter {
  std::string ServerUrl;  // PDF_SERVER_URL, http://localhost:8000 (read, not used)
};

// The metrics listener, apart from the public one.
struct MetricsConfig {
  std::int64_t Port = 0;  // METRICS_PORT, 0: no metrics listener
  std::string Host;  // METRICS_HOST, 127.0.0.1
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  OAuthConfig OAuth;
  AppConfig App;
  EmailConfig Email;
  config::I18n I18n;
  PdfPrinter Pdf;
  MetricsConfig Metrics;
};

// Fills one section from the environment (see loadStruct). Only record types have an overload.
errors::Result<void> loadEnv(ServerConfig& dst);
errors::Result<void> loadEnv(DatabaseConfig& dst);
errors::Result<void> loadEnv(AuthConfig& dst);
errors::Result<void> loadEnv(GoogleOAuthConfig& dst);
errors::Result<void> loadEnv(OAuthConfig& dst);
errors::Result<void> loadEnv(AppConfig& dst);
errors::Result<void> loadEnv(EmailConfig& dst);
errors::Result<void> loadEnv(config::I18n& dst);
errors::Result<void> loadEnv(PdfPrinter& dst);
errors::Result<void> loadEnv(MetricsConfig& dst);

// A new record: `.env` from the working directory completes the process environment (variables
// already set win), then the sections are read. Never fails as a whole: problems go to the process
// log and leave the affected fields at their zero values. Changes the process environment.
Config load();

// Fills the process-wide record once; later calls do nothing. Call it first thing in main.
void Init();

// The process-wide record (filled on first use if Init has not run yet).
const Config& Get();

}  // namespace config
