/*
 * Looks up response headers by name, ignoring letter case: one lookup returns a view into the
 * stored value, the other copies each match in order.
 */
#include <web/exchange.h>

#include "text.h"

namespace web {

std::string_view Response::Header(std::string_view name) const {
  const std::string* value = detail::FindField(headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (detail::EqualsIgnoreCase(key, name)) out.push_back(value);
  }
  return out;
}

}  // namespace web
