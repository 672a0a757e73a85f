/*
 * ParseMail splits a message at the first blank line, gathers folded lines into header fields,
 * decodes each field's value and undoes quoted-printable in the body. DecodeHeaderValue finds the
 * encoded words in a value and has their text decoded by DecodeBase64 or DecodeQ. The charset
 * named in an encoded word is not used: the decoded bytes are passed on as they are. Malformed "="
 * escapes stay in the output as literal text.
 */
#include "support/mail_decode.h"

#include <openssl/evp.h>

#include <cctype>

namespace testsupport {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An escape such as "=41" becomes one byte, "A"; an incomplete or non-hex one is copied unchanged.
std::string DecodeQ(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One encoded word "=?charset?B|Q?text?=" at the start of `s`: its length and decoded text.
bool EncodedWord(std::string_view s, std::size_t& length, std::string& decoded) {
  if (!s.starts_with("=?")) return false;
  const auto q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  // The search starts past the separator because Q text may begin with "=". In "=?UTF-8?Q?=41?="
  // the "?=" at index 9 is not the end; the one at 13 is.
  const auto end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return false;
  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  const auto text = s.substr(q1 + 3, end - q1 - 3);
  if (kind == 'B') {
    decoded = DecodeBase64(text).value_or("<bad base64>");
  } else if (kind == 'Q') {
    decoded = DecodeQ(text);
  } else {
    return false;
  }
  length = end + 2;
  return true;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: for "TQ==" it returns 3, and taking off
  // 2 leaves the one byte "M".
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    len -= 2;
  else if (text.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

std::string DecodeQuotedPrintable(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '=') {
      out += encoded[i];
    } else if (encoded.substr(i + 1, 2) == "\r\n") {
      // A soft line break: the "=" and the line end both vanish.
      i += 2;
    } else if (i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

std::string DecodeHeaderValue(std::string_view raw) {
  std::string unfolded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only the line end goes; the white space after it stays part of the value.
    if (raw.substr(i, 2) == "\r\n") {
      ++i;
      continue;
    }
    unfolded += raw[i];
  }
  std::string out;
  std::string pendingSpace;  // white space after an encoded word, dropped if another follows
  bool afterWord = false;
  std::string_view s = unfolded;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    std::string decoded;
    if (EncodedWord(s.substr(i), length, decoded)) {
      // Two encoded words holding "a" and "b" with a space between them give "ab", while a plain
      // "x", a space and a word holding "b" give "x b".
      if (!afterWord) out += pendingSpace;
      pendingSpace.clear();
      out += decoded;
      afterWord = true;
      i += length;
      continue;
    }
    if (s[i] == ' ' || s[i] == '\t') {
      pendingSpace += s[i++];
      continue;
    }
    out += pendingSpace;
    pendingSpace.clear();
    afterWord = false;
    out += s[i++];
  }
  return out + pendingSpace;
}

ReceivedMail ParseMail(std::string_view message) {
  ReceivedMail mail;
  const auto end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) return mail;
  // The last header line keeps its line end, so each search for one below has a match.
  std::string_view head = message.substr(0, end + 2);
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    // A line that starts with white space continues the field above it.
    while (eol + 2 < head.size() && (head[eol + 2] == ' ' || head[eol + 2] == '\t')) eol = head.find("\r\n", eol + 2);
    const std::string line(head.substr(pos, eol - pos));
    mail.headerLines.push_back(line);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A repeated field overwrites the earlier value here, but headerLines keeps each occurrence,
      // still folded and undecoded.
      mail.headers[line.substr(0, colon)] = DecodeHeaderValue(value);
    }
    pos = eol + 2;
  }
  const std::string_view body = message.substr(end + 4);
  const auto cte = mail.headers.find("Content-Transfer-Encoding");
  // Only this exact lower-case spelling is decoded; with another encoding, such as base64, the
  // body stays as received.
  mail.body =
      cte != mail.headers.end() && cte->second == "quoted-printable" ? DecodeQuotedPrintable(body) : std::string(body);
  return mail;
}

}  // namespace testsupport
