#include "model/customer.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

namespace model {

bool Customer::IsAdmin() const { return Role == RoleAdmin; }

bool Customer::CanManageUsers() const { return Role == RoleAdmin; }

std::string Customer::FullName() const {
  if (FirstName.empty() && LastName.empty()) return Email;
  return FirstName + " " + LastName;
}

UserSession Customer::ToSession() const {
  return UserSession{
      .UserID = ID,
      .Email = Email,
      .Username = {},
      .Role = Role,
      .FirstName = FirstName,
      .LastName = LastName,
      .Lang = Lang,
  };
}

namespace {

// Reads one optional string member; a present value of another type fails the whole body.
errors::Result<void> readString(const nlohmann::json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(errors::Error::New(fmt::format("member {} is not a string", key)));
  out = it->get<std::string>();
  return {};
}

errors::Result<void> requireObject(const nlohmann::json& body) {
  if (body.is_object() || body.is_null()) return {};
  return errors::Fail(errors::Error::New("request body is not an object"));
}

// Stops at the first failure.
template <class... Fields>
errors::Result<void> readAll(const nlohmann::json& body, Fields... fields) {
  if (auto r = requireObject(body); !r) return r;
  errors::Result<void> r;
  (void)((r = readString(body, fields.first, *fields.second)) && ...);
  return r;
}

// RFC 3339 in local time; the seconds fraction only when non-zero, without trailing zeros.
std::string formatTime(TimePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) {
    gmtime_r(&tt, &local);
    local.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

template <class Json>
void customerJSON(Json& j, const Customer& c) {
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
  if (c.LastLoginAt) j["last_login_at"] = formatTime(*c.LastLoginAt);
  j["lang"] = c.Lang;
  j["created_at"] = formatTime(c.CreatedAt);
  j["updated_at"] = formatTime(c.UpdatedAt);
}

template <class Json>
void sessionJSON(Json& j, const UserSession& s) {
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
void authResponseJSON(Json& j, const AuthResponse& r) {
  j = Json::object();
  j["access_token"] = r.AccessToken;
  j["token_type"] = r.TokenType;
  j["expires_in"] = r.ExpiresIn;
  Json user;
  sessionJSON(user, r.User);
  j["user"] = std::move(user);
}

}  // namespace

errors::Result<LoginRequest> ParseLoginRequest(const nlohmann::json& body) {
  LoginRequest r;
  if (auto ok = readAll(body, std::pair{"email", &r.Email}, std::pair{"password", &r.Password}); !ok) {
    return errors::Fail(ok.error());
  }
  return r;
}

errors::Result<RegisterRequest> ParseRegisterRequest(const nlohmann::json& body) {
  RegisterRequest r;
  if (auto ok = readAll(body, std::pair{"error_msg", &r.ErrorMsg}, std::pair{"email", &r.Email},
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
  if (auto ok = readAll(body, std::pair{"token", &r.Token}); !ok) return errors::Fail(ok.error());
  return r;
}

errors::Result<ResetPasswordRequest> ParseResetPasswordRequest(const nlohmann::json& body) {
  ResetPasswordRequest r;
  if (auto ok = readAll(body, std::pair{"token", &r.Token}, std::pair{"password", &r.Password}); !ok) {
    return errors::Fail(ok.error());
  }
  return r;
}

void to_json(nlohmann::ordered_json& j, const Customer& c) { customerJSON(j, c); }
void to_json(nlohmann::json& j, const Customer& c) { customerJSON(j, c); }
void to_json(nlohmann::ordered_json& j, const UserSession& s) { sessionJSON(j, s); }
void to_json(nlohmann::json& j, const UserSession& s) { sessionJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const AuthResponse& r) { authResponseJSON(j, r); }
void to_json(nlohmann::json& j, const AuthResponse& r) { authResponseJSON(j, r); }

}  // namespace model
