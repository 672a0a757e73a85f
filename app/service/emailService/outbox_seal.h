#pragma once

// Mail waits in the outbox sealed: its body and the token it carries are stored as AES-256-GCM
// under a key of the settings, with a fresh random 96-bit nonce per mail and the mail's kind,
// recipient and subject as associated data, so that a reader of the table (a backup, a replica, a
// report user) learns no token and a sealed body cannot be moved to another recipient. A body that
// does not open (another key, tampering, a row queued before mail was sealed) is not sent.

#include "model/outbox_mail.h"

#include <errors/error.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace service::emailService {

inline const errors::Error ErrOutboxKey = errors::Error::New("EMAIL_OUTBOX_KEY is not 32 bytes as hex or base64");
inline const errors::Error ErrMailSeal = errors::Error::New("queued mail cannot be sealed");
inline const errors::Error ErrMailUnsealed = errors::Error::New("queued mail cannot be opened");

using OutboxKey = std::array<unsigned char, 32>;

// The key that `setting` (EMAIL_OUTBOX_KEY: 64 hex digits, or 32 bytes in base64) names; when it is
// empty, the key derived from `jwtSecret` by HKDF-SHA256 under a fixed label. ErrOutboxKey for any
// other setting; the error never holds the value.
errors::Result<OutboxKey> OutboxKeyFrom(std::string_view setting, std::string_view jwtSecret);

// The process's key, from its configuration, worked out once. A malformed setting is logged once
// (without its value) and the derived key is used, so that mail is still sealed.
const OutboxKey& ProcessOutboxKey();

struct OpenedMail {
  std::string Body;
  std::string Secret;  // the token in the body, masked in the log of a failure
};

// `body` and `secret` sealed for `mail`'s Message, Recipient and Subject: the text to store as its
// Body. ErrMailSeal when OpenSSL fails (no randomness).
errors::Result<std::string> SealMail(const OutboxKey& key, const model::OutboxMail& mail, std::string_view body,
                                     std::string_view secret);
// The body and token that SealMail sealed into `mail`.Body; ErrMailUnsealed when it does not open
// under `key` for this Message, Recipient and Subject.
errors::Result<OpenedMail> OpenMail(const OutboxKey& key, const model::OutboxMail& mail);

// The same sealing for other secrets the server keeps in its tables (AES-256-GCM, a fresh nonce,
// `aad` bound to the text): the stored form, or nullopt when OpenSSL fails.
std::optional<std::string> SealText(const OutboxKey& key, std::string_view aad, std::string_view plain);
// What SealText sealed under `key` with `aad`; nullopt for anything else.
std::optional<std::string> OpenText(const OutboxKey& key, std::string_view aad, std::string_view stored);
// A key derived by HKDF-SHA256 from `input` under `label`; a new label gives unrelated keys.
std::optional<OutboxKey> DeriveKey(std::string_view label, std::string_view input);

}  // namespace service::emailService
