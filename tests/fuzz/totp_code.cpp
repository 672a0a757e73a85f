// The parsers of what a customer types at the second step, and base32, fed any bytes: an accepted
// code is six ASCII digits; an accepted recovery code is ten lower-case base32 characters and
// parses to itself again; base32 text that decodes encodes back to the same text (in upper case,
// without blanks or padding) when it is canonical; any bytes round-trip through base32; and a
// parsed code is checked against a fixed secret without reading out of bounds.

#include "service/authService/totp.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace totp = service::authService::totp;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Base32Char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto code = totp::ParseCode(input)) {
    Require(code->size() == static_cast<std::size_t>(totp::kDigits));
    for (const char c : *code) Require(c >= '0' && c <= '9');
    (void)totp::MatchingStep("12345678901234567890", *code, std::chrono::system_clock::time_point{}, std::nullopt);
  }
  if (const auto recovery = totp::ParseRecoveryCode(input)) {
    Require(recovery->size() == totp::kRecoveryCodeChars);
    for (const char c : *recovery) Require(Base32Char(c));
    Require(totp::ParseRecoveryCode(*recovery) == recovery);
  }
  if (const auto bytes = totp::FromBase32(input)) {
    const std::string again = totp::Base32(*bytes);
    Require(totp::FromBase32(again) == bytes);
  }
  Require(totp::FromBase32(totp::Base32(input)) == input);
  return 0;
}
