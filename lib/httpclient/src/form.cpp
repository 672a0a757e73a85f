/*
 * Converts between name and value pairs and form-encoded text. EncodeForm escapes both sides
 * before joining them, so an & or = inside a field cannot be taken for a separator. DecodeForm
 * works in the reverse order: it splits first and unescapes each piece afterwards.
 */
#include <httpclient/form.h>

namespace httpclient {

namespace {

bool Unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
         ch == '.' || ch == '~';
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The loop's own ++i then steps past the last
      // digit.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative for bytes above 127, which would make ch >> 4 a bad index into
    // kHex.
    const auto ch = static_cast<unsigned char>(c);
    if (Unreserved(ch)) {
      out += c;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::vector<Field> DecodeForm(std::string_view text) {
  std::vector<Field> fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    // The last part is handled apart because npos + 1 wraps to 0, which would keep the whole text
    // and never end the loop.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first = splits: "a=b=c" gives name "a" and value "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(Unescape(part), std::string{});
    } else {
      fields.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
    }
  }
  return fields;
}

}  // namespace httpclient
