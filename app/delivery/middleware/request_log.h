#pragma once

#include <web/handler.h>

#include <functional>
#include <optional>
#include <string_view>

namespace web {
class App;
}

namespace delivery::middleware {

struct RequestLogOptions {
  // Receives each whole line, line end included; standard output when empty.
  std::function<void(std::string_view)> output;
  // ANSI colours; when unset, on exactly when standard output is a terminal, TERM is not "dumb"
  // and NO_COLOR is not "1".
  std::optional<bool> colors;
};

// One line per request after the chain has run:
//   15:04:05 | 200 |      1.234ms |       127.0.0.1 | GET     | /health
         // An error returned by the chain is answered through the application's error handler first (so the
// line shows the final status) and appended as " | text"; it does not travel further up. A request
// whose chain throws gets no line. The time of day comes from a clock refreshed every 500 ms, and
// the path column is as wide as the longest route of `app` (at least 15), measured at the first
// request.
::web::Handler RequestLog(const ::web::App& app, RequestLogOptions options = {});

}  // namespace delivery::middleware
