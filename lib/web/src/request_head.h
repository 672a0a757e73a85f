#pragma once

// Framing and Host rules for a request head, checked before any of the body is read, so that the
// layer never frames a request differently from a proxy in front of it.

#include <string_view>
#include <vector>

namespace web::detail {

struct RequestHead {
  unsigned version = 11;  // 10 or 11
  std::vector<std::string_view> transferEncodings;  // each field's value, in order
  bool hasContentLength = false;
  std::vector<std::string_view> hosts;  // each Host field's value
};

// 0 when the head may be served; otherwise the status to refuse it with: 400 for framing that
// cannot be read reliably or a missing, repeated or invalid Host, 501 for a transfer coding other
// than chunked.
int HeadRefusal(const RequestHead& head);

// uri-host [ ":" port ], or empty.
bool ValidHostValue(std::string_view value);

}  // namespace web::detail
