#pragma once

// Small text helpers shared by the layer: ASCII case, percent-decoding, query strings.

#include <web/exchange.h>

#include <string>
#include <string_view>
#include <vector>

namespace web::detail {

char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view text);

// Decodes %XX escapes (and '+' as a space when `plusAsSpace`); a malformed escape is kept as
// it stands.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// "a=1&b=x+y" -> {{"a","1"},{"b","x y"}}; empty pieces are skipped, a piece without '=' has an
// empty value.
std::vector<Field> ParseQueryString(std::string_view query);

// The first field named `name` (case-insensitive), or nullptr.
const std::string* FindField(const std::vector<Field>& fields, std::string_view name);

// Drops CR, LF and NUL, which could otherwise split a header.
std::string SanitiseHeaderText(std::string_view text);

}  // namespace web::detail

namespace web::detail {

// The standard reason phrase of an HTTP status ("Not Found"); empty for unknown codes.
std::string_view ReasonPhrase(int status);

}  // namespace web::detail
