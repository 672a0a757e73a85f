/*
 * Normalises and measures the text of account requests. One function judges a single UTF-8
 * sequence, a second walks a text with it, and both the width checks and the cutting are read off
 * that walk: a text fits when the walk reaches its end. The request checks test encoding before
 * length, because a failed walk alone does not tell a bad byte from an overlong text.
 */
#include "service/authService/account_fields.h"

#include "utils/responseErrors/response_errors.h"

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
  // Bounds of the second byte, which some first bytes narrow: E0 80 80 is refused as overlong
  // because E0 needs at least A0, and ED A0 80 (U+D800) because ED allows at most 9F.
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
  // Must come before the loop, which would otherwise read past the end of a text cut off in
  // mid-sequence.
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
  // Counts code points but advances by bytes: "éa" with maxChars 1 gives 2 bytes and an incomplete
  // walk.
  for (std::size_t chars = 0; i < text.size() && chars < maxChars; ++chars) {
    const auto len = SequenceAt(text, i);
    if (!len) break;
    i += *len;
  }
  *complete = i == text.size();
  return i;
}

bool ValidUtF8(std::string_view text) {
  bool complete = false;
  // A text has no more code points than bytes, so this limit cannot stop the walk early.
  FittingPrefix(text, text.size(), &complete);
  return complete;
}

}  // namespace

std::string NormalEmail(std::string_view email) {
  while (!email.empty() && IsBlank(email.front())) email.remove_prefix(1);
  while (!email.empty() && IsBlank(email.back())) email.remove_suffix(1);
  std::string out(email);
  // Bytes of multi-byte UTF-8 sequences lie above the ASCII range, so they pass through unchanged.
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
  if (!ValidUtF8(email)) return errors::Fail(rerr::ErrInvalidBody);
  if (!FitsColumn(email, kEmailMaxChars)) return errors::Fail(rerr::ErrEmailTooLong);
  return {};
}

errors::Result<void> CheckRegistration(const model::RegisterRequest& request) {
  // The encoding of the four texts is settled first, so a bad byte in Lang is reported before an
  // overlong name.
  for (const auto* text : {&request.FirstName, &request.LastName, &request.Email, &request.Lang}) {
    if (!ValidUtF8(*text)) return errors::Fail(rerr::ErrInvalidBody);
  }
  if (!FitsColumn(request.FirstName, kNameMaxChars) || !FitsColumn(request.LastName, kNameMaxChars)) {
    return errors::Fail(rerr::ErrNameTooLong);
  }
  if (auto ok = CheckEmail(request.Email); !ok) return ok;
  if (!FitsColumn(request.Lang, kLangMaxChars)) return errors::Fail(rerr::ErrLangTooLong);
  return {};
}

}  // namespace service::authService
