#pragma once

// The process log: standard error, one entry per event, each prefixed with the local date and time
// ("2024/05/06 14:03:27 "). Error entries of the structured form put "ERROR" after the prefix, then
// the message and its key=value attributes.

#include <fmt/format.h>

#include <async/ambient.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace proclog {

// One entry; a multi-line text gets the prefix before its first line only.
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

using Attr = std::pair<std::string_view, std::string_view>;

// `ERROR message key=value ...`; values that need it are quoted as in Go's strconv.Quote. Inside a
// RequestScope the entry ends with request_id=<id>.
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

// The entry as it would be written, without the date-time prefix and the line end.
std::string FormatError(std::string_view message, std::initializer_list<Attr> attrs);

// While it lives, the error entries written within it name this request id (which must stay valid
// meanwhile), also from an awaitable chain across its suspensions: the id is the task's ambient
// value. Scopes nest; an empty id tags nothing.
class RequestScope {
 public:
  explicit RequestScope(std::string_view id) : scope_(id) {}

 private:
  async::AmbientScope scope_;
};

// The request id of the running code's innermost RequestScope, or empty.
std::string_view CurrentRequestID();

// Where entries go (standard error by default); the sink gets whole lines, line end included.
// For tests; not safe to call while other threads log.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace proclog
