#pragma once

// The password policy and bcrypt hashing of passwords.

#include <errors/error.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace service::authService {

// At least 10 characters (not bytes) of valid UTF-8, no line feed, with an ASCII lowercase
// letter, an ASCII uppercase letter and a decimal digit.
inline constexpr std::string_view kPasswordPattern = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; longer passwords are refused instead of being cut short.
inline constexpr std::size_t kBcryptMaxBytes = 72;

inline const errors::Error ErrPasswordTooLong = errors::Error::New("bcrypt: password length exceeds 72 bytes");
inline const errors::Error ErrPasswordHasNul = errors::Error::New("bcrypt: password contains a NUL byte");
inline const errors::Error ErrPasswordMismatch = errors::Error::New("bcrypt: password does not match the hash");
inline const errors::Error ErrPasswordPolicy = errors::Error::New("password does not meet the requirements");

// ErrPasswordPolicy when the whole password does not match kPasswordPattern (invalid UTF-8
// included).
errors::Result<void> validatePassword(std::string_view password);

// A password a customer may choose: the policy, and no more than bcrypt can take (72 bytes, no NUL
// byte). The catalogue's ErrPasswordTooManyBytes past 72 bytes, its ErrInvalidPassword otherwise.
errors::Result<void> CheckNewPassword(std::string_view password);

// The bcrypt hash in the modular-crypt form "$2a$10$..." (60 characters), with a fresh salt.
// Waits for a slot of BcryptGate(). Refuses passwords over 72 bytes or with a NUL byte.
errors::Result<std::string> HashPassword(std::string_view password);

// Success when `password` is the one `hash` was made from. Any other outcome, an empty or
// malformed hash included, is an error (ErrPasswordMismatch, or the reason). Waits for a slot of
// BcryptGate() unless the inputs are refused beforehand.
errors::Result<void> ComparePassword(std::string_view hash, std::string_view password);

// A comparison that costs what ComparePassword costs for a real account and never matches: for an
// address without a usable password, so that the time of the answer does not tell it apart.
void CompareWithDummyHash(std::string_view password);

}  // namespace service::authService
