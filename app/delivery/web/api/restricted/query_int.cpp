/*
 * Parses a signed decimal and converts it to unsigned without a range check, so callers that need
 * limits must apply them.
 */
#include "delivery/web/api/restricted/query_int.h"

#include "utils/integer/parse_integer.h"

namespace delivery::web::api::restricted {

std::optional<std::uint64_t> ParseIntParam(std::string_view text) {
  const auto value = utils::integer::ParseInteger(text, {.sign = true});
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace delivery::web::api::restricted
