#pragma once

// The profile that Google's user-info endpoint returns for a signed-in Google account.

#include <errors/error.h>

#include <string>
#include <string_view>

namespace view {

struct GoogleUserInfo {
  std::string ID;          // id: Google's user id
  std::string Email;       // email
  bool VerifiedEmail = false;  // verified_email
  std::string Name;        // name: the display name
  std::string GivenName;   // given_name
  std::string FamilyName;  // family_name
  std::string Picture;     // picture: the avatar address

  bool operator==(const GoogleUserInfo&) const = default;
};

// Decodes a user-info reply. Absent members, JSON null and members of other names leave the
// fields at their zero values (so a JSON error object decodes into an empty profile); a member of
// another type, a JSON value that is not an object (null counts as an empty one) or text that
// is not JSON is an error.
errors::Result<GoogleUserInfo> ParseGoogleUserInfo(std::string_view json);

}  // namespace view
