/*
 * Writes a customer summary as one JSON object, with its times as RFC 3339 text.
 */
#include "model/admin_records.h"

#include "utils/timefmt/rfc3339.h"

namespace model {

void to_json(nlohmann::ordered_json& j, const CustomerSummary& c) {
  // Starting from a fresh object drops whatever j held, so no stale member survives.
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["first_name"] = c.FirstName;
  j["last_name"] = c.LastName;
  j["role"] = c.Role;
  j["provider"] = c.Provider;
  j["is_active"] = c.IsActive;
  j["email_verified"] = c.EmailVerified;
  j["created_at"] = utils::timefmt::FormatRFC3339Nano(c.CreatedAt);
  if (c.LastLoginAt) j["last_login_at"] = utils::timefmt::FormatRFC3339Nano(*c.LastLoginAt);
  j["repository_ids"] = c.RepositoryIDs;
}

}  // namespace model
