#include "delivery/web/api/restricted/query_int.h"

#include <charconv>
#include <string>
#include <system_error>

namespace delivery::web::api::restricted {

std::optional<std::uint64_t> parseIntParam(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // from_chars takes a '-' itself but no '+', which was dropped above.
  const std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace delivery::web::api::restricted
