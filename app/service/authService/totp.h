#pragma once

// Time-based one-time codes (RFC 6238 over RFC 4226: HMAC-SHA1, 30-second steps from the Unix
// epoch, 6 digits), the base32 form authenticator apps read secrets in, the otpauth URI they scan,
// and the parsers of what a customer types: a code, or one of the recovery codes made for them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::authService::totp {

constexpr int kDigits = 6;
constexpr std::int64_t kStepSeconds = 30;
// Steps either side of the current one that still count: clocks drift and typing takes time.
constexpr std::int64_t kSkewSteps = 1;
// 160 bits, the size of an HMAC-SHA1 block's natural key (RFC 4226 recommends at least 128).
constexpr std::size_t kSecretBytes = 20;
constexpr std::size_t kRecoveryCodeChars = 10;

// The HOTP value of `key` at `counter`: `digits` decimal digits (6 to 9), zero-padded.
std::string Hotp(std::string_view key, std::uint64_t counter, int digits = kDigits);
// The step that holds `t`; 0 before the epoch.
std::uint64_t StepAt(std::chrono::system_clock::time_point t);
std::string CodeAt(std::string_view key, std::chrono::system_clock::time_point t, int digits = kDigits);

// RFC 4648 base32 (upper case, no padding), as otpauth URIs carry secrets.
std::string Base32(std::string_view bytes);
// The bytes of base32 text: case, blanks and trailing padding are ignored; nullopt for any other
// character or for a length that no whole number of bytes gives.
std::optional<std::string> FromBase32(std::string_view text);

// The six digits of a code as typed ("123456", "123 456"); nullopt for anything else.
std::optional<std::string> ParseCode(std::string_view text);
// The step of the window around `now` whose code is `code` (already parsed), when it is later than
// `lastUsedStep`: a code is accepted at most once. The comparison takes the same time for any code.
std::optional<std::uint64_t> MatchingStep(std::string_view key, std::string_view code,
                                          std::chrono::system_clock::time_point now,
                                          std::optional<std::uint64_t> lastUsedStep);

// A fresh secret of kSecretBytes from the system's randomness; empty when it fails.
std::string NewSecret();
// A fresh recovery code: kRecoveryCodeChars of lower-case base32, shown as two groups of five
// ("abcde-fghij"); empty when randomness fails.
std::string NewRecoveryCode();
// The canonical form of a recovery code as typed (case, dashes and blanks ignored); nullopt unless
// it is kRecoveryCodeChars of base32.
std::optional<std::string> ParseRecoveryCode(std::string_view text);

// otpauth://totp/<issuer>:<account>?secret=<base32>&issuer=<issuer>, the parts percent-encoded.
std::string OtpauthURI(std::string_view issuer, std::string_view account, std::string_view base32Secret);

}  // namespace service::authService::totp
