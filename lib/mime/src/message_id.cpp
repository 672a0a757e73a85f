/*
 * Builds a message identifier from 16 random octets and the sender's domain. The random part alone
 * makes it unique, so an unusable domain can be replaced without harm.
 */
#include "mime/message_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace mime {

namespace {

// Letters, digits, hyphens and dots, no empty label: what may stand right of the "@" unquoted.
bool PlainDomain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

errors::Result<std::string> NewMessageID(std::string_view fromAddress) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success with 1 only; any other result ends the call before the buffer is
  // used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return errors::Fail(errors::Error::New("random source failed"));
  }
  // The last "@" counts because a quoted local part may hold one.
  const auto at = fromAddress.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view{} : fromAddress.substr(at + 1);
  if (!PlainDomain(domain)) domain = "localhost";
  std::string out = "<";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  out += '@';
  out += domain;
  out += '>';
  return out;
}

}  // namespace mime
