// The access-token validator. The first byte picks the form of the rest: a token as sent, or a
// JSON header and payload (split at the first line feed) that the target signs with the server's
// secret, so that claim decoding is reached as well. A token that validates must survive being
// signed again from its claims and validated once more, unchanged but for its times, which are
// written as whole seconds (a token may carry fractions).

#include "config/config.h"
#include "service/authService/auth.h"
#include "service/emailService/service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

const config::Config& Cfg() {
  static const config::Config kCfg = [] {
    config::Config c;
    c.Auth.JWTSecret = "fuzzing-secret-of-thirty-two-bytes!!";
    return c;
  }();
  return kCfg;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char ch : bytes) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// HS256, HS384 or HS512 by `which`.
std::string Sign(std::string_view header, std::string_view payload, unsigned which) {
  const EVP_MD* md = which % 3 == 0 ? EVP_sha256() : which % 3 == 1 ? EVP_sha384() : EVP_sha512();
  const std::string input = Base64Url(header) + "." + Base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  const std::string& secret = Cfg().Auth.JWTSecret;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macSize);
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macSize));
}

// Whether two claim sets agree, their times to the whole second. The seconds are compared as
// counts: a date clamped to the end of a time point's range has no whole second inside it.
bool SameToTheSecond(service::authService::JWTClaims a, service::authService::JWTClaims b) {
  using Time = std::optional<service::authService::TimePoint>;
  const auto seconds = [](const Time& t) -> std::optional<long long> {
    if (!t) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  };
  for (auto [x, y] : {std::pair{&a.Registered.ExpiresAt, &b.Registered.ExpiresAt},
                      std::pair{&a.Registered.NotBefore, &b.Registered.NotBefore},
                      std::pair{&a.Registered.IssuedAt, &b.Registered.IssuedAt}}) {
    if (seconds(*x) != seconds(*y)) return false;
    x->reset();
    y->reset();
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const service::authService::AuthService kAuth(db::RepoHandle(nullptr), Cfg().Auth, Cfg().App,
                                                       service::emailService::EmailService(Cfg().Email));
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token(rest);
  if (data[0] & 1) {
    const auto split = rest.find('\n');
    if (split == std::string_view::npos) return 0;
    token = Sign(rest.substr(0, split), rest.substr(split + 1), data[0] >> 1);
  }
  const auto claims = kAuth.ValidateToken(token);
  if (!claims) return 0;
  const auto again = service::authService::SignToken(*claims, Cfg().Auth.JWTSecret);
  if (!again) std::abort();
  const auto reread = kAuth.ValidateToken(*again);
  if (!reread || !SameToTheSecond(*reread, *claims)) std::abort();
  return 0;
}
