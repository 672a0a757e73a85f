#pragma once

// The process configuration: environment variables, completed from `.env` in the working
// directory. Filled once by Init() during start-up, read-only afterwards. Each field's variable,
// default and meaning are written in its section's table in config.cpp, and only there.

#include "config/env_loader.h"
#include "errors/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace config {

struct ServerConfig {
  std::int64_t Port = 0;
  std::string Host;
  std::int64_t WorkerThreads = 0;
  std::vector<std::string> TrustedProxies;
  std::int64_t MaxConnections = 0;
  std::string AssetsDir;
};

struct DatabaseConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxOpenConns = 0;
  Duration ConnMaxLifetime{0};

  // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local", values inserted
  // as they are. It carries the password: never log it or show it.
  std::string GetDSN() const;
};

struct AuthConfig {
  std::string JWTSecret;
  std::int64_t JWTExpiration = 0;
  std::int64_t RefreshExpiration = 0;
  Duration RefreshReuseInterval{0};
  std::int64_t LoginMaxFailures = 0;
  Duration LoginFailureWindow{0};
  Duration LoginLockout{0};
  std::int64_t ClientMaxFailures = 0;
  std::int64_t RequestLimit = 0;
  std::string TOTPKey;
  bool AdminRequireTOTP = false;
};

struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
};

struct AppConfig {
  std::string Name;
  std::string Version;
  std::string Environment;
  std::string BaseURL;
  std::string ReportTimeZone{};
};

struct EmailConfig {
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromEmail;
  std::string FromName;
  std::string AdminEmail;
  bool Enabled = false;
  Duration SMTPTimeout{0};
  Duration OutboxPoll{0};
  Duration RetryBackoff{0};
  Duration RetryFor{0};
  std::string OutboxKey;
};

struct I18n {
  std::vector<std::string> Langs;
};

struct PdfPrinter {
  std::string ServerUrl;
};

// The metrics listener, apart from the public one.
struct MetricsConfig {
  std::int64_t Port = 0;
  std::string Host;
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

// Every variable the configuration reads, section by section in the order of Config, each in
// the order of its fields. The README's configuration table lists the same.
std::vector<Setting> Settings();

// A new record: `.env` from the working directory completes the process environment (variables
// already set win), then the sections are read. Never fails as a whole: problems go to the process
// log and leave the affected fields at their zero values. Changes the process environment.
Config load();

// Fills the process-wide record once; later calls do nothing. Call it first thing in main.
void Init();

// The process-wide record (filled on first use if Init has not run yet).
const Config& Get();

// APP_ENVIRONMENT's two known words, compared without regard to case ("Production" is production).
bool IsProduction(const AppConfig& app);
bool IsDevelopment(const AppConfig& app);

}  // namespace config
