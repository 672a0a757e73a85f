// Temporary bodies so that the public headers link while the layer is written.
#include <web/app.h>
#include <web/bind.h>
#include <web/cookie.h>
#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include "ctx_state.h"

namespace web {

std::string_view Response::Header(std::string_view) const { return {}; }
std::vector<std::string> Response::Headers(std::string_view) const { return {}; }

std::string FormatSetCookie(const Cookie&) { return {}; }
std::string CookieValue(std::string_view, std::string_view) { return {}; }

// The core is kept as a plain pointer, so it must outlive this Ctx. The request is moved into the
// heap-allocated state, which the accessors below read.
Ctx::Ctx(const detail::AppCore& core, Request request) : state_(std::make_unique<detail::CtxState>()) {
  state_->core = &core;
  state_->request = std::move(request);
}
// Defaulted here, where ctx_state.h has made CtxState complete: destroying the state needs the
// full type.
Ctx::~Ctx() = default;
// Like the other accessors that return a view or reference, this copies nothing; the result must
// not be used once the Ctx is gone.
std::string_view Ctx::Method() const { return state_->request.method; }
std::string_view Ctx::Path() const { return state_->path; }
std::string_view Ctx::OriginalURL() const { return state_->request.target; }
std::string Ctx::Query(std::string_view) const { return {}; }
const std::vector<Field>& Ctx::Queries() const { return state_->queries; }
std::string_view Ctx::Header(std::string_view) const { return {}; }
const std::vector<Field>& Ctx::Headers() const { return state_->request.headers; }
std::string Ctx::Cookie(std::string_view) const { return {}; }
std::string_view Ctx::Body() const { return state_->request.body; }
std::string_view Ctx::IP() const { return state_->request.remote_ip; }
std::string_view Ctx::RoutePath() const { return state_->route_path; }
std::string_view Ctx::Wildcard() const { return state_->wildcard; }
// Stores the code without a range check and returns the Ctx so that calls chain, as in
// c.Status(404).SendString("gone").
Ctx& Ctx::Status(int code) {
  state_->reply.status = code;
  return *this;
}
// An unset status reads as 200 but is not stored, so the state still tells "never set" from an
// explicit 200.
int Ctx::StatusCode() const { return state_->reply.status.value_or(200); }
void Ctx::SetHeader(std::string_view, std::string_view) {}
void Ctx::AddHeader(std::string_view, std::string_view) {}
void Ctx::DelHeader(std::string_view) {}
std::string_view Ctx::ResponseHeader(std::string_view) const { return {}; }
const std::vector<Field>& Ctx::ResponseHeaders() const { return state_->reply.headers; }
void Ctx::SetCookie(const web::Cookie&) {}
void Ctx::ClearCookie(web::Cookie) {}
std::string_view Ctx::ResponseBody() const { return state_->reply.body; }
// dump() throws on a string that is not valid UTF-8; that happens before Send runs, so the reply
// body is then left as it was.
MaybeError Ctx::JSON(const nlohmann::json& value) { return RawJSON(value.dump()); }
MaybeError Ctx::RawJSON(std::string text) { return Send(std::move(text), "application/json; charset=utf-8"); }
MaybeError Ctx::SendString(std::string text) { return Send(std::move(text), "text/plain; charset=utf-8"); }
// Replaces any earlier body and leaves the status alone, so a code set beforehand stays:
// Status(404) followed by SendString still reports 404.
MaybeError Ctx::Send(std::string bytes, std::string_view) {
  state_->reply.body = std::move(bytes);
  return std::nullopt;
}
MaybeError Ctx::SendStatus(int code) {
  Status(code);
  return std::nullopt;
}
MaybeError Ctx::Redirect(std::string_view, int code) {
  Status(code);
  return std::nullopt;
}
MaybeError Ctx::SendFile(std::string_view, std::string_view) { return std::nullopt; }
void Ctx::ResetReply() {}
MaybeError Ctx::Next() { return std::nullopt; }
MaybeError Ctx::HandleError(const errors::Error&) { return std::nullopt; }

Router::Router(std::shared_ptr<detail::RouteTable> table, std::string prefix)
    : table_(std::move(table)), prefix_(std::move(prefix)) {}
void Router::AddMiddleware(std::vector<Handler>) {}
void Router::AddRoute(std::string_view, std::string_view, std::vector<Handler>) {}
// The group holds the same route table as its parent. Prefixes are joined as plain text, with no
// slash added or removed: "/api" and "/v1" give "/api/v1", while "/api/" and "/v1" give
// "/api//v1".
Router Router::MakeGroup(std::string_view prefix, std::vector<Handler>) {
  return Router(table_, prefix_ + std::string(prefix));
}
Router& Router::Static(std::string_view, std::string, const StaticOptions&) { return *this; }
Router& Router::Static(std::string_view, std::string) { return *this; }

Handler StaticHandler(std::string, StaticOptions) {
  return [](Ctx& c) { return c.Next(); };
}

errors::Result<nlohmann::json> BindBody(const Ctx& c) { return BindBody(c.Header("Content-Type"), c.Body()); }
errors::Result<nlohmann::json> BindBody(std::string_view, std::string_view) { return nlohmann::json::object(); }

struct App::Impl {
  detail::AppCore core;
};

// The Router base is built first, with a fresh table and an empty prefix. Impl is owned through a
// raw pointer, which the destructor deletes.
App::App(Options options) : Router(std::make_shared<detail::RouteTable>(), ""), impl_(new Impl) {
  impl_->core.options = std::move(options);
}
App::~App() { delete impl_; }
std::vector<RouteInfo> App::Routes() const { return {}; }
errors::Result<std::uint16_t> App::Bind(std::string_view, std::uint16_t) {
  return errors::Fail(errors::Error::New("not implemented"));
}
std::uint16_t App::Port() const { return 0; }
MaybeError App::Serve() { return errors::Error::New("not implemented"); }
// A failed Bind ends the call with its own error, and Serve is not reached. The port number that
// Bind returns is dropped here.
MaybeError App::Listen(std::string_view host, std::uint16_t port) {
  if (auto bound = Bind(host, port); !bound) return bound.error();
  return Serve();
}
MaybeError App::Shutdown(std::chrono::milliseconds) { return std::nullopt; }
Response App::Dispatch(Request) { return {}; }
// An error status of 0 counts as "none given" and becomes 500, while 404 stays 404. The error's
// text becomes the body, and the result is SendString's, not the error passed in.
MaybeError App::DefaultErrorHandler(Ctx& c, const errors::Error& err) {
  c.Status(err.HttpStatus() != 0 ? err.HttpStatus() : 500);
  return c.SendString(err.Text());
}

}  // namespace web
