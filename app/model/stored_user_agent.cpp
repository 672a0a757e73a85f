#include "model/stored_user_agent.h"

#include "model/auth_session.h"

namespace model {

std::string StoredUserAgent(std::string_view raw) {
  std::string out;
  for (const char ch : raw) {
    if (out.size() == model::AuthSession::kMaxUserAgent) break;
    out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  }
  return out;
}

}  // namespace model
