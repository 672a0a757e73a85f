#include "request_head.h"

#include "text.h"

#include <cstddef>

namespace web::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// reg-name: unreserved, pct-encoded and sub-delims.
bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// What may stand between the brackets of an IP literal (IPv6 or IPvFuture), loosely.
bool ValidIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
  }
  return true;
}

// 0 when the codings are exactly "chunked", else the refusal.
int CodingsRefusal(const std::vector<std::string_view>& fields) {
  std::vector<std::string_view> codings;
  for (std::string_view value : fields) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      const std::string_view item = Trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      // An empty element or a coding with parameters is read differently by different parsers.
      if (item.empty() || item.find_first_of(" \t;=\"") != std::string_view::npos) return 400;
      codings.push_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::size_t chunked = 0;
  for (std::string_view coding : codings) chunked += EqualsIgnoreCase(coding, "chunked") ? 1 : 0;
  // Without chunked last the body's end cannot be known; chunked twice is not allowed.
  if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked") || chunked != 1) return 400;
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace

bool ValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || !ValidIpLiteral(host.substr(1, close - 1))) return false;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return ValidPort(rest.substr(1));
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!ValidPort(port)) return false;
  }
  return ValidRegName(host) && host.find(':') == std::string_view::npos;
}

int HeadRefusal(const RequestHead& head) {
  if (!head.transferEncodings.empty()) {
    // Both framings at once, or a coding an HTTP/1.0 peer cannot have meant: no reliable length.
    if (head.hasContentLength || head.version < 11) return 400;
    if (const int refusal = CodingsRefusal(head.transferEncodings)) return refusal;
  }
  if (head.hosts.size() > 1) return 400;
  if (head.hosts.empty()) return head.version >= 11 ? 400 : 0;
  return ValidHostValue(head.hosts.front()) ? 0 : 400;
}

}  // namespace web::detail
