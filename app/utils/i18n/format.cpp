/*
 * Expands the directives of a translated text in one pass from left to right. Literal stretches
 * are copied whole, and each directive takes the next parameter, whatever its verb letter is. For
 * example, "%05d of %s" with the single parameter 7 gives "7 of %!s(MISSING)".
 */
#include "utils/i18n/format.h"

#include <cstddef>

namespace utils::i18n {

namespace {

bool IsFlag(char ch) { return ch == '+' || ch == '-' || ch == '#' || ch == ' ' || ch == '0'; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Length of the UTF-8 sequence starting with `lead` (1 for anything malformed).
std::size_t RuneLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Lead bytes above 0xF4 also end up here and count as one byte.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string Format(std::string_view text, std::span<const Param> params) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t pct = text.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, pct - i));
    i = pct + 1;
    // Flags, width and precision are skipped: parameters are written in their plain form.
    while (i < text.size() && IsFlag(text[i])) ++i;
    while (i < text.size() && (IsDigit(text[i]) || text[i] == '*')) ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && (IsDigit(text[i]) || text[i] == '*')) ++i;
    }
    if (i >= text.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    std::size_t len = RuneLength(static_cast<unsigned char>(text[i]));
    // A sequence cut off by the end of the text is shortened to the bytes that are left.
    if (i + len > text.size()) len = text.size() - i;
    const std::string_view verb = text.substr(i, len);
    i += len;
    // Tested before the parameters, so "%%" uses none up.
    if (verb == "%") {
      out.push_back('%');
    } else if (next < params.size()) {
      out.append(params[next++].Text());
    } else {
      out.append("%!").append(verb).append("(MISSING)");
    }
  }
  return out;
}

}  // namespace utils::i18n
