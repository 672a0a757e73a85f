// Access tokens: the exact layout we sign, and which tokens validation accepts and how it refuses
// the others.

#include "service/authService/jwt.h"

#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace auth = service::authService;
namespace rerr = utils::responseErrors;
using std::chrono::seconds;
using TimePoint = auth::TimePoint;

// At 44 bytes this is above the 32-byte mark under which CheckJWTSecret logs a warning. Craft also
// uses it as its default key.
const std::string kSecret = "0123456789abcdef0123456789abcdef-test-secret";
// The extra 250 ms matter: token times are whole seconds, so a token whose exp equals the current
// second, 1700000000, already lies a quarter of a second in the past.
const TimePoint kNow = TimePoint(seconds(1'700'000'000)) + std::chrono::milliseconds(250);

// Encodes with OpenSSL's standard alphabet, then swaps the two characters that differ in base64url
// and drops the padding. A 32-byte MAC becomes 44 characters with one '=' at the end, so 43
// remain.
std::string B64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after the text. Without that one the call would write past the buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the terminating NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Reverses B64url for text such as JSON. The padding has to be put back first, because
// EVP_DecodeBlock works on whole groups of four characters.
std::string Unb64url(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The decoder counts three bytes for each four characters and turns padding into zero bytes.
  // "e30" is padded to "e30=", decodes to '{', '}' and a NUL with n = 3, and the loop below trims
  // it to "{}". Data that itself ends in NUL would therefore come back too short.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Cuts at each dot and keeps empty pieces, so an unsigned token "h.p." still gives three parts,
// the last one empty. Text without a dot comes back as a single part.
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    // When no dot is left, dot is npos and the count is huge; substr limits it to the end of the
    // text.
    out.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Gives the signature part as it stands in a token, that is, the base64url form of the raw digest.
// The buffer fits the longest digest, and len says how much of it was filled: 32, 48 or 64 bytes
// for the SHA-2 digests used here.
std::string Mac(const std::string& input, const EVP_MD* md, const std::string& secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out.data(), &len);
  return B64url(std::string_view(reinterpret_cast<const char*>(out.data()), len));
}

// A token written independently of the code under test: any header, any payload, HMAC with any
// digest (nullptr: no signature at all).
std::string Craft(const nlohmann::json& header, const nlohmann::json& payload, const EVP_MD* md,
                  const std::string& secret = kSecret) {
  // The MAC covers the encoded text and not the JSON. nlohmann::json sorts members by name, so
  // these payloads have another member order than SignToken writes, and acceptance must not depend
  // on that order.
  std::string input = B64url(header.dump()) + "." + B64url(payload.dump());
  // Without a digest the token still ends in a dot, so it keeps the three-part shape with an empty
  // signature.
  return input + "." + (md != nullptr ? Mac(input, md, secret) : std::string());
}

// Builds the same identity as SampleClaims, but as raw JSON that a case can then damage. The
// lifetime counts from the start of the current second: 900 gives exp 1700000900, and -1 gives
// 1699999999.
nlohmann::json PayloadAt(TimePoint now, seconds lifetime) {
  const auto t = std::chrono::floor<seconds>(now).time_since_epoch().count();
  return {{"user_id", 42},       {"email", "a@example.test"}, {"username", "a@example.test"}, {"customer_role", "user"},
          {"first_name", "Ann"}, {"last_name", "Lee"},        {"exp", t + lifetime.count()},  {"iat", t}};
}

auth::JWTClaims SampleClaims() {
  auth::JWTClaims c;
  c.UserID = 42;
  c.Email = "a@example.test";
  c.Username = "a@example.test";
  c.Role = "user";
  c.FirstName = "Ann";
  c.LastName = "Lee";
  // Tokens carry whole seconds, so the fraction of kNow is removed here; otherwise the round trip
  // could not give back equal claims.
  c.Registered.ExpiresAt = std::chrono::floor<seconds>(kNow) + seconds(900);
  c.Registered.IssuedAt = std::chrono::floor<seconds>(kNow);
  return c;
}

// Compares the decoded text and not parsed JSON, so a changed member order or added whitespace
// fails the test too.
TEST(AccessTokenLayout, HeaderIsExactAndPayloadKeepsMemberOrder) {
  const auto token = auth::SignToken(SampleClaims(), kSecret);
  ASSERT_TRUE(token) << token.error().Text();
  const auto p = Parts(*token);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(Unb64url(p[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Unb64url(p[1]),
            R"({"user_id":42,"email":"a@example.test","username":"a@example.test","customer_role":"user",)"
            R"("first_name":"Ann","last_name":"Lee","exp":1700000900,"iat":1700000000})");
  // The signature is HMAC-SHA256 over the first two parts, as an outside signer computes it.
  EXPECT_EQ(p[2], Mac(p[0] + "." + p[1], EVP_sha256(), kSecret));
  for (const auto& part : p) EXPECT_EQ(part.find('='), std::string::npos) << "no padding";
}

// Default claims leave the registered ones unset, so exp, iat and the like must be missing, while
// the six own members appear even when empty. The vector keeps the iteration order, which makes
// this a check of the order as well.
TEST(AccessTokenLayout, OwnMembersAlwaysPresentRegisteredOnlyWhenSet) {
  const auto j = auth::ClaimsJson(auth::JWTClaims{});
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"user_id", "email", "username", "customer_role", "first_name", "last_name"}));
}

// Signing reports a missing secret with an error of its own, whereas ParseToken answers an empty
// secret with ErrInvalidToken.
TEST(AccessTokenLayout, SigningWithoutSecretIsRefused) {
  const auto token = auth::SignToken(SampleClaims(), "");
  ASSERT_FALSE(token);
  EXPECT_TRUE(errors::Is(token.error(), auth::ErrNoJWTSecret));
}

// Parsing happens at kNow, 250 ms after iat and well before exp, so time plays no part in the
// result.
TEST(AccessTokenLayout, RoundTripKeepsTheClaims) {
  const auto token = auth::SignToken(SampleClaims(), kSecret);
  ASSERT_TRUE(token);
  const auto claims = auth::ParseToken(*token, kSecret, kNow);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(*claims, SampleClaims());
}

struct Case {
  std::string name;
  std::string token;
  TimePoint now;
  const errors::Error* want;  // nullptr: accepted
};

// Each payload below is a copy of the good one with a single claim removed or changed, apart from
// the expired ones. A refusal can thus be traced to that claim, since the signature over the
// damaged payload is still correct.
std::vector<Case> Cases() {
  const nlohmann::json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  const auto good = PayloadAt(kNow, seconds(900));
  auto withNbf = good;
  // Gives 1700000060, one minute ahead of kNow.
  withNbf["nbf"] = std::chrono::floor<seconds>(kNow).time_since_epoch().count() + 60;
  // Both time checks fail for this payload: exp is 1699999990 and nbf is 1700000060. It shows
  // which of the two errors is reported.
  auto expiredAndNbf = PayloadAt(kNow, seconds(-10));
  expiredAndNbf["nbf"] = withNbf["nbf"];
  auto noExp = good;
  noExp.erase("exp");
  auto nullExp = good;
  nullExp["exp"] = nullptr;
  auto negativeID = good;
  negativeID["user_id"] = -1;
  auto textID = good;
  textID["user_id"] = "42";
  auto numberEmail = good;
  numberEmail["email"] = 7;
  auto textExp = good;
  textExp["exp"] = "tomorrow";
  const auto exp0 = PayloadAt(kNow, seconds(0));  // exp is the start of the current second
  const std::string signedGood = Craft(hs256, good, EVP_sha256());
  // Only the last character changes, and it is replaced by a different one, so the header, payload
  // and signature length stay as in the accepted token.
  std::string badSig = signedGood;
  badSig.back() = badSig.back() == 'A' ? 'B' : 'A';

  // Expiry is inclusive and looks at fractions of a second: exp 1700000001 is accepted at exactly
  // that instant, while exp 1700000000 is refused at 1700000000.25. The algorithm rows show that a
  // valid MAC is not enough when the header names something outside HS256, HS384 and HS512, or
  // names a different one than was used. The row with the NUL builds it as a std::string, because
  // a literal would end there.
  return {
      {"HS256", signedGood, kNow, nullptr},
      {"HS384", Craft({{"alg", "HS384"}, {"typ", "JWT"}}, good, EVP_sha384()), kNow, nullptr},
      {"HS512", Craft({{"alg", "HS512"}, {"typ", "JWT"}}, good, EVP_sha512()), kNow, nullptr},
      {"no exp is refused", Craft(hs256, noExp, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"null exp is refused", Craft(hs256, nullExp, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"exactly at exp", Craft(hs256, PayloadAt(kNow, seconds(1)), EVP_sha256()),
       std::chrono::floor<seconds>(kNow) + seconds(1), nullptr},
      {"alg none", Craft({{"alg", "none"}, {"typ", "JWT"}}, good, nullptr), kNow, &rerr::ErrInvalidToken},
      {"alg None", Craft({{"alg", "None"}}, good, nullptr), kNow, &rerr::ErrInvalidToken},
      {"RS256 signed with the secret", Craft({{"alg", "RS256"}, {"typ", "JWT"}}, good, EVP_sha256()), kNow,
       &rerr::ErrInvalidToken},
      {"ES256", Craft({{"alg", "ES256"}}, good, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"no alg", Craft({{"typ", "JWT"}}, good, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"HS384 label over an HS256 signature", Craft({{"alg", "HS384"}}, good, EVP_sha256()), kNow,
       &rerr::ErrInvalidToken},
      {"bad signature", badSig, kNow, &rerr::ErrInvalidToken},
      {"other secret", Craft(hs256, good, EVP_sha256(), kSecret + "x"), kNow, &rerr::ErrInvalidToken},
      {"signature removed", signedGood.substr(0, signedGood.rfind('.') + 1), kNow, &rerr::ErrInvalidToken},
      {"expired", Craft(hs256, PayloadAt(kNow, seconds(-1)), EVP_sha256()), kNow, &rerr::ErrTokenExpired},
      {"exp 0 lifetime is already expired", Craft(hs256, exp0, EVP_sha256()), kNow, &rerr::ErrTokenExpired},
      {"nbf in the future", Craft(hs256, withNbf, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"nbf reached", Craft(hs256, withNbf, EVP_sha256()), kNow + seconds(60), nullptr},
      {"expired beats nbf", Craft(hs256, expiredAndNbf, EVP_sha256()), kNow, &rerr::ErrTokenExpired},
      {"negative user_id", Craft(hs256, negativeID, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"text user_id", Craft(hs256, textID, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"number email", Craft(hs256, numberEmail, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"text exp", Craft(hs256, textExp, EVP_sha256()), kNow, &rerr::ErrInvalidToken},
      {"payload not an object", Craft(hs256, nlohmann::json::array({1, 2}), EVP_sha256()), kNow,
       &rerr::ErrInvalidToken},
      {"empty", "", kNow, &rerr::ErrInvalidToken},
      {"garbage", "not-a-token", kNow, &rerr::ErrInvalidToken},
      {"four parts", signedGood + ".x", kNow, &rerr::ErrInvalidToken},
      {"padding", signedGood + "=", kNow, &rerr::ErrInvalidToken},
      {"trailing NUL and junk", signedGood + std::string(1, '\0') + "junk", kNow, &rerr::ErrInvalidToken},
      {"header not JSON", B64url("{oops") + "." + Parts(signedGood)[1] + "." + Parts(signedGood)[2], kNow,
       &rerr::ErrInvalidToken},
  };
}

TEST(AccessTokenValidation, AcceptsHmacFamilyAndRefusesEverythingElse) {
  for (const auto& c : Cases()) {
    // Puts the row's name into failure messages, as the assertions below look alike for all rows.
    SCOPED_TRACE(c.name);
    const auto claims = auth::ParseToken(c.token, kSecret, c.now);
    if (c.want == nullptr) {
      // A fatal check is needed here, as the lines after it read the claims, which do not exist on
      // a refusal. The other branch reads the error in the same way.
      ASSERT_TRUE(claims) << claims.error().Text();
      EXPECT_EQ(claims->UserID, 42u);
      EXPECT_EQ(claims->Role, "user");
    } else {
      ASSERT_FALSE(claims);
      EXPECT_TRUE(errors::Is(claims.error(), *c.want)) << claims.error().Text();
    }
  }
}

// The token carries a correct MAC for the empty key, so merely recomputing the signature would
// accept it. The refusal has to come from the secret being empty.
TEST(AccessTokenValidation, EmptySecretRefusesEvenTokensSignedWithEmptyKey) {
  // libjwt skips the signature check without a key; we must not.
  const auto token = Craft({{"alg", "HS256"}, {"typ", "JWT"}}, PayloadAt(kNow, seconds(900)), EVP_sha256(), "");
  const auto claims = auth::ParseToken(token, "", kNow);
  ASSERT_FALSE(claims);
  EXPECT_TRUE(errors::Is(claims.error(), rerr::ErrInvalidToken));
}

TEST(AccessTokenValidation, AudienceAsTextOrList) {
  const nlohmann::json hs256 = {{"alg", "HS256"}};
  auto one = PayloadAt(kNow, seconds(60));
  one["aud"] = "front";
  auto many = PayloadAt(kNow, seconds(60));
  // In nlohmann::json this braced list becomes the array ["front","back"]; it would be an object
  // only if each element were a pair that starts with a string.
  many["aud"] = {"front", "back"};
  auto bad = PayloadAt(kNow, seconds(60));
  // An array holding a number makes the whole token invalid; the entry is not skipped.
  bad["aud"] = {1};
  auto a = auth::ParseToken(Craft(hs256, one, EVP_sha256()), kSecret, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetAudience(), std::vector<std::string>{"front"});
  auto b = auth::ParseToken(Craft(hs256, many, EVP_sha256()), kSecret, kNow);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetAudience(), (std::vector<std::string>{"front", "back"}));
  EXPECT_FALSE(auth::ParseToken(Craft(hs256, bad, EVP_sha256()), kSecret, kNow));
}

}  // namespace

namespace {

// The return value and the log differ in strictness: an empty secret returns false with an error,
// an 18-byte one returns true with a warning, and one of exactly 32 bytes returns true and logs
// nothing.
TEST(JWTSecretCheck, LogsEmptyAsErrorShortAsWarningAndNeverTheSecret) {
  std::vector<std::string> lines;
  proclog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  config::AuthConfig cfg;
  EXPECT_FALSE(auth::CheckJWTSecret(cfg));
  cfg.JWTSecret = "short-secret-value";
  EXPECT_TRUE(auth::CheckJWTSecret(cfg));
  cfg.JWTSecret = std::string(32, 'k');
  EXPECT_TRUE(auth::CheckJWTSecret(cfg));
  // The sink refers to the local vector, so it is removed before the first fatal assertion can
  // leave the test.
  proclog::SetSink({});

  // Two entries for three calls, since the 32-byte secret must stay silent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR AUTH_JWT_SECRET is empty"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARN AUTH_JWT_SECRET is shorter than 32 bytes"), std::string::npos) << lines[1];
  for (const auto& l : lines) EXPECT_EQ(l.find("short-secret-value"), std::string::npos);
}

}  // namespace
