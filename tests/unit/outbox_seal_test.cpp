// The sealing of queued mail: the key from the setting or derived from the JWT secret, and a sealed
// body that opens only under its key for its own kind, recipient and subject.

#include "service/emailService/outbox_seal.h"
#include "model/outbox_mail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using service::emailService::ErrMailUnsealed;
using service::emailService::ErrOutboxKey;
using service::emailService::OpenMail;
using service::emailService::OutboxKey;
using service::emailService::OutboxKeyFrom;
using service::emailService::SealMail;

// Every octet equals its index, so the key can be compared with the hex text in the next test, and
// octets in the wrong order or position would show.
OutboxKey Counting() {
  OutboxKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

// Sets the three fields a sealed body is bound to. Body is left out because it is filled with the
// result of SealMail.
model::OutboxMail Mail() {
  model::OutboxMail mail;
  mail.Message = "verification";
  mail.Recipient = "ann@x.test";
  mail.Subject = "Verify";
  return mail;
}

TEST(OutboxKey, IsReadAsHexOrBase64AndNothingElse) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  for (const std::string& good :
       {hex, std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"), base64}) {
    SCOPED_TRACE(good);
    auto key = OutboxKeyFrom(good, "jwt");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, Counting());
  }
  // The hex variants have 63 digits, 65 digits and one letter outside hex; the padded base64 text
  // holds 31 octets instead of 32. A setting that is present but malformed must fail, not fall
  // back to the key derived from "jwt".
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), " " + base64, base64 + "\n",
                                 std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), std::string("key")}) {
    SCOPED_TRACE(bad);
    auto key = OutboxKeyFrom(bad, "jwt");
    ASSERT_FALSE(key);
    EXPECT_TRUE(errors::Is(key.error(), ErrOutboxKey));
    // The setting is key material, so the error text must not repeat it.
    EXPECT_EQ(key.error().Text().find(bad), std::string::npos);
  }
}

TEST(OutboxKey, IsDerivedFromTheJWTSecretWhenNotSet) {
  // The same secret must give the same key each time, or mail sealed earlier could no longer be
  // opened. One letter in another case is enough for a different key, so changing the secret has
  // that effect on mail still queued.
  const auto one = OutboxKeyFrom("", "jwt-secret");
  const auto again = OutboxKeyFrom("", "jwt-secret");
  const auto other = OutboxKeyFrom("", "jwt-secreT");
  const auto none = OutboxKeyFrom("", "");
  ASSERT_TRUE(one && again && other && none);
  EXPECT_EQ(*one, *again);
  EXPECT_NE(*one, *other);
  EXPECT_NE(*one, *none);
  EXPECT_NE(*one, OutboxKey{});
}

TEST(SealedMail, OpensOnlyUnderItsKeyForItsOwnMail) {
  const model::OutboxMail mail = Mail();
  auto sealed = SealMail(Counting(), mail, "<p>https://app.test/en/verify-email?token=T0KEN</p>", "T0KEN");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("T0KEN"), std::string::npos);
  EXPECT_EQ(sealed->find("verify-email"), std::string::npos);
  // A fresh nonce each time: the same mail seals differently.
  EXPECT_NE(*sealed, SealMail(Counting(), mail, "<p>https://app.test/en/verify-email?token=T0KEN</p>", "T0KEN"));

  model::OutboxMail stored = mail;
  // OpenMail reads the sealed text from Body and needs the other three fields as they were when
  // sealing.
  stored.Body = *sealed;
  auto opened = OpenMail(Counting(), stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Body, "<p>https://app.test/en/verify-email?token=T0KEN</p>");
  EXPECT_EQ(opened->Secret, "T0KEN");

  OutboxKey otherKey = Counting();
  // Flips a single bit, 31 to 30 in the last octet.
  otherKey[31] ^= 1;
  struct Case {
    const char* name;
    OutboxKey key;
    model::OutboxMail mail;
  };
  std::vector<Case> cases;
  cases.push_back({"another key", otherKey, stored});
  for (std::string model::OutboxMail::*field :
       {&model::OutboxMail::Message, &model::OutboxMail::Recipient, &model::OutboxMail::Subject}) {
    // Each case starts from a new copy of stored, so exactly one field differs in each.
    cases.push_back({"another kind, recipient or subject", Counting(), stored});
    cases.back().mail.*field += "x";
  }
  for (const std::size_t at : {std::size_t{10}, std::size_t{20}, sealed->size() - 3}) {
    cases.push_back({"a character changed", Counting(), stored});
    char& c = cases.back().mail.Body[at];
    // Choosing between two letters makes sure the character really changes, even where it was
    // already 'A'.
    c = c == 'A' ? 'B' : 'A';
  }
  cases.push_back({"cut short", Counting(), stored});
  cases.back().mail.Body.resize(sealed->size() - 4);
  cases.push_back({"never sealed", Counting(), stored});
  cases.back().mail.Body = "<p>https://app.test/en/verify-email?token=T0KEN</p>";
  cases.push_back({"empty", Counting(), stored});
  cases.back().mail.Body.clear();
  // Every refusal carries the same error, so the caller does not learn which part failed to match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = OpenMail(c.key, c.mail);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrMailUnsealed));
  }
}

}  // namespace
