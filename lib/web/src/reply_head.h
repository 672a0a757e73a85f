#pragma once

// The status line and header section of a reply, as written on the wire.

#include "ctx_state.h"

#include <cstdint>
#include <string>

namespace web::detail {

// Statuses whose replies never carry a body.
bool BodylessStatus(int status);

// The head for `reply` with a body of `bodySize` bytes; adds Date unless the reply has one,
// Content-Length where the status allows a body, and the Connection field the framing needs.
std::string FormatHead(const Reply& reply, std::uint64_t bodySize, bool keepAlive, unsigned version);

// The head of a streamed reply: Transfer-Encoding: chunked where the status allows a body, or,
// with `chunked` false (an HTTP/1.0 client), no framing field, the body ending at the close.
std::string FormatStreamHead(const Reply& reply, bool chunked, bool keepAlive, unsigned version);

}  // namespace web::detail
