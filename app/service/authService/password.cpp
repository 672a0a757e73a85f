#include "service/authService/password.h"

#include "service/authService/fifo_gate.h"
#include "utils/responseErrors/response_errors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <crypt.h>
#include <openssl/crypto.h>
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace service::authService {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once, on first use; a compiled pattern may be shared by any number of threads.
const pcre2_code* PasswordPattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> kCode = [] {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!ctx) throw std::runtime_error("password pattern: out of memory");
    // Only a line feed ends a line, whatever the library's build default.
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // DOLLAR_ENDONLY: "$" must not match before a final line feed.
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordPattern.data()), kPasswordPattern.size(),
                                         PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, ctx.get());
    if (compiled == nullptr) throw std::runtime_error("password pattern does not compile");
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return kCode.get();
}

errors::Result<void> CheckLength(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return errors::Fail(ErrPasswordTooLong);
  // crypt() reads a C string: everything after a NUL would be silently ignored.
  if (password.find('\0') != std::string_view::npos) return errors::Fail(ErrPasswordHasNul);
  return {};
}

// A bcrypt hash in modular-crypt form: "$2a$", "$2b$" or "$2y$", cost, salt and digest.
bool LooksLikeBcrypt(std::string_view hash) {
  if (hash.size() != 60) return false;
  if (hash.substr(0, 2) != "$2" || hash[3] != '$') return false;
  return hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y';
}

}  // namespace

errors::Result<void> validatePassword(std::string_view password) {
  const pcre2_code* code = PasswordPattern();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return errors::Fail(ErrPasswordPolicy);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(), 0, 0, data.get(), nullptr);
  // Negative: no match, invalid UTF-8, or a matcher failure; all of them refuse the password.
  if (rc < 0) return errors::Fail(ErrPasswordPolicy);
  return {};
}

errors::Result<void> CheckNewPassword(std::string_view password) {
  // The length first: the pattern's "at least 10 characters" would mislead a long password.
  if (password.size() > kBcryptMaxBytes) return errors::Fail(utils::responseErrors::ErrPasswordTooManyBytes);
  if (!CheckLength(password) || !validatePassword(password))
    return errors::Fail(utils::responseErrors::ErrInvalidPassword);
  return {};
}

errors::Result<std::string> HashPassword(std::string_view password) {
  if (auto ok = CheckLength(password); !ok) return errors::Fail(ok.error());
  const std::string plain(password);

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the system's random source.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return errors::Fail(errors::Error::New("bcrypt: cannot make a salt"));
  }
  auto data = std::make_unique<crypt_data>();
  const auto pass = BcryptGate().Enter();
  const char* out = crypt_rn(plain.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return errors::Fail(errors::Error::New("bcrypt: hashing failed"));
  return std::string(out);
}

errors::Result<void> ComparePassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash)) return errors::Fail(errors::Error::New("bcrypt: not a bcrypt hash"));
  if (auto ok = CheckLength(password); !ok) return errors::Fail(ok.error());
  const std::string plain(password);
  const std::string setting(hash);

  auto data = std::make_unique<crypt_data>();
  const char* out = nullptr;
  {
    const auto pass = BcryptGate().Enter();
    out = crypt_rn(plain.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  }
  if (out == nullptr || out[0] == '*') return errors::Fail(errors::Error::New("bcrypt: malformed hash"));
  const std::string_view computed(out);
  if (computed.size() != hash.size() || CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) != 0) {
    return errors::Fail(ErrPasswordMismatch);
  }
  return {};
}

void CompareWithDummyHash(std::string_view password) {
  // Cost 10 like every stored hash; what it was made from does not matter, a match is ignored.
  static constexpr std::string_view kDummyHash = "$2a$10$V1pMcgJykJgOPvaS8HnVGuO3p.E2/2zyaOb49wLw2y07NBlSXVYEK";
  (void)ComparePassword(kDummyHash, password);
}

}  // namespace service::authService
