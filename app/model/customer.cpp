/*
 * Converts account records to and from JSON. The parsers for request bodies all pass through
 * ReadAll, which checks the body's shape and then fills the record's string fields one by one. In
 * the other direction, one template per record builds the object, and the to_json overloads apply
 * it to both the ordered and the plain JSON type.
 */
#include "model/customer.h"

#include "utils/timefmt/rfc3339.h"

#include <fmt/format.h>

#include <utility>

namespace model {

bool Customer::IsAdmin() const { return Role == kRoleAdmin; }

// Repeats the role test and does not call IsAdmin, so a change to one leaves the other as it is.
bool Customer::CanManageUsers() const { return Role == kRoleAdmin; }

std::string Customer::FullName() const {
  if (FirstName.empty() && LastName.empty()) return Email;
  return FirstName + " " + LastName;
}

// Copies the values, so the session is a snapshot that later changes to the customer do not reach.
UserSession Customer::ToSession() const {
  return UserSession{
      .UserID = ID,
      .Email = Email,
      .Username = {},
      .Role = Role,
      .FirstName = FirstName,
      .LastName = LastName,
      .Lang = Lang,
      .TimeZone = TimeZone,
  };
}

namespace {

// Reads one optional string member; a present value of another type fails the whole body.
errors::Result<void> ReadString(const nlohmann::json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  // Returning early leaves out untouched, so the caller's initial value stands for an absent or
  // null member.
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(errors::Error::New(fmt::format("member {} is not a string", key)));
  out = it->get<std::string>();
  return {};
}

errors::Result<void> RequireObject(const nlohmann::json& body) {
  // A null body passes too: find on it reports no member, so the parsers return a record with
  // empty fields.
  if (body.is_object() || body.is_null()) return {};
  return errors::Fail(errors::Error::New("request body is not an object"));
}

// Stops at the first failure.
template <class... Fields>
errors::Result<void> ReadAll(const nlohmann::json& body, Fields... fields) {
  if (auto r = RequireObject(body); !r) return r;
  // The fold below stores each result in r, and && ends it once r holds an error. For a login body
  // {"email": 5}, the e-mail fails and the password is not read. The pairs are copied, but their
  // pointers still write into the caller's record.
  errors::Result<void> r;
  (void)((r = ReadString(body, fields.first, *fields.second)) && ...);
  return r;
}

// Fields are picked by hand: a new Customer field stays out of the reply until a line is added
// here. That keeps the password hash and the token digests from reaching a client.
template <class Json>
void CustomerJson(Json& j, const Customer& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["first_name"] = c.FirstName;
  j["last_name"] = c.LastName;
  j["role"] = c.Role;
  j["provider"] = c.Provider;
  if (!c.ProviderID.empty()) j["provider_id"] = c.ProviderID;
  if (!c.AvatarURL.empty()) j["avatar_url"] = c.AvatarURL;
  j["is_active"] = c.IsActive;
  j["email_verified"] = c.EmailVerified;
  if (c.LastLoginAt) j["last_login_at"] = utils::timefmt::FormatRFC3339Nano(*c.LastLoginAt);
  j["lang"] = c.Lang;
  j["created_at"] = utils::timefmt::FormatRFC3339Nano(c.CreatedAt);
  j["updated_at"] = utils::timefmt::FormatRFC3339Nano(c.UpdatedAt);
}

template <class Json>
void SessionJson(Json& j, const UserSession& s) {
  j = Json::object();
  j["user_id"] = s.UserID;
  j["email"] = s.Email;
  j["username"] = s.Username;
  j["role"] = s.Role;
  j["first_name"] = s.FirstName;
  j["last_name"] = s.LastName;
  j["lang"] = s.Lang;
}

template <class Json>
void AuthResponseJson(Json& j, const AuthResponse& r) {
  j = Json::object();
  j["access_token"] = r.AccessToken;
  j["token_type"] = r.TokenType;
  j["expires_in"] = r.ExpiresIn;
  Json user;
  // Built in the same JSON type as the outer object, so the nested user keeps its member order in
  // the ordered form.
  SessionJson(user, r.User);
  j["user"] = std::move(user);
}

}  // namespace

errors::Result<LoginRequest> ParseLoginRequest(const nlohmann::json& body) {
  LoginRequest r;
  if (auto ok = ReadAll(body, std::pair{"email", &r.Email}, std::pair{"password", &r.Password}); !ok) {
    return errors::Fail(ok.error());
  }
  return r;
}

errors::Result<RegisterRequest> ParseRegisterRequest(const nlohmann::json& body) {
  RegisterRequest r;
  // The order of the pairs decides which error is reported when several members have a wrong type.
  // error_msg is ignored later, yet a non-string value there still fails the request.
  if (auto ok = ReadAll(body, std::pair{"error_msg", &r.ErrorMsg}, std::pair{"email", &r.Email},
                        std::pair{"password", &r.Password}, std::pair{"confirm_password", &r.ConfirmPassword},
                        std::pair{"first_name", &r.FirstName}, std::pair{"last_name", &r.LastName},
                        std::pair{"lang", &r.Lang});
      !ok) {
    return errors::Fail(ok.error());
  }
  return r;
}

errors::Result<CompleteRegistrationRequest> ParseCompleteRegistrationRequest(const nlohmann::json& body) {
  CompleteRegistrationRequest r;
  if (auto ok = ReadAll(body, std::pair{"token", &r.Token}); !ok) return errors::Fail(ok.error());
  return r;
}

errors::Result<ResetPasswordRequest> ParseResetPasswordRequest(const nlohmann::json& body) {
  ResetPasswordRequest r;
  if (auto ok = ReadAll(body, std::pair{"token", &r.Token}, std::pair{"password", &r.Password}); !ok) {
    return errors::Fail(ok.error());
  }
  return r;
}

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of the records.
void to_json(nlohmann::ordered_json& j, const Customer& c) { CustomerJson(j, c); }
void to_json(nlohmann::json& j, const Customer& c) { CustomerJson(j, c); }
void to_json(nlohmann::ordered_json& j, const UserSession& s) { SessionJson(j, s); }
void to_json(nlohmann::json& j, const UserSession& s) { SessionJson(j, s); }
void to_json(nlohmann::ordered_json& j, const AuthResponse& r) { AuthResponseJson(j, r); }
void to_json(nlohmann::json& j, const AuthResponse& r) { AuthResponseJson(j, r); }

}  // namespace model
