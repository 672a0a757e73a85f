#pragma once

// The function types the web layer is built from.
//
// A handler (route handler or middleware, the layer does not distinguish them) is a coroutine: it
// receives the request's context and returns std::nullopt on success or an error value. It runs
// on its connection's io thread and must not block there: it awaits the database, or hands
// blocking work to async::Blocking. A middleware continues the chain with
// `co_await c.Next()` and usually returns what that returned. An error that travels up to the top
// of the chain unhandled is given to the application's error handler.
//
//   async::Task<web::MaybeError> Health(web::Ctx& c) {
//     auto lang = co_await langs.Default();
//     co_return c.JSON({{"lang", lang ? lang->code : ""}});
//   }

#include <async/task.h>
#include <errors/error.h>

#include <functional>
#include <optional>

namespace web {

class Ctx;

// std::nullopt means success.
using MaybeError = std::optional<errors::Error>;

using Handler = std::function<async::Task<MaybeError>(Ctx&)>;

// Writes the reply for an error that reached the top of the chain (or that the web layer raised
// itself before the chain ran: 400, 413, 431). Returns an error only when it could not reply;
// the layer then answers 500 with a plain text.
using ErrorHandler = std::function<MaybeError(Ctx&, const errors::Error&)>;

}  // namespace web
