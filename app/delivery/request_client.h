#pragma once

// The client of a request as the authentication service records it: its address (see
// ClientAddress; every X-Forwarded-For header counts, in order) and its User-Agent.

#include "delivery/client_address.h"
#include "service/authService/client_info.h"

#include <web/ctx.h>

namespace delivery {

service::authService::ClientInfo RequestClient(const ::web::Ctx& c, const TrustedProxies& trusted);

}  // namespace delivery
