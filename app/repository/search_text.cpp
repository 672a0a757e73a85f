/*
 * Checks search input by decoding its UTF-8 by hand, and turns it into a LIKE pattern with the
 * wildcards escaped.
 */
#include "repository/search_text.h"

#include <cstdint>

namespace repository {

bool IsValidSearchText(std::string_view text) {
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      // Stray continuation bytes end here, as do C0 and C1, which could only start overlong forms.
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp < 0x20 || cp == 0x7F) return false;
    i += length;
    // Counts characters, not bytes, so 100 four-byte characters still pass.
    if (++characters > kMaxSearchLength) return false;
  }
  return true;
}

std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (const char ch : text) {
    // The escape sign itself is escaped too: 5%! becomes %5!%!!%.
    if (ch == '!' || ch == '%' || ch == '_') pattern += '!';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

}  // namespace repository
