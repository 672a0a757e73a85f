/*
 * Splits query text into decoded fields, finds fields by name, and folds, trims or filters short
 * pieces of text. Case folding goes through one per-character function, so lowering and comparing
 * agree. No state is shared between calls. Results are new strings, or views and pointers into the
 * caller's data, which must then outlive them.
 */
#include "text.h"

#include <algorithm>
#include <iterator>

namespace web::detail {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 sequences pass through intact.
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {
// Returns -1 for a non-digit, since 0 is a valid value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist: in "%4" the test is 2 < 2, so the percent sign is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541" ends as
        // "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<Field> ParseQueryString(std::string_view query) {
  std::vector<Field> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(piece, true), std::string{});
    } else {
      out.emplace_back(PercentDecode(piece.substr(0, eq), true), PercentDecode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

const std::string* FindField(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::string SanitiseHeaderText(std::string_view text) {
  const auto dropped = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  // Nearly every header is clean: three memchr scans and one copy, not a test per character.
  const auto absent = [text](char c) { return text.find(c) == std::string_view::npos; };
  if (absent('\r') && absent('\n') && absent('\0')) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [&](char c) { return !dropped(c); });
  return out;
}

}  // namespace web::detail
