/*
 * Masks the recipient's address and the token in an error's text, then writes one error entry to
 * the process log with the kind of mail, the recipient's domain and the masked text.
 */
#include "service/emailService/failure_log.h"

#include <proclog/proclog.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace service::emailService {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every occurrence of `secret` (in any letter case) replaced.
std::string Redact(std::string text, std::string_view secret, std::string_view replacement) {
  if (secret.empty()) return text;
  for (std::size_t i = 0; i + secret.size() <= text.size();) {
    bool same = true;
    for (std::size_t k = 0; k < secret.size() && same; ++k) same = Lower(text[i + k]) == Lower(secret[k]);
    if (!same) {
      ++i;
      continue;
    }
    text.replace(i, secret.size(), replacement);
    // Going on after the inserted text matters when the replacement contains the secret: a token
    // "token" would otherwise be found again inside "[token]" without end.
    i += replacement.size();
  }
  return text;
}

}  // namespace

void LogMailFailure(std::string_view entry, std::string_view message, std::string_view to, std::string_view token,
                    const errors::Error& err) {
  const auto at = to.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? std::string_view{} : to.substr(at + 1);
  std::string text = Redact(err.Text(), to, fmt::format("*@{}", domain));
  text = Redact(std::move(text), token, "[token]");
  proclog::Error(entry, {{"message", message}, {"recipient_domain", domain}, {"error", text}});
}

}  // namespace service::emailService
