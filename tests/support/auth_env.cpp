/*
 * Gives the authentication tests a filled-in configuration, a service built from it, and outside
 * opinions on what that service produces. The two Judge functions share RunJudge, which starts a
 * Python script and turns its exit status into an optional. LinkToken takes the token out of a
 * caught mail.
 */
#include "support/auth_env.h"

#include "support/command.h"
#include "support/paths.h"

#include <chrono>
#include <regex>
#include <utility>

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The secret or password travels in the variable envName, while the token or hash is an argument.
// A refusal (status 1) and a breakdown (any other nonzero status, including -1) both give nullopt.
// Only a breakdown writes *problem, so pass it in empty to tell them apart.
std::optional<std::string> RunJudge(const std::string& kind, const std::string& value, const char* envName,
                                    const std::string& envValue, std::string* problem) {
  const auto result =
      RunCommand({kPython, SourceDir() + "/tests/tools/auth_judge.py", kind, value}, {}, {{envName, envValue}});
  if (result.status == 0) return result.output;
  if (result.status == 1) return std::nullopt;
  if (problem != nullptr)
    *problem = "judge did not run (status " + std::to_string(result.status) + "): " + result.output;
  return std::nullopt;
}

}  // namespace

service::authService::AuthService AuthEnv::Service(std::shared_ptr<sql::Pool> db) const {
  return service::authService::AuthService(db::RepoHandle(std::move(db)), auth, app,
                                           service::emailService::EmailService(email));
}

std::unique_ptr<AuthEnv> MakeAuthEnv(bool mail) {
  auto env = std::make_unique<AuthEnv>();
  env->auth.JWTSecret = "test-secret-0123456789-0123456789-abcdef";
  env->auth.JWTExpiration = 900;
  env->auth.RefreshExpiration = 3600;
  env->app.BaseURL = "https://app.kelvra.test";
  env->email.SMTPHost = "127.0.0.1";
  env->email.SMTPUser = "mailer";
  env->email.SMTPPassword = "mail-secret";
  env->email.FromEmail = "noreply@kelvra.test";
  env->email.FromName = "Kelvra";
  env->email.AdminEmail = "admin@kelvra.test";
  env->email.SMTPTimeout = std::chrono::seconds(20);
  env->email.Enabled = mail;
  if (mail) {
    env->smtp = std::make_unique<SmtpStandIn>(SmtpQuirks{});
    env->email.SMTPPort = env->smtp->Port();
  }
  return env;
}

std::optional<std::string> LinkToken(std::string_view message, std::string_view page) {
  // The page goes into the pattern unescaped, so regex characters in it would act as such.
  const std::regex link(std::string(page) + R"(\?token=([0-9a-f]{64}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(message.begin(), message.end(), m, link)) return std::nullopt;
  // The match points into the message; str() copies, so the result may outlive it.
  return m[1].str();
}

std::optional<std::string> JudgeJWT(const std::string& token, const std::string& secret, std::string* problem) {
  return RunJudge("jwt", token, "KELVRA_JUDGE_SECRET", secret, problem);
}

std::optional<std::string> JudgeBcrypt(const std::string& hash, const std::string& password, std::string* problem) {
  auto r = RunJudge("bcrypt", hash, "KELVRA_JUDGE_PASSWORD", password, problem);
  if (!r) return std::nullopt;
  return std::string("match");
}

}  // namespace testsupport
