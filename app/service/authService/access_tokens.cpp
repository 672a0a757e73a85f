/*
 * Makes, lists, ends and checks the access tokens of a customer. The raw text leaves here only in
 * the value Create returns; storing and looking up both go through hashToken, so the two must keep
 * using the same digest or no stored token would match. Authenticate narrows step by step, from
 * form to live record to owner, and records the use only once all three have passed. Making and
 * ending a token are audited after the database has accepted the change.
 */
#include "service/authService/access_tokens.h"

#include "service/authService/account_fields.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/telemetry/telemetry.h"

#include <sql/errors.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

namespace service::authService {

namespace {

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;

// Must hold exactly 62 characters, because NewAccessTokenText indexes it with a byte modulo 62,
// and only ones IsBase62 accepts, or new tokens would fail IsAccessTokenForm.
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The largest multiple of 62 below 256: bytes from it up are drawn again, so every character is
// equally likely.
constexpr unsigned kUnbiasedLimit = 248;

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

bool IsBase62(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

bool IsAcceptableName(std::string_view name) {
  if (!FitsColumn(name, model::AccessToken::kMaxName)) return false;
  bool visible = false;
  for (const char ch : name) {
    // Compared as unsigned: where char is signed, the UTF-8 bytes from 0x80 up would be negative,
    // fall below 0x20 and be refused as control characters.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (byte != ' ') visible = true;
  }
  // Still false for an empty name and for one made of spaces alone.
  return visible;
}

}  // namespace

bool IsAccessTokenForm(std::string_view token) {
  if (!token.starts_with(kAccessTokenPrefix)) return false;
  const std::string_view rest = token.substr(kAccessTokenPrefix.size());
  // With the prefix a token is 44 bytes; any other length is refused before a character is
  // scanned.
  if (rest.size() != kAccessTokenRandomChars) return false;
  for (const char ch : rest) {
    if (!IsBase62(ch)) return false;
  }
  return true;
}

errors::Result<std::string> NewAccessTokenText() {
  std::string out(kAccessTokenPrefix);
  std::array<unsigned char, 64> bytes{};
  while (out.size() < kAccessTokenPrefix.size() + kAccessTokenRandomChars) {
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    // A signal may interrupt the call before it delivers anything, so EINTR tries again; any other
    // failure ends without a token.
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::New("access token: random source failed"));
    }
    // Reads only the `got` bytes delivered, and stops once the text is full. Byte 200 gives 200 %
    // 62 = 14, an 'E'; byte 250 is skipped, and the outer loop draws more if too few remain.
    for (ssize_t i = 0; i < got && out.size() < kAccessTokenPrefix.size() + kAccessTokenRandomChars; ++i) {
      if (bytes[static_cast<std::size_t>(i)] < kUnbiasedLimit) out += kBase62[bytes[static_cast<std::size_t>(i)] % 62];
    }
  }
  return out;
}

// Members are initialised in the order of their declaration, so the move into events_ must stay
// last; the other two copy the handle before it.
AccessTokenService::AccessTokenService(db::RepoHandle db) : tokens_(db), customers_(db), events_(std::move(db)) {}

async::Task<errors::Result<CreatedAccessToken>> AccessTokenService::Create(std::uint64_t customerID,
                                                                           std::string_view name, int days,
                                                                           const ClientInfo& client) const {
  if (!IsAcceptableName(name) || days < kMinDays || days > kMaxDays) co_return errors::Fail(rerr::ErrBadAccessToken);
  auto held = co_await tokens_.CountByCustomer(customerID);
  if (!held) co_return errors::Fail(DatabaseError(held.error()));
  if (*held >= kMaxPerCustomer) co_return errors::Fail(rerr::ErrTooManyAccessTokens);
  auto raw = NewAccessTokenText();
  if (!raw) co_return errors::Fail(raw.error());
  CreatedAccessToken made;
  made.Token.CustomerID = customerID;
  made.Token.Name = std::string(name);
  made.Token.ExpiresAt = std::chrono::system_clock::now() + std::chrono::days(days);
  made.Raw = std::move(*raw);
  // The repository gets the digest, never the raw text. Token.ID is read only after this has
  // succeeded.
  if (auto stored = co_await tokens_.Create(made.Token, hashToken(made.Raw)); !stored) {
    co_return errors::Fail(DatabaseError(stored.error()));
  }
  co_await Audit(authEvent::kAccessTokenCreated, customerID, client, "token=" + std::to_string(made.Token.ID));
  co_return made;
}

async::Task<errors::Result<std::vector<model::AccessToken>>> AccessTokenService::List(std::uint64_t customerID) const {
  auto tokens = co_await tokens_.ListByCustomer(customerID);
  if (!tokens) co_return errors::Fail(DatabaseError(tokens.error()));
  co_return tokens;
}

async::Task<errors::Result<void>> AccessTokenService::End(std::uint64_t customerID, std::uint64_t id,
                                                          const ClientInfo& client) const {
  // Deleting by id and owner together means another customer's token counts as zero rows, and gets
  // the same answer as an id that does not exist.
  auto gone = co_await tokens_.Delete(id, customerID);
  if (!gone) co_return errors::Fail(DatabaseError(gone.error()));
  if (*gone == 0) co_return errors::Fail(rerr::ErrAccessTokenNotFound);
  co_await Audit(authEvent::kAccessTokenEnded, customerID, client, "token=" + std::to_string(id));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<model::Customer>> AccessTokenService::Authenticate(std::string_view raw) const {
  if (!IsAccessTokenForm(raw)) co_return errors::Fail(rerr::ErrInvalidToken);
  const auto now = std::chrono::system_clock::now();
  auto token = co_await tokens_.LiveByHash(hashToken(raw), now);
  if (!token) co_return errors::Fail(DatabaseError(token.error()));
  // The outer result tells whether the query worked, the inner optional whether it found a live
  // token.
  if (!*token) co_return errors::Fail(rerr::ErrInvalidToken);
  auto customer = co_await customers_.ByID((*token)->CustomerID);
  if (!customer) {
    // A deleted customer's row is not found.
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidToken);
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  if (!customer->IsActive) co_return errors::Fail(rerr::ErrInvalidToken);
  // A use that cannot be recorded fails the whole call, even though token and owner were accepted.
  if (auto touched = co_await tokens_.Touch((*token)->ID, now); !touched) {
    co_return errors::Fail(DatabaseError(touched.error()));
  }
  co_return std::move(*customer);
}

async::Task<void> AccessTokenService::Audit(std::string_view event, std::uint64_t customerID, const ClientInfo& client,
                                            std::string_view detail) const {
  // Counted before the write, so the metric includes events the trail failed to store. The outcome
  // of the write is dropped, and the change already made stands.
  utils::telemetry::CountAuthEvent(event);
  const repository::AuthEvent e{
      .Event = event, .CustomerID = customerID, .Detail = detail, .IP = client.IP, .UserAgent = client.UserAgent};
  (void)co_await events_.Record(e);
}

}  // namespace service::authService
