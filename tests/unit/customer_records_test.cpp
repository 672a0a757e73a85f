// The account records' small methods and their JSON forms, and the mapping of bound bodies.

#include "model/customer.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(CustomerRecord, FullNameAndRolePredicates) {
  struct Case {
    std::string first, last, email, want;
  };
  // The blank between the names is added even when one of them is empty, giving "Ann " or " Lee".
  // The email stands in only when both are empty.
  for (const auto& c : std::vector<Case>{{"Ann", "Lee", "a@x.test", "Ann Lee"},
                                         {"Ann", "", "a@x.test", "Ann "},
                                         {"", "Lee", "a@x.test", " Lee"},
                                         {"", "", "a@x.test", "a@x.test"}}) {
    model::Customer cu;
    cu.FirstName = c.first;
    cu.LastName = c.last;
    cu.Email = c.email;
    EXPECT_EQ(cu.FullName(), c.want);
  }
  // The role is compared exactly, so another case or a trailing blank does not make an admin. Both
  // predicates must agree in each row.
  for (const auto& [role, admin] : std::vector<std::pair<std::string, bool>>{
           {"admin", true}, {"Admin", false}, {"ADMIN", false}, {"", false}, {"user", false}, {"admin ", false}}) {
    model::Customer cu;
    cu.Role = role;
    EXPECT_EQ(cu.IsAdmin(), admin) << role;
    EXPECT_EQ(cu.CanManageUsers(), admin) << role;
  }
  EXPECT_EQ(model::Customer::TableName(), "kelvra_customers");
  EXPECT_EQ(model::RefreshToken::TableName(), "kelvra_refresh_tokens");
}

// Gives each secret a text of its own that the JSON test can search for. ProviderID, AvatarURL and
// LastLoginAt stay unset, which the check on omitted members relies on.
model::Customer Sample() {
  model::Customer c;
  c.ID = 7;
  c.Email = "a@x.test";
  c.Password = "$2a$10$secret-hash";
  c.FirstName = "Ann";
  c.LastName = "Lee";
  c.Role = "admin";
  c.Provider = "local";
  c.IsActive = true;
  c.EmailVerified = true;
  c.EmailVerificationToken = "pending-verification";
  c.PasswordResetToken = "pending-reset";
  // Set so that its absence from the JSON shows it is withheld, not merely empty.
  c.PasswordResetExpires = std::chrono::system_clock::now();
  c.Lang = "pl";
  return c;
}

TEST(CustomerRecord, SessionCarriesTheRowAndAnEmptyUsername) {
  const auto s = Sample().ToSession();
  // The values follow the order of the struct's fields. The third is the username, and the last,
  // empty one does not appear in the JSON below.
  EXPECT_EQ(s, (model::UserSession{7, "a@x.test", "", "admin", "Ann", "Lee", "pl", ""}));
  EXPECT_EQ(
      nlohmann::ordered_json(s).dump(),
      R"({"user_id":7,"email":"a@x.test","username":"","role":"admin","first_name":"Ann","last_name":"Lee","lang":"pl"})");
}

TEST(CustomerRecord, JsonNeverShowsSecretsAndOmitsEmptyOptionalMembers) {
  auto c = Sample();
  // ordered_json keeps the order in which members were added; plain json would sort the keys.
  const auto j = nlohmann::ordered_json(c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The full list also catches a newly exposed field. The two timestamps appear although Sample
  // does not set them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "first_name", "last_name", "role", "provider", "is_active",
                                            "email_verified", "lang", "created_at", "updated_at"}));
  const std::string text = j.dump();
  for (const char* secret : {"secret-hash", "pending-verification", "pending-reset"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  c.ProviderID = "g-1";
  c.AvatarURL = "https://img.test/a.png";
  c.LastLoginAt = std::chrono::system_clock::now();
  const auto full = nlohmann::json(c);
  EXPECT_EQ(full.at("provider_id"), "g-1");
  EXPECT_EQ(full.at("avatar_url"), "https://img.test/a.png");
  EXPECT_TRUE(full.contains("last_login_at"));
}

TEST(CustomerRecord, JsonTimesAreLocalRFC3339WithTheShortestFraction) {
  using namespace std::chrono;
  // In a POSIX zone text the sign is reversed: -5:30 means 5 hours 30 minutes east of UTC, so noon
  // UTC becomes 17:30.
  testsupport::ScopedTimeZone zone("<+0530>-5:30");
  auto c = Sample();
  const sys_seconds noon = sys_days{year{2024} / 5 / 6} + hours{12};
  c.CreatedAt = noon;
  // 120 milliseconds are written as .12, without the trailing zero; a whole second has no fraction
  // at all.
  c.UpdatedAt = noon + milliseconds{120};
  // This is 750 milliseconds before 1970. The second must round down to 23:59:59 with .25 left
  // over; cutting toward zero would give the wrong second.
  c.LastLoginAt = sys_seconds{seconds{-1}} + milliseconds{250};
  const auto j = nlohmann::json(c);
  EXPECT_EQ(j.at("created_at"), "2024-05-06T17:30:00+05:30");
  EXPECT_EQ(j.at("updated_at"), "2024-05-06T17:30:00.12+05:30");
  EXPECT_EQ(j.at("last_login_at"), "1970-01-01T05:29:59.25+05:30");
}

TEST(CustomerRecord, AuthResponseMembersInOrder) {
  model::AuthResponse r{.AccessToken = "tok", .TokenType = "Bearer", .ExpiresIn = 900, .User = Sample().ToSession()};
  const auto j = nlohmann::ordered_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "user"}));
  EXPECT_EQ(j.at("user").at("username"), "");
}

TEST(RequestBodies, MapMembersAndRefuseWrongTypes) {
  // The two passwords differ and still parse, so comparing them is not the parser's task. A null
  // member counts as absent, and unknown members are ignored.
  const auto reg = model::ParseRegisterRequest(nlohmann::json{{"email", "a@x.test"},
                                                              {"password", "P"},
                                                              {"confirm_password", "Q"},
                                                              {"first_name", "Ann"},
                                                              {"last_name", nullptr},
                                                              {"lang", "pl"},
                                                              {"error_msg", "ignored"},
                                                              {"extra", 1}});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Email, "a@x.test");
  EXPECT_EQ(reg->ConfirmPassword, "Q");
  EXPECT_EQ(reg->LastName, "");
  EXPECT_EQ(reg->Lang, "pl");

  // Missing members, or a null body, are accepted here; only a wrong type is refused.
  EXPECT_TRUE(model::ParseLoginRequest(nlohmann::json::object()));
  EXPECT_TRUE(model::ParseLoginRequest(nullptr));
  // A number is not converted to text, and an array is no body even when empty.
  EXPECT_FALSE(model::ParseLoginRequest(nlohmann::json{{"email", 5}}));
  EXPECT_FALSE(model::ParseLoginRequest(nlohmann::json::array()));
  // The inner braces make an array holding 1, which is refused as a token.
  EXPECT_FALSE(model::ParseCompleteRegistrationRequest(nlohmann::json{{"token", {1}}}));
  const auto reset = model::ParseResetPasswordRequest(nlohmann::json{{"token", "t"}, {"password", "p"}});
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Token, "t");
  EXPECT_EQ(reset->Password, "p");
}

}  // namespace
