/*
 * Pins the catalogue of errors that clients may see: for each one its text, translation key and
 * HTTP status. A table written out here is compared with the catalogue, directly and through
 * wrapped errors, and anything outside the catalogue must come out as a 500. The later tests send
 * a request through a small web app, so that the status, the translated JSON body and the content
 * type are checked together. They share the process-wide translation store, which each of them
 * loads or empties before it sends a request.
 */
#include "utils/responseErrors/response_errors.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "model/i18n.h"
#include "utils/i18n/i18n.h"

#include "support/translation_rows.h"

#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace re = utils::responseErrors;

// err points at the catalogue's own error object, so a test can check which object an entry refers
// to and not just whether the texts agree.
struct Row {
  const errors::Error* err;
  std::string text;
  std::string key;
  int status;
};

// The table is built on the first call and then kept for the rest of the run, so references and
// string views into its rows stay valid. A new catalogue error needs a row here, or the size
// comparison in the first test fails.
const std::vector<Row>& Rows() {
  static const std::vector<Row> kRows = {
      {&re::ErrInvalidBody, "invalid request body", "error.err_invalid_body", 400},
      {&re::ErrInvalidCredentials, "invalid email or password", "error.err_invalid_credentials", 401},
      {&re::ErrNotAuthenticated, "not authenticated", "error.err_not_authenticated", 401},
      {&re::ErrUserNotFound, "user not found", "error.err_user_not_found", 400},
      {&re::ErrUserInactive, "user account is inactive", "error.err_user_inactive", 400},
      {&re::ErrEmailNotVerified, "email not verified", "error.err_email_not_verified", 400},
      {&re::ErrEmailExists, "email already exists", "error.err_email_exists", 409},
      {&re::ErrInvalidToken, "invalid token", "error.err_invalid_token", 401},
      {&re::ErrTokenExpired, "token has expired", "error.err_token_expired", 401},
      {&re::ErrFirstLastNameRequired, "first and last name is required", "error.err_first_last_name_required", 400},
      {&re::ErrEmailRequired, "email is required", "error.err_email_required", 400},
      {&re::ErrEmailPasswordRequired, "email and password are required", "error.err_email_password_required", 400},
      {&re::ErrTokenRequired, "token is required", "error.err_token_required", 400},
      {&re::ErrRefreshTokenRequired, "refresh token is required", "error.err_refresh_token_required", 400},
      {&re::ErrInvalidResetToken, "invalid reset token", "error.err_invalid_reset_token", 400},
      {&re::ErrResetTokenExpired, "reset token has expired", "error.err_reset_token_expired", 400},
      {&re::ErrPasswordsDoNotMatch, "passwords do not match", "error.err_passwords_do_not_match", 400},
      {&re::ErrInvalidPassword,
       "password must be at least 10 characters long and contain at least one lowercase letter, one "
       "uppercase letter, and one digit",
       "error.err_invalid_password", 400},
      {&re::ErrTokenPasswordRequired, "token and password are required", "error.err_token_password_required", 400},
      {&re::ErrInvalidVerificationToken, "invalid verification token", "error.err_invalid_verification_token", 400},
      {&re::ErrVerificationTokenExpired, "verification token has expired", "error.err_verification_token_expired", 400},
      {&re::ErrBadRepoIDAttribute, "invalid repo id attribute", "error.err_bad_repo_id_attribute", 400},
      {&re::ErrBadYearAttribute, "invalid year attribute", "error.err_bad_year_attribute", 400},
      {&re::ErrBadQuarterAttribute, "invalid quarter attribute", "error.err_bad_quarter_attribute", 400},
      {&re::ErrBadPaging, "invalid paging", "error.err_bad_paging", 400},
      {&re::ErrInvalidRepoID, "repo not accessible", "error.err_invalid_repo_id", 400},
      {&re::ErrNameTooLong, "first and last name must be at most 100 characters each", "error.err_name_too_long", 400},
      {&re::ErrEmailTooLong, "email must be at most 255 characters", "error.err_email_too_long", 400},
      {&re::ErrLangTooLong, "language code must be at most 10 characters", "error.err_lang_too_long", 400},
      {&re::ErrSessionNotFound, "session not found", "error.err_session_not_found", 404},
      {&re::ErrTooManyLoginAttempts, "too many failed log-ins, try again later", "error.err_too_many_login_attempts",
       429},
      {&re::ErrTooManyRequests, "too many requests, try again later", "error.err_too_many_requests", 429},
      {&re::ErrAdminRequired, "administrator role required", "error.err_admin_required", 403},
      {&re::ErrBadCustomerID, "invalid customer id", "error.err_bad_customer_id", 400},
      {&re::ErrCustomerNotFound, "customer not found", "error.err_customer_not_found", 404},
      {&re::ErrRepositoryNotFound, "repository not found", "error.err_repository_not_found", 404},
      {&re::ErrBadSearchQuery, "invalid search query", "error.err_bad_search_query", 400},
      {&re::ErrBadRole, "invalid role", "error.err_bad_role", 400},
      {&re::ErrCannotChangeOwnAccount, "administrators cannot deactivate or demote themselves",
       "error.err_cannot_change_own_account", 409},
      {&re::ErrInvalidEmail, "invalid email address", "error.err_invalid_email", 400},
      {&re::ErrPasswordTooManyBytes, "password must be at most 72 bytes", "error.err_password_too_many_bytes", 400},
      {&re::ErrBadListFilter, "invalid sort or filter", "error.err_bad_list_filter", 400},
      {&re::ErrGoogleNotConfigured, "Google sign-in is not configured", "error.err_google_not_configured", 503},
      {&re::ErrWrongCurrentPassword, "current password is wrong", "error.err_wrong_current_password", 403},
      {&re::ErrNoPasswordSet, "the account has no password; set one through forgot-password",
       "error.err_no_password_set", 409},
      {&re::ErrRecentSignInRequired, "sign in again to confirm this change", "error.err_recent_sign_in_required", 403},
      {&re::ErrInvalidEmailChangeToken, "invalid email change token", "error.err_invalid_email_change_token", 400},
      {&re::ErrEmailChangeTokenExpired, "email change token has expired", "error.err_email_change_token_expired", 400},
      {&re::ErrLastAdministrator, "the last active administrator cannot delete their account",
       "error.err_last_administrator", 409},
      {&re::ErrUnknownLanguage, "unknown language", "error.err_unknown_language", 400},
      {&re::ErrInvalidTimeZone, "invalid time zone", "error.err_invalid_time_zone", 400},
      {&re::ErrBadReportDate, "invalid report date", "error.err_bad_report_date", 400},
      {&re::ErrReportRangeReversed, "report starts after it ends", "error.err_report_range_reversed", 400},
      {&re::ErrReportTooLong, "report too long", "error.err_report_too_long", 400},
      {&re::ErrBadReportGrouping, "invalid report grouping", "error.err_bad_report_grouping", 400},
      {&re::ErrUnknownTimeZone, "unknown time zone", "error.err_unknown_time_zone", 400},
      {&re::ErrBadReportFilter, "invalid report filter", "error.err_bad_report_filter", 400},
      {&re::ErrAccessTokenReadOnly, "access tokens may only read reports", "error.err_access_token_read_only", 403},
      {&re::ErrAccessTokenNotFound, "access token not found", "error.err_access_token_not_found", 404},
      {&re::ErrBadAccessToken, "an access token needs a name and 1 to 365 days", "error.err_bad_access_token", 400},
      {&re::ErrTooManyAccessTokens, "too many access tokens", "error.err_too_many_access_tokens", 409},
      {&re::ErrTotpUnavailable, "two-factor sign-in is not configured", "error.err_totp_unavailable", 503},
      {&re::ErrTotpAlreadyEnabled, "two-factor sign-in is already enabled", "error.err_totp_already_enabled", 409},
      {&re::ErrTotpNotSetUp, "set up two-factor sign-in first", "error.err_totp_not_set_up", 409},
      {&re::ErrTotpNotEnabled, "two-factor sign-in is not enabled", "error.err_totp_not_enabled", 409},
      {&re::ErrInvalidTotpCode, "the code is wrong", "error.err_invalid_totp_code", 403},
      {&re::ErrInvalidMfaToken, "the sign-in has expired; sign in again", "error.err_invalid_mfa_token", 401},
      {&re::ErrTotpRequired, "enable two-factor sign-in to use the administration", "error.err_totp_required", 403},
  };
  return kRows;
}

TEST(ErrorCatalogue, EveryRowHasItsTextKeyAndStatusAlsoThroughWrapping) {
  // Equal sizes, together with a match for every row and distinct keys, mean that the catalogue
  // holds no entry that this table lacks. ASSERT stops here, as the row checks would add little
  // once the sizes differ.
  ASSERT_EQ(re::Catalogue().size(), Rows().size());
  // The views point into the static table. That works because the loop takes rows by reference;
  // views into a copied row would dangle after its pass.
  std::set<std::string_view> keys;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(row.err->Text(), row.text);
    // Two layers are used so that a lookup which unwraps a single level would fail.
    const errors::Error wrappedTwice =
        errors::Wrapf(errors::Wrapf(*row.err, "failed to create user"), "database error");
    // The braced list copies its elements, so even the unwrapped e lives at another address than
    // *row.err. The lookup must therefore go by an identity that the value carries through copying
    // and wrapping, not by the address of its argument.
    for (const errors::Error& e : {*row.err, wrappedTwice}) {
      EXPECT_EQ(re::GetErrorKey(e), row.key);
      EXPECT_EQ(re::GetErrorStatus(e), row.status);
      // The overload for an optional error must agree with the plain one when an error is present.
      EXPECT_EQ(re::GetErrorStatus(std::optional<errors::Error>(e)), row.status);
      // The row of this value and no other.
      const re::CatalogueEntry* entry = re::FindEntry(e);
      // Must be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->err, row.err);
    }
    keys.insert(row.key);
  }
  // A key used by two rows would be stored once and make the set smaller than the table.
  EXPECT_EQ(keys.size(), Rows().size());
}

TEST(ErrorCatalogue, AnythingElseIsAnInternalServerError) {
  // The third case has the exact text of ErrInvalidBody but was created separately, so matching by
  // text would wrongly give 400. The last one carries a 404 of its own, which the catalogue
  // functions do not take over: it is a 500 here as well.
  const std::vector<std::pair<std::string, std::optional<errors::Error>>> cases = {
      {"absent error", std::nullopt},
      {"database error", errors::Wrapf(errors::Error::New("connection refused"), "database error")},
      {"same text as a catalogue value, other identity", errors::Error::New("invalid request body")},
      {"web layer error", errors::Error::Http(404, "Cannot GET /x")},
  };
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(re::GetErrorStatus(err), 500);
    EXPECT_EQ(re::GetErrorKey(err), "error.err_internal_server_error");
    // FindEntry is given an error, not an optional, so the absent case has nothing to look up.
    if (err) {
      EXPECT_EQ(re::FindEntry(*err), nullptr);
    }
  }
}

// Takes the key without its component, so "err_email_exists" here is what a reply looks up as
// "error.err_email_exists". It shares its name with delivery::reply::ErrorText, which the last
// test calls, but builds a row for the store.
model::Translation ErrorText(std::uint64_t lang, std::string key, std::string text) {
  return testsupport::BackendText(lang, "error", std::move(key), std::move(text));
}

// The reply a handler writes with CatalogueError, for a request in language `langID`.
web::Response Reply(std::optional<std::uint64_t> langID, const errors::Error& err) {
  web::App app;
  // The handler captures langID and err by reference. That holds because Dispatch hands back the
  // finished response before this function returns.
  app.Post("/x", [&](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Without a language the request's locals are left untouched, which is how the case with no
    // language is produced.
    if (langID) c.Locals<delivery::Locals>().langID = *langID;
    co_return delivery::reply::CatalogueError(c, err);
  });
  web::Request req;
  req.method = "POST";
  req.target = "/x";
  return app.Dispatch(std::move(req));
}

// The gaps in the rows are deliberate test data: language 2 has no text for the internal server
// error, and neither language has one for err_bad_paging. Those lookups must fall back to the key.
class ErrorReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::i18n::TransStore().LoadTranslations({
        ErrorText(1, "err_email_exists", "This e-mail is taken"),
        ErrorText(1, "err_internal_server_error", "Something went wrong"),
        ErrorText(2, "err_email_exists", "Foglalt e-mail"),
    });
  }
  void TearDown() override { utils::i18n::TransStore().LoadTranslations({}); }
};

TEST_F(ErrorReplyTest, StatusAndTranslatedMessage) {
  // The wrapping texts "register" and "tx" must not change the status or appear in the body.
  const errors::Error wrapped = errors::Wrapf(errors::Wrapf(re::ErrEmailExists, "register"), "tx");
  // Not in the catalogue, so it is answered as the internal server error. As bodies are compared
  // whole, "deadlock" or "database error" in a reply would fail the test.
  const errors::Error dbError = errors::Wrapf(errors::Error::New("deadlock"), "database error");
  struct Case {
    std::string name;
    std::optional<std::uint64_t> lang;
    errors::Error err;
    int status;
    std::string body;
  };
  // The fallback goes straight to the key and not to another language: dbError in language 2 gives
  // error.err_internal_server_error although language 1 has a text for it. The status comes from
  // the error alone and is the same with or without a translation.
  const std::vector<Case> cases = {
      {"translated", 1, re::ErrEmailExists, 409, R"({"error":"This e-mail is taken"})"},
      {"wrapped twice", 2, wrapped, 409, R"({"error":"Foglalt e-mail"})"},
      {"unknown error in the request language", 1, dbError, 500, R"({"error":"Something went wrong"})"},
      {"untranslated key", 1, re::ErrBadPaging, 400, R"({"error":"error.err_bad_paging"})"},
      {"no language on the request", std::nullopt, re::ErrEmailExists, 409, R"({"error":"error.err_email_exists"})"},
      {"language without that text", 2, dbError, 500, R"({"error":"error.err_internal_server_error"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const web::Response res = Reply(tc.lang, tc.err);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    // Checked for every case, so replies that fall back to a key must be JSON as well.
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// Empties the store itself, as no fixture does it here. Even with a language on the request, the
// reply then carries the key.
TEST(ErrorReplyWithoutTranslations, TheMessageIsTheKey) {
  utils::i18n::TransStore().LoadTranslations({});
  const web::Response res = Reply(1, re::ErrInvalidBody);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"error.err_invalid_body"})");
}

TEST(ErrorCode, AbsentErrorIsTheInternalServerErrorMessage) {
  utils::i18n::TransStore().LoadTranslations({});
  web::App app;
  // Filled from inside the handler, because ErrorText needs a request context. If the route were
  // not reached it would stay empty and the final comparison would fail.
  std::string code;
  app.Get("/x", [&](web::Ctx& c) -> async::Task<web::MaybeError> {
    code = delivery::reply::ErrorText(c, std::optional<errors::Error>());
    // The response only completes the request; the test does not look at it.
    co_return c.SendStatus(204);
  });
  web::Request req;
  // The method is left at its default, so the test also depends on that default reaching a route
  // added with Get.
  req.target = "/x";
  // The handler has finished when Dispatch returns, so code can be read right after it.
  app.Dispatch(std::move(req));
  EXPECT_EQ(code, "error.err_internal_server_error");
}

}  // namespace
