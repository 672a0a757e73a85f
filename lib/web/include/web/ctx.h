#pragma once

// The context of one request: what was asked, the reply being built, the position in the
// middleware chain and the request's typed locals. One Ctx exists per request; its chain runs as one
// coroutine on the io thread that read the request (work handed to async::Blocking may touch it
// while the coroutine waits), and it must not be kept after the chain returns.

#include <web/body_writer.h>
#include <web/cookie.h>
#include <web/exchange.h>
#include <web/handler.h>

#include <integer/parse_integer.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace web {

namespace detail {
struct AppCore;
struct CtxState;
struct Frame;
}  // namespace detail

class Ctx {
 public:
  // Built by the web layer (server connection or App::Dispatch).
  Ctx(const detail::AppCore& core, Request request);
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- The request -------------------------------------------------------------------------

  // The method as sent ("GET", "POST", ...).
  std::string_view Method() const;
  // The path as sent, without the query; not percent-decoded ("/a%20b").
  std::string_view Path() const;
  // The request target as sent, path and query ("/a?b=c").
  std::string_view OriginalURL() const;
  // The first value of query parameter `name`, percent-decoded with '+' as a space; empty when
  // absent. Malformed escapes are kept as they stand.
  std::string Query(std::string_view name) const;
  // Every query parameter in order, decoded as Query() does.
  const std::vector<Field>& Queries() const;
  // The first request header named `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
  // Every request header in the order received.
  const std::vector<Field>& Headers() const;
  // The value of request cookie `name` (first occurrence, no decoding), or empty.
  std::string Cookie(std::string_view name) const;
  // The request body, whole (bounded by the application's body limit).
  std::string_view Body() const;
  // The remote address of the connection ("127.0.0.1"); no forwarding header is consulted.
  std::string_view IP() const;
  // The pattern of the route or group whose handler is running, as registered ("/api/v1/*");
  // empty before the first handler.
  std::string_view RoutePath() const;
  // For a route pattern ending in '*': the part of Path() the '*' matched, as sent ("" when the
  // path is the prefix itself). Empty for other routes.
  std::string_view Wildcard() const;
  // The value of path parameter `name` ("{name}" in the pattern of the running route or group),
  // as sent (not percent-decoded); empty when the pattern has no such parameter.
  std::string_view Param(std::string_view name) const;
  // The same as an integer of type T: decimal digits only (a leading sign only for a signed T),
  // within T's range and std::int64_t's. Empty for any other text, so that the handler answers
  // its own error for a malformed or out-of-range value.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  std::optional<T> Param(std::string_view name) const {
    constexpr auto kInt64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMax = std::cmp_greater(std::numeric_limits<T>::max(), kInt64)
                              ? kInt64
                              : static_cast<std::int64_t>(std::numeric_limits<T>::max());
    constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    const auto value = integer::ParseInteger(Param(name), {.sign = std::is_signed_v<T>, .min = kMin, .max = kMax});
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
  }
  // The pattern of the last route (not middleware) whose handler ran, as registered; empty when
  // none did (no route matched, a middleware answered, or the layer refused the request). Unlike
  // RoutePath it is still set after the chain has returned.
  std::string_view MatchedRoute() const;
  // The request's id (see Options::request_id_header); empty when the application keeps none.
  std::string_view RequestID() const;

  // ---- The reply ---------------------------------------------------------------------------

  // Sets the status; codes outside 100..599 are ignored.
  Ctx& Status(int code);
  // The reply status: 200 until one was set.
  int StatusCode() const;
  // Replaces every reply header named `name` (case-insensitive). CR, LF and NUL are dropped from
  // names and values. Content-Length, Transfer-Encoding and Connection are the layer's own and
  // are ignored when set here.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a reply header, keeping those already set under the same name.
  void AddHeader(std::string_view name, std::string_view value);
  // Removes every reply header named `name`.
  void DelHeader(std::string_view name);
  // The first reply header named `name`, or empty.
  std::string_view ResponseHeader(std::string_view name) const;
  // Every reply header in order (Content-Type included once a body was set).
  const std::vector<Field>& ResponseHeaders() const;
  // Adds a Set-Cookie header (several cookies give several headers).
  void SetCookie(const web::Cookie& cookie);
  // Expires `cookie` in the browser: the same name, path, domain and flags, an empty value and an
  // Expires date in the past (01 Jan 1970), Max-Age dropped.
  void ClearCookie(web::Cookie cookie);

  // The reply body set so far (empty when the reply is a file or streamed).
  std::string_view ResponseBody() const;

  // Body `value` serialised as JSON, content type "application/json; charset=utf-8". Invalid
  // UTF-8 in strings is replaced by U+FFFD instead of failing. Always succeeds.
  MaybeError JSON(const nlohmann::json& value);
  // The same for other JSON value types, such as nlohmann::ordered_json (member order kept).
  template <class BasicJson>
    requires requires(const BasicJson& j) { j.dump(); }
  MaybeError JSON(const BasicJson& value) {
    return RawJSON(value.dump(-1, ' ', false, BasicJson::error_handler_t::replace));
  }
  // An already serialised JSON text as the body, with the JSON content type.
  MaybeError RawJSON(std::string text);
  // A text body, content type "text/plain; charset=utf-8".
  MaybeError SendString(std::string text);
  // Body `bytes` with the given content type (an empty one leaves the Content-Type as it is).
  MaybeError Send(std::string bytes, std::string_view contentType);
  // Sets the status and, when no body was set yet, its reason phrase as a plain-text body
  // (SendStatus(200) answers "OK").
  MaybeError SendStatus(int code);
  // Status (302 unless given) and a Location header; the body is left empty.
  MaybeError Redirect(std::string_view location, int code = 302);
  // Sends the file `file` (relative to the working directory, or below `root` when `root` is not
  // empty; then `file` can never leave `root`), with the content type of its extension, through
  // the layer's open-file cache (a changed file may be served in its old form for up to 10 s).
  // No ranges, no compression. A missing or unreadable file (or a directory) is the error
  // Error::Http(404, "sendfile: file not found"), which names no path; the reply is then left
  // unchanged for the caller to fill.
  MaybeError SendFile(std::string_view file, std::string_view root = {});
  // A body written by `producer` after the chain has returned (web/body_writer.h), with the given
  // content type; a later body of any kind replaces it. Do every check that can fail first: once
  // the head is sent, a failure can only cut the body short.
  MaybeError Stream(std::string_view contentType, StreamProducer producer);
  // Clears the status (back to 200), the content type and the body, for a handler that passes a
  // request on after it had started a reply. Other headers stay.
  void ResetReply();

  // ---- The chain ---------------------------------------------------------------------------

  // Runs the next matching handler of the chain and returns its error:
  // `co_return co_await c.Next();`. When the chain is exhausted it returns
  // Error::Http(404, "Cannot <METHOD> <path>") or, when the path has routes for other methods only,
  // Error::Http(405, "Method Not Allowed") with the Allow header set. Exceptions thrown further
  // down pass through unchanged.
  async::Task<MaybeError> Next();

  // Hands `err` to the application's error handler now (a request-log middleware uses this to
  // learn the final status). Returns the handler's own failure, if any.
  MaybeError HandleError(const errors::Error& err);

  // ---- Typed request locals ----------------------------------------------------------------

  // The request's locals of type T (default-constructed on first use; one object per request).
  // Every call in one request must name the same T; another type throws std::logic_error.
  template <class T>
    requires std::default_initializable<T>
  T& Locals() {
    if (!locals_) {
      locals_ = std::make_shared<T>();
      localsType_ = &typeid(T);
    } else if (*localsType_ != typeid(T)) {
      throw std::logic_error("web::Ctx::Locals used with two different types");
    }
    return *static_cast<T*>(locals_.get());
  }

  // ---- For the layer itself ----------------------------------------------------------------
  detail::CtxState& State() { return *state_; }
  const detail::CtxState& State() const { return *state_; }

 private:
  // Moves to the next matching handler and returns it, or null with *end set when the chain is
  // exhausted; Leave restores the position of the caller.
  const Handler* Enter(MaybeError* end, detail::Frame* outer);
  void Leave(const detail::Frame& outer);

  std::unique_ptr<detail::CtxState> state_;
  std::shared_ptr<void> locals_;
  const std::type_info* localsType_ = nullptr;
};

}  // namespace web
