/*
 * Seals text with AES-256-GCM into a prefixed base64 string and opens it again. SealMail packs a
 * mail's token and body into one plaintext for SealText; OpenMail goes the other way through
 * OpenText and splits them. Both compute the associated data from the mail's Message, Recipient
 * and Subject, so these three must be the same at opening as at sealing. The key comes from the
 * setting or is derived from the JWT secret, and ProcessOutboxKey keeps it for the life of the
 * process.
 */
#include "service/emailService/outbox_seal.h"

#include "config/config.h"

#include <proclog/proclog.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace service::emailService {

namespace {

// Changing the label changes every derived key: queued mail would no longer open.
constexpr std::string_view kKeyLabel = "kelvra mail outbox key v1";
// A sealed body starts so; a body queued before mail was sealed does not, and is not sent.
constexpr std::string_view kSealedPrefix = "sealed-v1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Callers test for a negative result, which no digit gives.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<OutboxKey> FromHex(std::string_view text) {
  OutboxKey key{};
  // Exactly 64 digits pass, and checking this first keeps the index 2 * i + 1 inside the text. The
  // pair "a7" then becomes 10 << 4 | 7 = 167.
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes need 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(Bytes(out), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 with its padding; nothing for any other text.
std::optional<std::string> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock returns padding as zero bytes, so the = signs tell how many to cut: 44
  // characters ending in one = decode to 33 bytes, of which 32 are kept.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(Bytes(out), Bytes(text), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  // EVP_DecodeBlock skips blanks at either end: only the canonical form counts.
  if (Base64(out) != text) return std::nullopt;
  return out;
}

std::optional<OutboxKey> Derive(std::string_view jwtSecret) { return DeriveKey(kKeyLabel, jwtSecret); }

// Each field with its length first, so that no two mails share the data.
std::string AssociatedData(const model::OutboxMail& mail) {
  // Mails with fields "ab", "c" and "a", "bc" differ here as "2:ab\n1:c\n" and "1:a\n2:bc\n". Mail
  // already queued opens only while this format stays as it is.
  return fmt::format("{}:{}\n{}:{}\n{}:{}\n", mail.Message.size(), mail.Message, mail.Recipient.size(), mail.Recipient,
                     mail.Subject.size(), mail.Subject);
}

}  // namespace

errors::Result<OutboxKey> OutboxKeyFrom(std::string_view setting, std::string_view jwtSecret) {
  if (setting.empty()) {
    auto derived = Derive(jwtSecret);
    if (!derived) return errors::Fail(ErrOutboxKey);
    return *derived;
  }
  // Hex and base64 cannot be mistaken for each other: 64 hex digits are valid base64 too, but
  // decode to 48 bytes, while a 32-byte key in base64 has 44 characters.
  if (auto key = FromHex(setting)) return *key;
  if (auto bytes = FromBase64(setting); bytes && bytes->size() == OutboxKey{}.size()) {
    OutboxKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // The decoded string is a second copy of the key and is wiped before its memory is released.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
  }
  return errors::Fail(ErrOutboxKey);
}

const OutboxKey& ProcessOutboxKey() {
  // A static local is initialised once even when several threads arrive together, so all callers
  // share one key and a bad setting is logged a single time.
  static const OutboxKey kKey = [] {
    const auto& cfg = ::config::Get();
    if (auto set = OutboxKeyFrom(cfg.Email.OutboxKey, cfg.Auth.JWTSecret)) return *set;
    proclog::Error(
        "EMAIL_OUTBOX_KEY ignored: not 32 bytes as hex or base64; the key derived from AUTH_JWT_SECRET "
        "seals queued mail");
    return OutboxKeyFrom("", cfg.Auth.JWTSecret).value_or(OutboxKey{});
  }();
  return kKey;
}

std::optional<OutboxKey> DeriveKey(std::string_view label, std::string_view input) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                        &EVP_PKEY_CTX_free);
  OutboxKey key{};
  std::size_t size = key.size();
  // HKDF takes no empty input key: an empty input still gets a key, the label's.
  std::string keyInput = fmt::format("{}\n{}", label, input);
  // Each step needs the one before it, and the && chain stops at the first failure, so a null
  // context never reaches OpenSSL. The label enters twice, in the key input and as the HKDF info;
  // changing either use changes the derived keys.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), Bytes(keyInput), static_cast<int>(keyInput.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(label), static_cast<int>(label.size())) == 1 &&
                  EVP_PKEY_derive(ctx.get(), key.data(), &size) == 1 && size == key.size();
  // Wiped before the result is looked at, so that the failure path clears the input secret as
  // well.
  OPENSSL_cleanse(keyInput.data(), keyInput.size());
  if (!ok) return std::nullopt;
  return key;
}

std::optional<std::string> SealText(const OutboxKey& key, std::string_view aad, std::string_view plain) {
  // Layout: nonce, ciphertext as long as the plaintext, tag. A 5-byte text takes 12 + 5 + 16 = 33
  // bytes, or 44 characters of base64 after the prefix. OpenText relies on the same offsets.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(sealed);
  unsigned char* cipherText = nonce + kNonceSize;
  const CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  // GCM fixes this order: the nonce at init, the associated data through an update with a null
  // output, then the text, and the tag only after the final call. The nonce must be new for each
  // call, because repeating one under the same key breaks both secrecy and authentication.
  const bool ok =
      ctx && RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipherText, &n, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipherText + n, &last) == 1 &&
      static_cast<std::size_t>(n) + static_cast<std::size_t>(last) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipherText + plain.size()) == 1;
  if (!ok) return std::nullopt;
  return fmt::format("{}{}", kSealedPrefix, Base64(sealed));
}

std::optional<std::string> OpenText(const OutboxKey& key, std::string_view aad, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::nullopt;
  auto sealed = FromBase64(stored.substr(kSealedPrefix.size()));
  // An empty text seals to 28 bytes, the least that can be valid; the check also keeps the
  // subtraction below from wrapping round.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t size = sealed->size() - kNonceSize - kTagSize;
  unsigned char* nonce = Bytes(*sealed);
  unsigned char* cipherText = nonce + kNonceSize;
  std::string plain(size, '\0');
  const CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  // EVP_DecryptFinal_ex compares the tag, so the tag has to be set before it. Until that call
  // succeeds the bytes in `plain` are unverified, which is why a failure wipes them and returns
  // nothing.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, cipherText, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), cipherText + size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

errors::Result<std::string> SealMail(const OutboxKey& key, const model::OutboxMail& mail, std::string_view body,
                                     std::string_view secret) {
  // The length in front lets OpenMail split the two whatever characters they hold: token "abc" and
  // body "hi" become "3:abchi", and a mail without a token starts with "0:".
  std::string plain = fmt::format("{}:", secret.size());
  plain.append(secret).append(body);
  auto sealed = SealText(key, AssociatedData(mail), plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed) return errors::Fail(ErrMailSeal);
  return std::move(*sealed);
}

errors::Result<OpenedMail> OpenMail(const OutboxKey& key, const model::OutboxMail& mail) {
  auto plain = OpenText(key, AssociatedData(mail), mail.Body);
  if (!plain) return errors::Fail(ErrMailUnsealed);
  std::size_t secretSize = 0;
  // The first colon ends the length, even if token or body contain more. Parsing must stop exactly
  // there, and the length must fit in what follows: "3:abchi" leaves 5 characters, so 3 passes.
  const auto colon = plain->find(':');
  if (colon == std::string::npos ||
      std::from_chars(plain->data(), plain->data() + colon, secretSize).ptr != plain->data() + colon ||
      secretSize > plain->size() - colon - 1) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return errors::Fail(ErrMailUnsealed);
  }
  // Both parts are copied out before the plaintext is wiped. In "3:abchi" the token starts at 2
  // and the body at 1 + 1 + 3 = 5.
  OpenedMail opened{plain->substr(colon + 1 + secretSize), plain->substr(colon + 1, secretSize)};
  OPENSSL_cleanse(plain->data(), plain->size());
  return opened;
}

}  // namespace service::emailService
