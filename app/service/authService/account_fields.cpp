/*
 * Normalizes and checks the e-mail, name and language text of account requests before auth.cpp
 * puts it in queries, rows or mail. Length and UTF-8 checks share one walk over code points,
 * SequenceAt driven by FittingPrefix, so column widths are counted in characters, not bytes. A
 * mailable address is split at its last @ and each side has its own grammar. Callers run
 * NormalEmail first, because the checks neither trim nor lower-case. No state is kept between
 * calls, and a check reports the first failure it meets.
 */
#include "service/authService/account_fields.h"

#include "utils/responseErrors/response_errors.h"

#include <algorithm>
#include <optional>

namespace service::authService {

namespace rerr = utils::responseErrors;

namespace {

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The byte length of the UTF-8 sequence at `s[i]`, or nullopt when it is not one (overlong forms,
// surrogates and code points past U+10FFFF included).
std::optional<std::size_t> SequenceAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF. E0 raises the lower
  // bound to A0 because E0 80 80 would be an overlong form, and ED lowers the upper one to 9F
  // because ED A0 starts the surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF)
    len = 2;
  else if (b == 0xE0)
    len = 3, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC)
    len = 3;
  else if (b == 0xED)
    len = 3, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF)
    len = 3;
  else if (b == 0xF0)
    len = 4, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3)
    len = 4;
  else if (b == 0xF4)
    len = 4, hi = 0x8F;
  else
    return std::nullopt;
  // Must come before the loop, which reads up to s[i + len - 1]: a sequence cut off by the end of
  // the text is invalid.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return std::nullopt;
  }
  return len;
}

// Bytes of the longest valid prefix of at most `maxChars` code points; `complete` tells whether
// that prefix is the whole text.
std::size_t FittingPrefix(std::string_view text, std::size_t maxChars, bool* complete) {
  std::size_t i = 0;
  // Stops at the end, at the limit or at the first bad sequence, and only the first sets
  // `complete`. "aé" (3 bytes) with maxChars 1 returns 1 and false.
  for (std::size_t chars = 0; i < text.size() && chars < maxChars; ++chars) {
    const auto len = SequenceAt(text, i);
    if (!len) break;
    i += *len;
  }
  *complete = i == text.size();
  return i;
}

bool IsAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }

// RFC 5322's atext in ASCII.
bool IsAtext(char ch) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-/=?^_`{|}~";
  return IsAsciiLetter(ch) || IsAsciiDigit(ch) || kSymbols.find(ch) != std::string_view::npos;
}

// A code point beyond ASCII that is a control or a blank: C1 controls, no-break and other spaces,
// the zero-width and direction marks, the line and paragraph separators, the byte-order mark.
bool IsUnseenCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF;
}

// Needs a sequence SequenceAt has accepted, with `len` from 2 to 4. C3 A9 gives 0x03, then 0x03 <<
// 6 | 0x29 = 0xE9.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// A dot-atom of atext and visible UTF-8 letters (RFC 6531's local part without quotes).
bool IsLocalPart(std::string_view local) {
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  for (std::size_t i = 0; i < local.size();) {
    const char ch = local[i];
    if (ch == '.') {
      // Reading i + 1 stays in range because a dot at the end was refused above.
      if (local[i + 1] == '.') return false;
      ++i;
    } else if (static_cast<unsigned char>(ch) < 0x80) {
      if (!IsAtext(ch)) return false;
      ++i;
    } else {
      const auto len = SequenceAt(local, i);
      if (!len || IsUnseenCodePoint(DecodeAt(local, i, *len))) return false;
      i += *len;
    }
  }
  return true;
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char ch) { return IsAsciiLetter(ch) || IsAsciiDigit(ch) || ch == '-'; });
}

bool IsDomain(std::string_view domain) {
  std::size_t labels = 0;
  for (std::size_t start = 0;; ++labels) {
    // After a trailing dot `start` equals the size, so the last label is empty and IsLabel refuses
    // it.
    const std::size_t dot = domain.find('.', start);
    if (!IsLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // `labels` has counted only the labels followed by a dot: "a.b" leaves 1 and passes, "localhost"
  // leaves 0 and fails.
  return labels + 1 >= 2;
}

bool ValidUtF8(std::string_view text) {
  bool complete = false;
  // A code point takes at least one byte, so this limit cannot end the walk early; only a bad
  // sequence leaves it incomplete.
  FittingPrefix(text, text.size(), &complete);
  return complete;
}

}  // namespace

std::string NormalEmail(std::string_view email) {
  while (!email.empty() && IsBlank(email.front())) email.remove_prefix(1);
  while (!email.empty() && IsBlank(email.back())) email.remove_suffix(1);
  std::string out(email);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 sequences stay intact.
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool FitsColumn(std::string_view text, std::size_t maxChars) {
  bool complete = false;
  FittingPrefix(text, maxChars, &complete);
  return complete;
}

std::string CutToColumn(std::string_view text, std::size_t maxChars) {
  bool complete = false;
  return std::string(text.substr(0, FittingPrefix(text, maxChars, &complete)));
}

errors::Result<void> CheckEmail(std::string_view email) {
  // FitsColumn also fails on invalid UTF-8, so this test goes first to keep bad bytes from being
  // reported as a long address.
  if (!ValidUtF8(email)) return errors::Fail(rerr::ErrInvalidBody);
  if (!FitsColumn(email, kEmailMaxChars)) return errors::Fail(rerr::ErrEmailTooLong);
  return {};
}

errors::Result<void> CheckMailableEmail(std::string_view email) {
  if (auto ok = CheckEmail(email); !ok) return ok;
  // With two @ signs the earlier one falls into the local part, where IsAtext refuses it.
  const std::size_t at = email.rfind('@');
  // The octet limit is separate from the column's: 130 two-byte letters fit 255 characters but
  // take 260 bytes. The npos test must precede the substr calls.
  if (email.size() > kEmailMaxOctets || at == std::string_view::npos || !IsLocalPart(email.substr(0, at)) ||
      !IsDomain(email.substr(at + 1))) {
    return errors::Fail(rerr::ErrInvalidEmail);
  }
  return {};
}

bool IsLangTag(std::string_view lang) {
  const std::size_t dash = lang.find('-');
  const std::string_view primary = lang.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !std::ranges::all_of(primary, IsAsciiLetter)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view sub = lang.substr(dash + 1);
  // A second hyphen lands in `sub` and fails, so "zh-Hant-TW" is refused while "zh-Hant" passes.
  return sub.size() >= 2 && sub.size() <= 8 &&
         std::ranges::all_of(sub, [](char ch) { return IsAsciiLetter(ch) || IsAsciiDigit(ch); });
}

std::string KnownLangOrEmpty(std::string_view lang) { return IsLangTag(lang) ? std::string(lang) : std::string(); }

errors::Result<void> CheckRegistration(const model::RegisterRequest& request) {
  for (const auto* text : {&request.FirstName, &request.LastName, &request.Email, &request.Lang}) {
    if (!ValidUtF8(*text)) return errors::Fail(rerr::ErrInvalidBody);
  }
  if (!FitsColumn(request.FirstName, kNameMaxChars) || !FitsColumn(request.LastName, kNameMaxChars)) {
    return errors::Fail(rerr::ErrNameTooLong);
  }
  if (auto ok = CheckMailableEmail(request.Email); !ok) return ok;
  // Only the length is checked here: "english" passes, and Register then stores an empty language
  // through KnownLangOrEmpty.
  if (!FitsColumn(request.Lang, kLangMaxChars)) return errors::Fail(rerr::ErrLangTooLong);
  return {};
}

}  // namespace service::authService
