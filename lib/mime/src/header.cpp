#include "mime/header.h"

#include <algorithm>

namespace mime {

namespace {

// RFC 2047: an encoded word is at most 75 characters, a line holding one at most 76.
constexpr std::size_t kMaxWord = 75;
constexpr std::size_t kMaxWordLine = 76;
// RFC 5322: lines should stay within 78 characters.
constexpr std::size_t kMaxLine = 78;
constexpr std::string_view kWordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";
// The longest encoding of one character: four octets as =XX.
constexpr std::size_t kMaxCharacter = 12;

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Q encoding with the characters RFC 2047 allows literally even in a phrase, so one form serves
// both the subject and the display name.
void AppendQ(std::string& out, std::string_view character) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : character) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
      out += ch;
    } else if (c == ' ') {
      out += '_';
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

// The length of the UTF-8 character at `i`; a stray octet counts as one.
std::size_t CharacterLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (n == 1 || lead > 0xF7 || i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Text a decoder would take for encoded words, or that unfolding would change, cannot stay raw.
bool RawSafe(std::string_view text) {
  if (text.find("=?") != std::string_view::npos) return false;
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

bool UnstructuredChar(unsigned char c, bool utf8) { return (c >= 32 && c <= 126) || (utf8 && c >= 0x80); }

// atext of RFC 5322 (and RFC 6532 with UTF-8), or a blank between words.
bool PhraseChar(unsigned char c, bool utf8) {
  static constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~ ";
  return IsAlnum(c) || kAtextSpecials.find(static_cast<char>(c)) != std::string_view::npos || (utf8 && c >= 0x80);
}

template <class Allowed>
bool AllOf(std::string_view text, Allowed allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string EncodeWords(std::string_view text, std::size_t column) {
  const std::size_t overhead = kWordStart.size() + kWordEnd.size();
  std::string out;
  std::size_t room = std::min(kMaxWord, kMaxWordLine - std::min(column, kMaxWordLine));
  if (room < overhead + kMaxCharacter) {
    out += "\r\n ";
    room = kMaxWord;
  }
  std::string word;
  auto flush = [&] {
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = CharacterLength(text, i);
    std::string encoded;
    AppendQ(encoded, text.substr(i, n));
    if (!word.empty() && overhead + word.size() + encoded.size() > room) {
      flush();
      out += "\r\n ";
      room = kMaxWord;
    }
    word += encoded;
    i += n;
  }
  flush();
  return out;
}

std::string UnstructuredField(std::string_view name, std::string_view value, bool utf8) {
  std::string out(name);
  out += ": ";
  if (RawSafe(value) && AllOf(value, [&](unsigned char c) { return UnstructuredChar(c, utf8); }) &&
      out.size() + value.size() <= kMaxLine) {
    out += value;
  } else {
    out += EncodeWords(value, out.size());
  }
  out += "\r\n";
  return out;
}

std::string MailboxField(std::string_view name, std::string_view displayName, std::string_view address, bool utf8) {
  std::string out(name);
  out += ": ";
  const std::string angle = " <" + std::string(address) + ">";
  if (RawSafe(displayName) && displayName.find("  ") == std::string_view::npos &&
      AllOf(displayName, [&](unsigned char c) { return PhraseChar(c, utf8); }) &&
      out.size() + displayName.size() + angle.size() <= kMaxLine) {
    out += displayName;
    out += angle;
  } else {
    out += EncodeWords(displayName, out.size());
    const auto lastLine = out.rfind('\n');
    const std::size_t used = lastLine == std::string::npos ? out.size() : out.size() - lastLine - 1;
    if (used + angle.size() > kMaxWordLine) out += "\r\n";
    out += angle;
  }
  out += "\r\n";
  return out;
}

}  // namespace mime
