/*
 * Keeps a request and the reply being built for it in one CtxState, and walks the route table on
 * behalf of the handlers. The constructor derives path, query and request id from the request; the
 * send methods then replace the reply's content, while status and headers are kept beside it. Next
 * moves the chain on by one handler: Enter picks it and sets the route fields, the handler runs,
 * and Leave gives the caller its own fields back. The position in the table only moves forward.
 */
#include <web/app.h>
#include <web/ctx.h>
#include <web/request_id.h>

#include "ctx_state.h"
#include "file_cache.h"
#include "route_table.h"
#include "text.h"

#include <fmt/format.h>

namespace web {

namespace detail {

std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/' && target != "*") {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  const auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

}  // namespace detail

namespace {

// Header names the layer writes itself.
bool ReservedHeader(std::string_view name) {
  return detail::EqualsIgnoreCase(name, "Content-Length") || detail::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         detail::EqualsIgnoreCase(name, "Connection");
}

}  // namespace

Ctx::Ctx(const detail::AppCore& core, Request request) : state_(std::make_unique<detail::CtxState>()) {
  auto& s = *state_;
  s.core = &core;
  s.request = std::move(request);
  // Viewed in the stored request, since the parameter has been moved from.
  const std::string_view target = s.request.target;
  s.path = detail::TargetPath(target);
  s.normalised = detail::NormalisePath(s.path);
  const auto question = target.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    // A fragment is no part of the query: "/a?x=1#y" gives "x=1".
    query = query.substr(0, query.find('#'));
    s.queries = detail::ParseQueryString(query);
  }
  if (const std::string& header = core.options.requestIdHeader; !header.empty()) {
    // Header reads the stored request, so this has to follow the move above. The id is also put on
    // the reply.
    s.requestId = RequestIDFor(Header(header));
    AddHeader(header, s.requestId);
  }
}

Ctx::~Ctx() = default;

std::string_view Ctx::Method() const { return state_->request.method; }
std::string_view Ctx::Path() const { return state_->path; }
std::string_view Ctx::OriginalURL() const { return state_->request.target; }

// The first of several equal names wins; a missing name and an empty value look the same to the
// caller.
std::string Ctx::Query(std::string_view name) const {
  for (const auto& [key, value] : state_->queries) {
    if (key == name) return value;
  }
  return {};
}

const std::vector<Field>& Ctx::Queries() const { return state_->queries; }

std::string_view Ctx::Header(std::string_view name) const {
  const std::string* value = detail::FindField(state_->request.headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

const std::vector<Field>& Ctx::Headers() const { return state_->request.headers; }

std::string Ctx::Cookie(std::string_view name) const {
  for (const auto& [key, value] : state_->request.headers) {
    if (!detail::EqualsIgnoreCase(key, "Cookie")) continue;
    // A cookie with an empty value counts as not found, and the search goes on in the next Cookie
    // header.
    if (std::string found = CookieValue(value, name); !found.empty()) return found;
  }
  return {};
}

std::string_view Ctx::Body() const { return state_->request.body; }
std::string_view Ctx::IP() const { return state_->request.remoteIp; }
std::string_view Ctx::RoutePath() const { return state_->routePath; }
std::string_view Ctx::Wildcard() const { return state_->wildcard; }
std::string_view Ctx::Param(std::string_view name) const {
  // Parameters are read by the pattern of the layer now running, so the answer can differ between
  // a middleware and the route behind it. Before the first handler there is no layer and the
  // result is empty.
  const detail::Layer* layer = state_->running;
  if (layer == nullptr || !layer->params) return {};
  return detail::ParamValue(*layer, state_->path, name);
}

std::string_view Ctx::MatchedRoute() const { return state_->matchedRoute; }
std::string_view Ctx::RequestID() const { return state_->requestId; }

Ctx& Ctx::Status(int code) {
  // A code outside 100 to 599 is ignored and the earlier status stays: 404 followed by 700 is
  // still 404.
  if (code >= 100 && code <= 599) state_->reply.status = code;
  return *this;
}

int Ctx::StatusCode() const { return state_->reply.status.value_or(200); }

void Ctx::SetHeader(std::string_view name, std::string_view value) {
  // These headers describe how the reply is framed on the connection; a handler's value could
  // contradict what is really sent, so it is dropped silently.
  if (ReservedHeader(name)) return;
  DelHeader(name);
  AddHeader(name, value);
}

void Ctx::AddHeader(std::string_view name, std::string_view value) {
  if (ReservedHeader(name)) return;
  std::string cleanName = detail::SanitiseHeaderText(name);
  if (cleanName.empty()) return;
  state_->reply.headers.emplace_back(std::move(cleanName), detail::SanitiseHeaderText(value));
}

void Ctx::DelHeader(std::string_view name) {
  std::erase_if(state_->reply.headers, [name](const Field& f) { return detail::EqualsIgnoreCase(f.first, name); });
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  const std::string* value = detail::FindField(state_->reply.headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

const std::vector<Field>& Ctx::ResponseHeaders() const { return state_->reply.headers; }

// Added rather than set, because each cookie needs a Set-Cookie header of its own.
void Ctx::SetCookie(const web::Cookie& cookie) { AddHeader("Set-Cookie", FormatSetCookie(cookie)); }

void Ctx::ClearCookie(web::Cookie cookie) {
  // A browser deletes a cookie when it receives one already expired, here at the epoch. maxAge has
  // to go because Max-Age takes precedence over Expires. The other attributes stay, since the
  // browser finds the cookie by its name, domain and path.
  cookie.value.clear();
  cookie.maxAge.reset();
  cookie.expires = std::chrono::system_clock::time_point{};
  SetCookie(cookie);
}

std::string_view Ctx::ResponseBody() const { return state_->reply.body; }

MaybeError Ctx::JSON(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
  // default would throw.
  return RawJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

MaybeError Ctx::RawJSON(std::string text) { return Send(std::move(text), "application/json; charset=utf-8"); }

MaybeError Ctx::SendString(std::string text) { return Send(std::move(text), "text/plain; charset=utf-8"); }

MaybeError Ctx::Send(std::string bytes, std::string_view contentType) {
  // A reply has one source: body, file or stream. Each sender clears the other two, because the
  // code that writes the reply looks for a stream first, then a file, and a leftover would win
  // over the new body.
  state_->reply.file.reset();
  state_->reply.stream = nullptr;
  state_->reply.body = std::move(bytes);
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  return std::nullopt;
}

MaybeError Ctx::SendStatus(int code) {
  Status(code);
  // Content set earlier is kept and only the status changes. The phrase comes from StatusCode()
  // and not from code, so an ignored code such as 42 on a fresh reply gives the phrase of 200.
  if (state_->reply.body.empty() && !state_->reply.file && !state_->reply.stream) {
    return SendString(std::string(detail::ReasonPhrase(StatusCode())));
  }
  return std::nullopt;
}

MaybeError Ctx::Redirect(std::string_view location, int code) {
  Status(code);
  SetHeader("Location", location);
  return std::nullopt;
}

MaybeError Ctx::SendFile(std::string_view file, std::string_view root) {
  std::shared_ptr<const detail::CachedFile> opened;
  // Without a root the name is opened as given, unless it is empty or holds a NUL, which would cut
  // it short in a system call. With a root it must first pass CleanRelativePath.
  if (root.empty()) {
    if (!file.empty() && file.find('\0') == std::string_view::npos) {
      opened = state_->core->files->OpenPath(std::string(file));
    }
  } else if (auto relative = detail::CleanRelativePath(file)) {
    opened = state_->core->files->OpenUnder(std::string(root), *relative, "");
  }
  // The name stays out of the error: it is a path of this machine, and replies show the text.
  if (!opened) return errors::Error::Http(404, "sendfile: file not found");
  // The reply is changed only once the file is open, so after a 404 the earlier content is still
  // there.
  state_->reply.body.clear();
  state_->reply.stream = nullptr;
  state_->reply.file = std::move(opened);
  SetHeader("Content-Type", state_->reply.file->contentType);
  return std::nullopt;
}

MaybeError Ctx::Stream(std::string_view contentType, StreamProducer producer) {
  state_->reply.file.reset();
  state_->reply.body.clear();
  state_->reply.stream = std::move(producer);
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  return std::nullopt;
}

// Headers other than Content-Type stay, among them cookies and the request id added by the
// constructor.
void Ctx::ResetReply() {
  state_->reply.status.reset();
  state_->reply.body.clear();
  state_->reply.file.reset();
  state_->reply.stream = nullptr;
  DelHeader("Content-Type");
}

// Finds the next handler and makes it the current one. A null result means the chain is over and
// *end holds the 404 or 405; otherwise *outer receives the caller's route fields, which must be
// handed to Leave afterwards.
const Handler* Ctx::Enter(MaybeError* end, detail::Frame* outer) {
  auto& s = *state_;
  const auto& layers = s.core->table->layers;
  std::size_t layer = s.layer;
  std::size_t handler = 0;
  std::string_view wildcard = s.wildcard;
  // Handlers of one layer run in turn before other layers are tried. With three handlers, position
  // 0 leads to 1 and 1 to 2; from 2 the test 3 < 3 fails and the search goes on at the next layer.
  if (layer != detail::CtxState::kBeforeFirst && layer < layers.size() &&
      s.handler + 1 < layers[layer].handlers.size()) {
    handler = s.handler + 1;
  } else {
    layer = layer == detail::CtxState::kBeforeFirst ? 0 : layer + 1;
    for (; layer < layers.size(); ++layer) {
      wildcard = {};
      if (detail::LayerMatches(layers[layer], s.request.method, s.normalised, s.path, wildcard)) break;
    }
    if (layer >= layers.size()) {
      // Parked at the end, so that a further Next() finds nothing again.
      s.layer = layers.size();
      // 405 is meant for a path known under other methods only. Once a route has matched and
      // passed the request on, the answer is 404.
      if (!s.routeMatched) {
        const std::string allowed = detail::AllowedMethods(*s.core->table, s.normalised, s.path);
        if (!allowed.empty()) {
          SetHeader("Allow", allowed);
          *end = errors::Error::Http(405, "Method Not Allowed");
          return nullptr;
        }
      }
      *end = errors::Error::Http(404, fmt::format("Cannot {} {}", s.request.method, s.path));
      return nullptr;
    }
    if (!layers[layer].middleware) s.routeMatched = true;
  }
  // Not restored by Leave, unlike routePath, so the matched route can still be read after the
  // chain has returned.
  if (!layers[layer].middleware) s.matchedRoute = layers[layer].pattern;
  *outer = {.routePath = s.routePath, .wildcard = s.wildcard, .running = s.running};
  s.running = &layers[layer];
  s.layer = layer;
  s.handler = handler;
  s.routePath = layers[layer].pattern;
  // A middleware sees an empty wildcard even if its own pattern matched one.
  s.wildcard = layers[layer].middleware ? std::string_view{} : wildcard;
  return &layers[layer].handlers[handler];
}

// The layer and handler positions are left alone: a handler that calls Next() twice continues
// where the chain stopped and does not run the same handlers again.
void Ctx::Leave(const detail::Frame& outer) {
  state_->routePath = outer.routePath;
  state_->wildcard = outer.wildcard;
  state_->running = outer.running;
}

async::Task<MaybeError> Ctx::Next() {
  MaybeError end;
  detail::Frame outer;
  const Handler* handler = Enter(&end, &outer);
  if (handler == nullptr) co_return end;
  // The saved fields live in this coroutine's frame, so nested calls restore them in reverse
  // order. An exception skips Leave, and the route fields then stay those of the handler that
  // threw.
  MaybeError result = co_await (*handler)(*this);
  Leave(outer);
  co_return result;
}

MaybeError Ctx::HandleError(const errors::Error& err) { return state_->core->errorHandler(*this, err); }

}  // namespace web
