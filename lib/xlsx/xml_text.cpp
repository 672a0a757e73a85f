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

// The well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF): its length and code point. When there is none, `length` is 0 and
// `skip` the bytes that one U+FFFD stands for: the longest start of a well-formed sequence, at
// least one byte (the "maximal subpart" that Python's and browsers' decoders replace).
struct Utf8 {
  std::size_t length = 0;
  std::size_t skip = 1;
  std::uint32_t code = 0;
};

Utf8 ReadUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  Utf8 out;
  std::size_t n = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower after some leads
  unsigned char high = 0xBF;
  if (c < 0x80) return {1, 1, c};
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    out.code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    out.code = c & 0x0F;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    out.code = c & 0x07;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return out;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const bool fits = i < s.size() && (i == 1 ? b(i) >= low && b(i) <= high : (b(i) & 0xC0) == 0x80);
    if (!fits) {
      out.skip = i;
      return out;
    }
    out.code = (out.code << 6) | (b(i) & 0x3F);
  }
  out.length = n;
  return out;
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
    const Utf8 seq = ReadUtf8(text.substr(i));
    if (seq.length == 0) {
      out += kReplacement;
      i += seq.skip;
    } else {
      if (seq.code == 0xFFFE || seq.code == 0xFFFF) {
        out += seq.code == 0xFFFE ? "_xFFFE_" : "_xFFFF_";  // XML cannot hold them; the spreadsheet reads them back
      } else {
        out.append(text.substr(i, seq.length));
      }
      i += seq.length;
    }
  }
}

}  // namespace xlsx
