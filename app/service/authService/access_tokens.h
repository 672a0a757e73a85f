#pragma once

// Read-only access tokens: a customer makes named tokens for scripts and spreadsheets, which
// read the reports and exports of the customer's repositories and nothing else. A token is
// "kvt_" and 40 base62 characters from the system's random source, shown once; the database keeps
// its SHA-256 digest, and a token is found by the digest of what the client sent.

#include "db/repo_handle.h"
#include "model/access_token.h"
#include "model/customer.h"
#include "repository/access_token_repo.h"
#include "repository/auth_event_repo.h"
#include "repository/customer_repo.h"
#include "service/authService/client_info.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

inline constexpr std::string_view kAccessTokenPrefix = "kvt_";
inline constexpr std::size_t kAccessTokenRandomChars = 40;

// True when `token` has the form of an access token: the prefix and exactly 40 characters of
// [0-9A-Za-z]. A bearer with the prefix and any other form is refused without a look-up.
bool IsAccessTokenForm(std::string_view token);

// A new token: "kvt_" and 40 base62 characters, each drawn without bias from the system's random
// source. A failing source is an error.
errors::Result<std::string> NewAccessTokenText();

// A token just made: its record and the token itself, which is never shown again.
struct CreatedAccessToken {
  model::AccessToken Token;
  std::string Raw;
};

class AccessTokenService {
 public:
  static constexpr int kMinDays = 1;
  static constexpr int kMaxDays = 365;
  // Tokens a customer may hold at once, expired ones included (ending one makes room).
  static constexpr std::uint64_t kMaxPerCustomer = 50;

  // On `db`; the default handle is the process-wide database.
  explicit AccessTokenService(db::RepoHandle db = {});

  // ErrBadAccessToken unless `name` holds a character other than blanks, fits 100 characters of
  // UTF-8 without control characters, and `days` is 1 to 365; ErrTooManyAccessTokens at
  // kMaxPerCustomer. Audited.
  async::Task<errors::Result<CreatedAccessToken>> Create(std::uint64_t customerID, std::string_view name, int days,
                                                         const ClientInfo& client) const;
  // The customer's tokens, newest first, without the token.
  async::Task<errors::Result<std::vector<model::AccessToken>>> List(std::uint64_t customerID) const;
  // Ends the customer's token `id`: ErrAccessTokenNotFound unless it is the customer's. Audited.
  async::Task<errors::Result<void>> End(std::uint64_t customerID, std::uint64_t id, const ClientInfo& client) const;
  // The active, undeleted owner of the live token `raw`, its last use recorded (at most once a
  // minute): ErrInvalidToken for any token that does not admit, a database error otherwise.
  async::Task<errors::Result<model::Customer>> Authenticate(std::string_view raw) const;

 private:
  async::Task<void> Audit(std::string_view event, std::uint64_t customerID, const ClientInfo& client,
                          std::string_view detail) const;

  repository::AccessTokenRepo tokens_;
  repository::CustomerRepo customers_;
  repository::AuthEventRepo events_;
};

}  // namespace service::authService
