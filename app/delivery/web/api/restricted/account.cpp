/*
 * Serves the signed-in customer's own account: reading and changing the profile, changing password
 * and address, deletion and a data export. A handler that changes something first reads the string
 * members of the body, then builds the caller from the session and the request, and then calls the
 * account service. Errors of the service go through Failure, which also receives the guess refusal
 * where a password was asked for. The routes share one const handler, and no state is kept between
 * requests.
 */
#include "delivery/web/api/restricted/account.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "delivery/request_text.h"
#include "delivery/web/api/public/auth_cookies.h"
#include "delivery/web/api/public/cookie_request_guard.h"
#include "delivery/web/api/restricted/account_request.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/timefmt/rfc3339.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;
namespace auth = service::authService;
using nlohmann::ordered_json;

// Keeps a member that was left out (nullopt) apart from one sent as an empty string, a difference
// that a partial update depends on.
std::optional<std::string> Optional(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// An unset time becomes null, so the member stays in the reply and clients find the same shape
// each time.
ordered_json OptionalTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? ordered_json(utils::timefmt::FormatRFC3339Nano(*t)) : ordered_json(nullptr);
}

// Shared by the profile replies and the export, so a member added here shows up in all of them.
// The stored password must not be added: only whether there is one is told. An empty time zone is
// sent as null.
ordered_json ProfileJSON(const model::Customer& c) {
  return ordered_json{
      {"id", c.ID},
      {"email", c.Email},
      {"first_name", c.FirstName},
      {"last_name", c.LastName},
      {"lang", c.Lang},
      {"time_zone", c.TimeZone.empty() ? ordered_json(nullptr) : ordered_json(c.TimeZone)},
      {"role", c.Role},
      {"provider", c.Provider},
      {"has_password", !c.Password.empty()},
      {"email_verified", c.EmailVerified},
      {"created_at", utils::timefmt::FormatRFC3339Nano(c.CreatedAt)},
      {"last_login_at", OptionalTime(c.LastLoginAt)},
  };
}

::web::MaybeError MessageReply(::web::Ctx& c, int status, std::string_view key) {
  c.Status(status);
  return c.JSON(ordered_json{{"message", T_(c, key)}});
}

}  // namespace

// The customer's ID comes from the session, so there is no input by which a caller could ask for
// another profile.
async::Task<::web::MaybeError> AccountHandler::Get(::web::Ctx& c) const {
  const auto profile = co_await account.Profile(SignedIn(c).ID);
  if (!profile) co_return Failure(c, "profile not read", profile.error(), std::nullopt);
  co_return c.JSON(ProfileJSON(*profile));
}

// Only the members present are changed: {"lang": "de"} sets Lang and leaves the other three as
// nullopt. The reply is built from the profile the service returns, not from the input, so it
// shows what the service made of the change.
async::Task<::web::MaybeError> AccountHandler::Patch(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"first_name", "last_name", "lang", "time_zone"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const model::ProfileChange change{.FirstName = Optional(*body, "first_name"),
                                    .LastName = Optional(*body, "last_name"),
                                    .Lang = Optional(*body, "lang"),
                                    .TimeZone = Optional(*body, "time_zone")};
  // The session's ID travels with the customer's ID, so the service can tell the session making
  // the request from the customer's others.
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  const auto profile = co_await account.UpdateProfile(caller, change);
  if (!profile) co_return Failure(c, "profile not changed", profile.error(), std::nullopt);
  co_return c.JSON(ProfileJSON(*profile));
}

// Compares nothing itself: the current password, the new one and its confirmation all go to the
// service, which reports a mismatch or a refusal as an error.
async::Task<::web::MaybeError> AccountHandler::Password(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"current_password", "new_password", "confirm_password"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::PasswordChange change{.CurrentPassword = Member(*body, "current_password"),
                                    .NewPassword = Member(*body, "new_password"),
                                    .ConfirmPassword = Member(*body, "confirm_password")};
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  // An output parameter next to the error: the service can fill it when it refuses further
  // guesses, and Failure gets both. It stays nullopt for other errors.
  std::optional<auth::GuessRefusal> refusal;
  if (auto changed = co_await account.ChangePassword(caller, change, &refusal); !changed)
    co_return Failure(c, "password not changed", changed.error(), refusal);
  co_return MessageReply(c, 200, "auth.auth_password_changed");
}

// Only asks for the change. The answer is 202 and not 200 because the address stays the old one
// until the new one is confirmed with the token sent for it.
async::Task<::web::MaybeError> AccountHandler::Email(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"new_email", "current_password"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  std::optional<auth::GuessRefusal> refusal;
  // The current password serves as proof that the owner is asking, since a session alone does not
  // show that.
  const auth::OwnerProof proof{.CurrentPassword = Member(*body, "current_password")};
  const std::string newEmail = Member(*body, "new_email");
  if (auto requested = co_await account.RequestEmailChange(caller, newEmail, proof, &refusal); !requested)
    co_return Failure(c, "email change not requested", requested.error(), refusal);
  co_return MessageReply(c, 202, "auth.auth_email_change_sent");
}

// Needs a JSON body although the method is DELETE, because the current password has to come with
// it. The body is read and the proof made before the service is asked to delete anything.
async::Task<::web::MaybeError> AccountHandler::Delete(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"current_password"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  std::optional<auth::GuessRefusal> refusal;
  const auth::OwnerProof proof{.CurrentPassword = Member(*body, "current_password")};
  if (auto deleted = co_await account.DeleteAccount(caller, proof, &refusal); !deleted)
    co_return Failure(c, "account not deleted", deleted.error(), refusal);
  // Reached only after the deletion has succeeded; a failed attempt leaves the cookies, so the
  // customer stays signed in and can try again. The cookies must be set before the reply is sent.
  for (const auto& cookie : public_::ClearedAuthCookies(*config, std::chrono::system_clock::now())) c.SetCookie(cookie);
  co_return c.SendStatus(204);
}

// Collects everything in memory from one call to the service and answers with a single JSON
// document. Lists keep the order in which the service returns them, and an empty one is written as
// [].
async::Task<::web::MaybeError> AccountHandler::Export(::web::Ctx& c) const {
  // Kept for the whole method because both IDs are needed: the customer's for the query and the
  // session's to mark the current entry below.
  const auto customer = SignedIn(c);
  const auto data = co_await account.Export(customer.ID);
  if (!data) co_return Failure(c, "account not exported", data.error(), std::nullopt);
  ordered_json repositories = ordered_json::array();
  for (const auto& name : data->Repositories) repositories.push_back(name);
  ordered_json sessions = ordered_json::array();
  // Exactly the session that made this request is marked as current: with session 7 asking, the
  // entry with ID 7 gets true and the others false. The session's ID itself is not exported.
  for (const auto& s : data->Sessions) {
    sessions.push_back({
        {"client", s.UserAgent},
        {"address", s.IP},
        {"created_at", utils::timefmt::FormatRFC3339Nano(s.CreatedAt)},
        {"last_used_at", utils::timefmt::FormatRFC3339Nano(s.LastUsedAt)},
        {"current", s.ID == customer.SessionID},
    });
  }
  ordered_json events = ordered_json::array();
  for (const auto& e : data->Events) {
    events.push_back({
        {"event", e.Event},
        {"detail", e.Detail},
        {"address", e.IP},
        {"client", e.UserAgent},
        {"created_at", utils::timefmt::FormatRFC3339Nano(e.CreatedAt)},
    });
  }
  // Set only once the data is there, so a failure is answered as an ordinary error reply and not
  // saved by the browser as account.json.
  c.SetHeader("Content-Disposition", "attachment; filename=\"account.json\"");
  // The ordered JSON type keeps the members in the order written here. The three arrays are moved
  // because they may be long and are not used again.
  co_return c.JSON(ordered_json{{"profile", ProfileJSON(data->Profile)},
                                {"repositories", std::move(repositories)},
                                {"sessions", std::move(sessions)},
                                {"events", std::move(events)}});
}

::web::Router AccountHandlerRoutes(::web::Router& router) {
  // The handler keeps a pointer to this configuration, so it must be the process-wide object and
  // not a local copy.
  const auto& cfg = config::Get();
  return AccountHandlerRoutes(router, AccountHandler(service::authService::NewAccountService(),
                                                     TrustedProxies::Parse(cfg.Server.TrustedProxies), cfg));
}

::web::Router AccountHandlerRoutes(::web::Router& router, AccountHandler handler) {
  // Each route's lambda holds a share of the handler, which therefore lives as long as the routes
  // do. The tasks they return work on that object after the lambda itself has returned.
  const auto h = std::make_shared<const AccountHandler>(std::move(handler));
  // A change needs a JSON body from no foreign origin, as the routes that set cookies do.
  const ::web::Handler guard = public_::CookieRequestGuard(h->config->App);
  router.Get("", [h](::web::Ctx& c) { return h->Get(c); });
  router.Patch("", guard, [h](::web::Ctx& c) { return h->Patch(c); });
  router.Delete("", guard, [h](::web::Ctx& c) { return h->Delete(c); });
  router.Post("/password", guard, [h](::web::Ctx& c) { return h->Password(c); });
  router.Post("/email", guard, [h](::web::Ctx& c) { return h->Email(c); });
  router.Get("/export", [h](::web::Ctx& c) { return h->Export(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
