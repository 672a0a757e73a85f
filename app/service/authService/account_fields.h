#pragma once

// What account requests carry, checked against the columns that keep it before any of it reaches
// the database, and the one form in which an e-mail address identifies a customer.

#include "model/customer.h"

#include <errors/error.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace service::authService {

// Column widths of kelvra_customers, in characters.
inline constexpr std::size_t kEmailMaxChars = 255;
inline constexpr std::size_t kNameMaxChars = 100;
inline constexpr std::size_t kLangMaxChars = 10;
inline constexpr std::size_t kAvatarURLMaxChars = 500;
inline constexpr std::size_t kProviderIDMaxChars = 255;
// The longest address a mail path carries (RFC 5321: 256 octets with the angle brackets).
inline constexpr std::size_t kEmailMaxOctets = 254;

// Surrounding blanks dropped and ASCII letters in lower case; nothing else changes (no accent or
// Unicode case folding), so two addresses are one account exactly when their forms are equal.
std::string NormalEmail(std::string_view email);

// True for valid UTF-8 of at most `maxChars` code points, as a VARCHAR(maxChars) of utf8mb4 takes it.
bool FitsColumn(std::string_view text, std::size_t maxChars);
// The longest prefix of `text` that fits (invalid UTF-8 dropped from the first bad byte on).
std::string CutToColumn(std::string_view text, std::size_t maxChars);

// An address in normal form: ErrInvalidBody for text that is not UTF-8, ErrEmailTooLong.
errors::Result<void> CheckEmail(std::string_view email);
// An address in normal form that mail can go to: CheckEmail, then one `local@domain` of at most
// kEmailMaxOctets, the local part a dot-atom (letters beyond ASCII allowed; no control characters,
// blanks, quotes or list separators), the domain two or more labels of ASCII letters, digits and
// hyphens (1 to 63 each, no hyphen at either end): ErrInvalidEmail otherwise.
errors::Result<void> CheckMailableEmail(std::string_view email);
// Names, address (already in normal form) and language of a registration: ErrInvalidBody,
// ErrNameTooLong, ErrEmailTooLong, ErrInvalidEmail, ErrLangTooLong.
errors::Result<void> CheckRegistration(const model::RegisterRequest& request);

// A language code of the form [A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})?. Anything else is an unknown
// language, so that no other bytes reach a link or a header built from it.
bool IsLangTag(std::string_view lang);
// `lang` when it is such a code, else empty (the default language).
std::string KnownLangOrEmpty(std::string_view lang);

}  // namespace service::authService
