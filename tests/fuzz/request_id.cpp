// The request id a client offers, and the label values that a request's method becomes: any input
// gives an id that is safe in a header and a log line (the offered one exactly when it is
// acceptable), and a method label from the fixed set.

#include "utils/telemetry/telemetry.h"

#include <web/request_id.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string id = web::RequestIDFor(input);
  if (!web::ValidRequestID(id)) std::abort();
  if ((id == input) != web::ValidRequestID(input)) std::abort();

  const std::string_view method = input.substr(0, input.find('\n'));
  const std::string_view label = utils::telemetry::MethodLabel(method);
  if (label != utils::telemetry::kOtherMethod && label != method) std::abort();
  // Routes come from the route table in the server; here any text, to exercise the label cap.
  utils::telemetry::CountRequest(method, input.substr(method.size()), 200, std::chrono::nanoseconds(size));
  return 0;
}
