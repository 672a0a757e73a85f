/*
 * Makes and checks six-digit sign-in codes, and converts secrets and recovery codes between raw
 * bytes and typed text. StepAt turns a time into a step number, Hotp turns key and step into
 * digits, and MatchingStep does so for the steps around now. No state is kept between calls, so
 * the caller must store the step MatchingStep returns and pass it back as lastUsedStep. Failure
 * shows as an empty string from Hotp and the two New functions, and as nullopt from the parsers.
 */
#include "service/authService/totp.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>

namespace service::authService::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Works byte by byte, so é in UTF-8 becomes %C3%A9 and a space %20. A colon is encoded too, which
// keeps the one OtpauthURI puts between issuer and account unambiguous.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Hotp(std::string_view key, std::uint64_t counter, int digits) {
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xffU);
    counter >>= 8U;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macSize = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
           &macSize) == nullptr ||
      macSize < 20) {
    return {};
  }
  // The low four bits of the last byte give 0 to 15, so the four bytes read end at index 18 at
  // most, inside the 20 required above. Masking the first with 0x7f keeps the value within 31
  // bits.
  const unsigned offset = mac[macSize - 1] & 0x0fU;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7fU) << 24U) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16U) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8U) | mac[offset + 3];
  // Nine digits give 10^9, which still fits 32 bits; ten would overflow. With six digits a binary
  // value of 7001234 leaves 1234, printed as 001234.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  return fmt::format("{:0{}}", binary % modulus, digits);
}

std::uint64_t StepAt(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds / kStepSeconds);
}

std::string CodeAt(std::string_view key, std::chrono::system_clock::time_point t, int digits) {
  return Hotp(key, StepAt(t), digits);
}

std::string Base32(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char ch : bytes) {
    buffer = (buffer << 8U) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> static_cast<unsigned>(bits)) & 0x1fU]);
    }
  }
  // Left-over bits are filled with zeros on the right: the byte 0x66 gives M (01100) in the loop
  // and leaves 110, which becomes 11000, or Y.
  if (bits > 0) out.push_back(kAlphabet[(buffer << static_cast<unsigned>(5 - bits)) & 0x1fU]);
  return out;
}

std::optional<std::string> FromBase32(std::string_view text) {
  while (!text.empty() && (text.back() == '=' || Blank(text.back()))) text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  for (const char c : text) {
    if (Blank(c)) continue;
    const int value = Base32Value(c);
    if (value < 0) return std::nullopt;
    ++symbols;
    buffer = (buffer << 5U) | static_cast<std::uint32_t>(value);
    bits += 5;
    // For MY the values 12 and 24 make a buffer of 408 with 10 bits; the upper 8 are 0x66 and the
    // last 2 are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> static_cast<unsigned>(bits)) & 0xffU));
    }
  }
  // 1, 3 and 6 symbols past a whole group of 8 encode no whole byte.
  const std::size_t rest = symbols % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  return out;
}

std::optional<std::string> ParseCode(std::string_view text) {
  if (text.size() > 16) return std::nullopt;
  std::string code;
  for (const char c : text) {
    if (Blank(c)) continue;
    if (c < '0' || c > '9') return std::nullopt;
    code.push_back(c);
  }
  if (code.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
  return code;
}

std::optional<std::uint64_t> MatchingStep(std::string_view key, std::string_view code,
                                          std::chrono::system_clock::time_point now,
                                          std::optional<std::uint64_t> lastUsedStep) {
  const std::uint64_t current = StepAt(now);
  std::optional<std::uint64_t> found;
  for (std::int64_t d = -kSkewSteps; d <= kSkewSteps; ++d) {
    if (d < 0 && current < static_cast<std::uint64_t>(-d)) continue;
    // Adding -1 as an unsigned number wraps round to current - 1; the line above skips the case
    // that would fall below step 0.
    const std::uint64_t step = current + static_cast<std::uint64_t>(d);
    const std::string expected = Hotp(key, step);
    // Every step is computed and compared, so the time taken tells nothing of which matched.
    const bool same = expected.size() == code.size() && !expected.empty() &&
                      CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
    // With step 100 both current and last used, 99 and 100 are passed over and only the code of
    // 101 still counts. If two steps share a code, the earlier acceptable one is kept.
    if (same && !found && (!lastUsedStep || step > *lastUsedStep)) found = step;
  }
  return found;
}

std::string NewSecret() {
  std::string secret(kSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) return {};
  return secret;
}

std::string NewRecoveryCode() {
  std::array<unsigned char, kRecoveryCodeChars> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  std::string code;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == kRecoveryCodeChars / 2) code.push_back('-');
    // 32 divides 256, so the low five bits pick each character with equal chance; ten of them make
    // 50 random bits.
    code.push_back(static_cast<char>(std::tolower(kAlphabet[random[i] & 0x1fU])));
  }
  OPENSSL_cleanse(random.data(), random.size());
  return code;
}

std::optional<std::string> ParseRecoveryCode(std::string_view text) {
  if (text.size() > 32) return std::nullopt;
  std::string code;
  for (const char c : text) {
    if (Blank(c) || c == '-') continue;
    if (Base32Value(c) < 0) return std::nullopt;
    // ABCDE-fghij and abcde fghij both end up as abcdefghij, so one digest fits every accepted
    // spelling.
    code.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (code.size() != kRecoveryCodeChars) return std::nullopt;
  return code;
}

std::string OtpauthURI(std::string_view issuer, std::string_view account, std::string_view base32Secret) {
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", PercentEncode(issuer), PercentEncode(account),
                     base32Secret, PercentEncode(issuer));
}

}  // namespace service::authService::totp
