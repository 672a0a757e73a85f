/*
 * Turns the reply lines of an SMTP server into a Reply and reads the extension list out of an EHLO
 * reply. ReplyParser::Feed adds one checked line at a time to reply_ until the last has come, and
 * Take then moves the result out. Printable keeps control characters from the server out of error
 * texts.
 */
#include "reply.h"

#include <fmt/format.h>

namespace smtp {

namespace {

const errors::Error ErrMalformed = errors::Error::New("smtp: malformed reply");

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string Reply::Describe() const {
  std::string out = fmt::format("{:03d}", code);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == 0 ? " " : "; ";
    out += Printable(lines[i]);
  }
  return out;
}

errors::Result<bool> ReplyParser::Feed(std::string_view line) {
  // The length test comes first, so the indexing after it stays within the line.
  if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
      line[2] > '9' || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return errors::Fail(
        errors::Error::Wrap(ErrMalformed, fmt::format("smtp: malformed reply: {}", Printable(line.substr(0, 64)))));
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    return errors::Fail(errors::Error::Wrap(ErrMalformed, "smtp: malformed reply: code changed within a reply"));
  }
  reply_.code = code;
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  // "250-SIZE" announces more lines; "250 OK" or a bare "250" ends the reply.
  return line.size() == 3 || line[3] == ' ';
}

std::vector<std::pair<std::string, std::string>> ParseExtensions(const Reply& ehlo) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = ehlo.lines[i];
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
      out.emplace_back(Upper(line), "");
    } else {
      // "auth PLAIN LOGIN" becomes {"AUTH", "PLAIN LOGIN"}; parameters keep their case.
      out.emplace_back(Upper(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
  }
  return out;
}

}  // namespace smtp
