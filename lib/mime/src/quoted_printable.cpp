#include "mime/quoted_printable.h"

namespace mime {

namespace {

// Characters before the line end; a soft break needs one more for its "=".
constexpr std::size_t kMaxLine = 76;

bool IsCrLf(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n';
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  std::size_t column = 0;
  auto put = [&](std::string_view token) {
    if (column + token.size() > kMaxLine - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsCrLf(text, i)) {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const bool blank = c == ' ' || c == '\t';
    // Servers and gateways strip white space at line ends, so it is only literal mid-line.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || (blank && !IsCrLf(text, i + 1));
    if (literal) {
      const char one[] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      const char triplet[] = {'=', kHex[c >> 4], kHex[c & 0x0f]};
      put(std::string_view(triplet, 3));
    }
  }
  if (!text.empty() && !text.ends_with("\r\n")) out += "=\r\n";
  return out;
}

}  // namespace mime
