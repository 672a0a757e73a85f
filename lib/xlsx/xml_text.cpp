#include "xlsx/xml_text.h"

#include <cstdint>

namespace xlsx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "_xHHHH_" at the start of `s`.
bool LooksLikeEscape(std::string_view s) {
  if (s.size() < 7 || s[0] != '_' || s[1] != 'x' || s[6] != '_') return false;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!IsHex(s[i])) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s, std::uint32_t* code) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
    *code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
    *code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
    *code = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (b(i) & 0x3F);
  }
  if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendXmlText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '_':
        if (LooksLikeEscape(text.substr(i))) out += "_x005F";
        out += '_';
        ++i;
        continue;
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x80) {
      out += c;
      ++i;
      continue;
    }
    if (u < 0x20) {
      if (c == '\t' || c == '\n') {
        out += c;
      } else {
        out += "_x00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
        out += '_';
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = Utf8Length(text.substr(i), &code);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      if (code == 0xFFFE || code == 0xFFFF) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    }
  }
}

}  // namespace xlsx
