/*
 * Turns a user-info reply into a GoogleUserInfo. The text is parsed once and its top-level kind
 * checked, then a typed reader copies each known member through a reference into the result. The
 * first member of a wrong type ends the decoding, and its error is returned in place of the partly
 * filled record.
 */
#include "view/google_user_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace view {

namespace {

errors::Error TypeError(const char* key, const char* type) {
  return errors::Error::New(fmt::format("user info member {} is not a {}", key, type));
}

errors::Result<void> ReadString(const nlohmann::json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(TypeError(key, "string"));
  out = it->get<std::string>();
  return {};
}

errors::Result<void> ReadBool(const nlohmann::json& body, const char* key, bool& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_boolean()) return errors::Fail(TypeError(key, "boolean"));
  out = it->get<bool>();
  return {};
}

}  // namespace

errors::Result<GoogleUserInfo> ParseGoogleUserInfo(std::string_view json) {
  // With exceptions switched off, a syntax error yields a discarded value instead of a throw.
  const nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
  if (body.is_discarded()) return errors::Fail(errors::Error::New("user info is not valid JSON"));
  GoogleUserInfo info;
  if (body.is_null()) return info;
  // Without this check an array or a number would pass as an empty profile, since find on a
  // non-object returns end().
  if (!body.is_object()) return errors::Fail(errors::Error::New("user info is not a JSON object"));
  for (const auto& [key, field] : {std::pair{"id", &info.ID}, std::pair{"email", &info.Email},
                                   std::pair{"name", &info.Name}, std::pair{"given_name", &info.GivenName},
                                   std::pair{"family_name", &info.FamilyName}, std::pair{"picture", &info.Picture}}) {
    if (auto ok = ReadString(body, key, *field); !ok) return errors::Fail(ok.error());
  }
  if (auto ok = ReadBool(body, "verified_email", info.VerifiedEmail); !ok) return errors::Fail(ok.error());
  return info;
}

}  // namespace view
