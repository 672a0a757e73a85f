/*
 * Writes one audit row as a JSON object; the actor's member exists only when an administrator is
 * recorded for the event.
 */
#include "model/audit_event.h"

#include "utils/timefmt/rfc3339.h"

namespace model {

void to_json(nlohmann::ordered_json& j, const AuditEvent& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["event"] = e.Event;
  if (e.ActorID) j["actor_id"] = *e.ActorID;
  j["detail"] = e.Detail;
  j["ip"] = e.IP;
  j["user_agent"] = e.UserAgent;
  j["created_at"] = utils::timefmt::FormatRFC3339Nano(e.CreatedAt);
}

}  // namespace model
