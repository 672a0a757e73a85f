/*
 * Makes and checks JWT access tokens signed with HMAC. SignToken serialises the claims through
 * ClaimsJson, encodes header and payload and appends the signature. ParseToken goes the other way
 * in a fixed order: shape and alphabet, signing method, signature, claims, and the time limits
 * last, so no claim is read before the signature has matched. Helpers report failure by an empty
 * optional, false or an error, and ParseToken folds all of these into ErrInvalidToken, with expiry
 * the one case reported separately. Nothing is kept between calls; secret and current time are
 * passed in.
 */
#include "service/authService/jwt.h"

#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace service::authService {

namespace rerr = utils::responseErrors;

namespace {

// Has to agree with the digest SignToken uses, since SigningMethod picks the digest for checking
// from this "alg".
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// The output length of SHA-256. It only triggers a warning in CheckJWTSecret; shorter secrets
// still work.
constexpr std::size_t kRecommendedSecretBytes = 32;

std::string Base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Sized for the padded form, an upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. Three
    // bytes make 24 bits, cut into four groups of six: "Man" becomes "TWFu".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A remainder is filled up with zero bits and gets no "=". One byte gives two characters ("M"
  // becomes "TQ"), two bytes give three ("Ma" becomes "TWE").
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The inverse of the alphabet in Base64url. The standard alphabet's "+" and "/" and the padding
// "=" give -1 like any other foreign character.
int Base64urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: unpadded, URL alphabet only, no stray bits in the last character.
std::optional<std::string> Unbase64url(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64urlValue(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared: bits pushed off its top have been written out already, and at most 12
    // are pending at a time.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "TQ" decodes to "M", while "TR" would give the same byte with a stray bit left and is refused.
  // Each byte string thus has exactly one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Rounds towards the past, also before the epoch: 1.9 becomes 1 and -0.5 becomes -1.
std::int64_t UnixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// A NumericDate: seconds since the epoch, fractions allowed. Dates beyond what a time point holds
// (about the year 2262) are clamped, never overflowed.
std::optional<TimePoint> NumericDate(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  // Just under the roughly 9.22e9 seconds that fit into 63 bits of nanoseconds, so the conversions
  // below cannot overflow.
  constexpr double kLimitSeconds = 9.0e9;
  // Unsigned is asked first because is_number_integer() is true for unsigned values as well, and a
  // huge one read as signed would turn negative.
  const double d = v.is_number_unsigned()  ? static_cast<double>(v.get<std::uint64_t>())
                   : v.is_number_integer() ? static_cast<double>(v.get<std::int64_t>())
                                           : v.get<double>();
  // NaN compares false with everything and would slip past both clamps.
  if (!std::isfinite(d)) return std::nullopt;
  if (d > kLimitSeconds) return TimePoint::max();
  if (d < -kLimitSeconds) return TimePoint::min();
  // Whole seconds stay in integer arithmetic and convert exactly; only fractions go through
  // double. The cast from unsigned fits because larger values were clamped above.
  if (v.is_number_integer()) {
    const auto secs =
        v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs)));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(d)));
}

// Member types as a strict decoder would check them; null leaves a member unset.
bool ReadString(const nlohmann::json& payload, const char* key, std::string& out) {
  // True means that decoding may go on, not that the member was there: a missing one leaves `out`
  // as it was. Only a value of the wrong type gives false.
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadDate(const nlohmann::json& payload, const char* key, std::optional<TimePoint>& out) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  out = NumericDate(*it);
  return out.has_value();
}

std::optional<JWTClaims> DecodeClaims(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  JWTClaims c;
  if (const auto it = payload.find("user_id"); it != payload.end() && !it->is_null()) {
    // The parser stores non-negative whole numbers as unsigned, so 7 passes while -1, 7.0 and "7"
    // are refused.
    if (!it->is_number_unsigned()) return std::nullopt;
    c.UserID = it->get<std::uint64_t>();
  }
  // May be missing, since ClaimsJson leaves it out for a SessionID of 0.
  if (const auto it = payload.find("sid"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    c.SessionID = it->get<std::uint64_t>();
  }
  auto& r = c.Registered;
  if (!ReadString(payload, "email", c.Email) || !ReadString(payload, "username", c.Username) ||
      !ReadString(payload, "customer_role", c.Role) || !ReadString(payload, "first_name", c.FirstName) ||
      !ReadString(payload, "last_name", c.LastName) || !ReadString(payload, "iss", r.Issuer) ||
      !ReadString(payload, "sub", r.Subject) || !ReadString(payload, "jti", r.ID) ||
      !ReadDate(payload, "exp", r.ExpiresAt) || !ReadDate(payload, "nbf", r.NotBefore) ||
      !ReadDate(payload, "iat", r.IssuedAt)) {
    return std::nullopt;
  }
  // The JWT standard allows a single string or an array here; both end up in the same list. One
  // element that is not a string refuses the whole token.
  if (const auto it = payload.find("aud"); it != payload.end() && !it->is_null()) {
    if (it->is_string()) {
      r.Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return std::nullopt;
        r.Audience.push_back(a.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  return c;
}

// The HMAC of `input` under `secret`; nothing when OpenSSL fails.
std::optional<std::string> Hmac(const EVP_MD* method, std::string_view secret, std::string_view input) {
  // Large enough for any OpenSSL digest; macLen then tells the real length, 32 bytes for SHA-256
  // and 64 for SHA-512.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(method, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), mac.data(), &macLen) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), macLen);
}

// The header's HMAC-SHA2 method. "unexpected signing method: %v" for anything else; every caller
// turns it into ErrInvalidToken.
errors::Result<const EVP_MD*> SigningMethod(std::string_view encodedHeader) {
  const auto bytes = Unbase64url(encodedHeader);
  if (!bytes) return errors::Fail(errors::Error::New("malformed token header"));
  const auto header = nlohmann::json::parse(*bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return errors::Fail(errors::Error::New("malformed token header"));
  const auto it = header.find("alg");
  std::string alg;
  if (it != header.end() && it->is_string()) alg = it->get<std::string>();
  // The token chooses its method only among these three names, matched exactly. "none", "RS256" or
  // "hs256" falls through to the error.
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  // A missing member shows as "<nil>", and a value that is not a string shows as its JSON text.
  const std::string shown = it == header.end() ? "<nil>" : (it->is_string() ? alg : it->dump());
  return errors::Fail(errors::Error::New(fmt::format("unexpected signing method: {}", shown)));
}

// The payload of "header.payload.signature" when the signature is the HMAC of "header.payload"
// under the secret, compared in constant time. Checked here rather than by a JWT library: the one
// we had encodes through OpenSSL BIOs, whose every creation takes a process-wide write lock that
// the io threads queued for on each authenticated request.
std::optional<nlohmann::json> VerifiedPayload(std::string_view token, std::size_t firstDot, std::size_t secondDot,
                                              const EVP_MD* method, std::string_view secret) {
  const auto signature = Unbase64url(token.substr(secondDot + 1));
  if (!signature) return std::nullopt;
  const auto mac = Hmac(method, secret, token.substr(0, secondDot));
  // The lengths are compared first because CRYPTO_memcmp reads mac->size() bytes from both sides
  // and would run past the end of a shorter signature.
  if (!mac || signature->size() != mac->size() || CRYPTO_memcmp(signature->data(), mac->data(), mac->size()) != 0) {
    return std::nullopt;
  }
  // The part between the dots: in "aa.bbb.c" the dots are at 2 and 6, so three characters are
  // taken from position 3.
  const auto payload = Unbase64url(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!payload) return std::nullopt;
  auto json = nlohmann::json::parse(*payload, nullptr, false);
  // Valid JSON that is not an object gets through here and is refused by DecodeClaims.
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace

// ordered_json keeps the order of insertion, so the assignments below fix the order of members in
// the token, and equal claims give equal text. The first six members are written even when empty;
// the later ones only when they hold something.
nlohmann::ordered_json ClaimsJson(const JWTClaims& claims) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user_id"] = claims.UserID;
  j["email"] = claims.Email;
  j["username"] = claims.Username;
  j["customer_role"] = claims.Role;
  j["first_name"] = claims.FirstName;
  j["last_name"] = claims.LastName;
  if (claims.SessionID != 0) j["sid"] = claims.SessionID;
  const auto& r = claims.Registered;
  if (!r.Issuer.empty()) j["iss"] = r.Issuer;
  if (!r.Subject.empty()) j["sub"] = r.Subject;
  // One audience is written as a plain string, several as an array; DecodeClaims accepts both.
  if (r.Audience.size() == 1) {
    j["aud"] = r.Audience.front();
  } else if (!r.Audience.empty()) {
    j["aud"] = r.Audience;
  }
  if (r.ExpiresAt) j["exp"] = UnixSeconds(*r.ExpiresAt);
  if (r.NotBefore) j["nbf"] = UnixSeconds(*r.NotBefore);
  if (r.IssuedAt) j["iat"] = UnixSeconds(*r.IssuedAt);
  if (!r.ID.empty()) j["jti"] = r.ID;
  return j;
}

errors::Result<std::string> SignToken(const JWTClaims& claims, std::string_view secret) {
  if (secret.empty()) return errors::Fail(ErrNoJWTSecret);
  // Compact output. Invalid UTF-8 in a name or address is replaced by U+FFFD; the default handler
  // would throw here.
  const std::string payload = ClaimsJson(claims).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string signingInput = Base64url(kHeader);
  signingInput += '.';
  signingInput += Base64url(payload);

  // The signature covers the encoded text, dot included, so the check can hash the received
  // characters without encoding anything again.
  const auto mac = Hmac(EVP_sha256(), secret, signingInput);
  if (!mac) return errors::Fail(errors::Error::New("HMAC-SHA256 signing failed"));
  signingInput += '.';
  signingInput += Base64url(*mac);
  return signingInput;
}

errors::Result<JWTClaims> ParseToken(std::string_view token, std::string_view secret, TimePoint now) {
  // An empty key would let anyone sign.
  if (secret.empty()) return errors::Fail(rerr::ErrInvalidToken);
  // Hmac hands the key length to OpenSSL as an int, and a larger size would arrive there as a
  // wrong length.
  if (secret.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return errors::Fail(rerr::ErrInvalidToken);
  }
  // Exactly three parts of the URL alphabet: no padding, no NUL bytes, nothing after the signature.
  const auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return errors::Fail(rerr::ErrInvalidToken);
  const auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    return errors::Fail(rerr::ErrInvalidToken);
  }
  for (char c : token) {
    if (c != '.' && Base64urlValue(c) < 0) return errors::Fail(rerr::ErrInvalidToken);
  }
  // The reason for a refused method is dropped here, so callers see the same error as for a bad
  // signature.
  const auto method = SigningMethod(token.substr(0, firstDot));
  if (!method) return errors::Fail(rerr::ErrInvalidToken);

  const auto payload = VerifiedPayload(token, firstDot, secondDot, *method, secret);
  if (!payload) return errors::Fail(rerr::ErrInvalidToken);
  auto claims = DecodeClaims(*payload);
  if (!claims) return errors::Fail(rerr::ErrInvalidToken);

  // A token that never expires would outlive every deactivation and secret it was issued under.
  if (!claims->Registered.ExpiresAt) return errors::Fail(rerr::ErrInvalidToken);
  // Expiry wins over every other time problem.
  if (now > *claims->Registered.ExpiresAt) return errors::Fail(rerr::ErrTokenExpired);
  // Both limits are inclusive: with nbf 100 and exp 200, a `now` of exactly 100 or exactly 200
  // still passes.
  if (claims->Registered.NotBefore && now < *claims->Registered.NotBefore) return errors::Fail(rerr::ErrInvalidToken);
  return std::move(*claims);
}

// False only for an empty secret, the case in which SignToken and ParseToken refuse everything. A
// short one is logged and still gives true.
bool CheckJWTSecret(const config::AuthConfig& auth) {
  if (auth.JWTSecret.empty()) {
    proclog::Error("AUTH_JWT_SECRET is empty: sign-ins fail and every access token is refused");
    return false;
  }
  if (auth.JWTSecret.size() < kRecommendedSecretBytes) {
    proclog::Printf("WARN AUTH_JWT_SECRET is shorter than {} bytes: access tokens are easier to forge",
                    kRecommendedSecretBytes);
  }
  return true;
}

}  // namespace service::authService
