#pragma once

#include <string>

namespace service::authService {

// The client a request comes from, as the delivery layer saw it. The agent is stored cut to
// printable ASCII of at most AuthSession::kMaxUserAgent characters.
struct ClientInfo {
  std::string IP;
  std::string UserAgent;
};

}  // namespace service::authService
