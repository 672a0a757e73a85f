/*
 * Produces random tokens as hex text and computes the SHA-256 digest of a token, sharing one hex
 * encoder for both.
 */
#include "service/authService/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace service::authService {

namespace {

constexpr std::size_t kTokenBytes = 32;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

errors::Result<std::string> RandomToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  // Without this check a failure could turn the zero-filled array into a predictable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return errors::Fail(errors::Error::New("random source failed"));
  }
  return Hex(bytes.data(), bytes.size());
}

errors::Result<std::string> generateVerificationToken() { return RandomToken(); }

std::string hashToken(std::string_view raw) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    // Only an OpenSSL without SHA-256 gets here: nothing sensible can go on.
    throw std::runtime_error("SHA-256 is not available");
  }
  // Only the first len bytes are digest, 32 for SHA-256; the buffer is sized for the largest one.
  return Hex(digest.data(), len);
}

}  // namespace service::authService
