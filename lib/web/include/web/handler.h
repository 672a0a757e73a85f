#pragma once

// The function types the web layer is built from.
//
// A handler (route handler or middleware, the layer does not distinguish them) receives the
// request's context and returns std::nullopt on success or an error value. A middleware calls
// c.Next() to run the rest of the chain and usually returns what Next() returned. An error that
// travels up to the top of the chain unhandled is given to the application's error handler.
//
// A handler is synchronous (returns MaybeError; it may block, and runs on a worker thread) or
// awaitable (returns async::Task<MaybeError>; it runs on its connection's io thread and must
// not block there: it awaits the database, or hands blocking work to async::Blocking). An
// awaitable middleware continues the chain with `co_await c.NextAsync()`.
//
//   async::Task<web::MaybeError> Health(web::Ctx& c) {
//     auto lang = co_await langs.Default();
//     co_return c.JSON({{"lang", lang ? lang->code : ""}});
//   }

#include <async/task.h>
#include <errors/error.h>

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace web {

class Ctx;

// std::nullopt means success.
using MaybeError = std::optional<errors::Error>;

using Handler = std::function<MaybeError(Ctx&)>;
using AsyncHandler = std::function<async::Task<MaybeError>(Ctx&)>;

// One entry of a chain: either kind of handler, as the route table keeps them.
class AnyHandler {
 public:
  AnyHandler(Handler h) : sync_(std::move(h)) {}        // NOLINT(google-explicit-constructor)
  AnyHandler(AsyncHandler h) : async_(std::move(h)) {}  // NOLINT(google-explicit-constructor)
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, AnyHandler> && std::is_invocable_v<F&, Ctx&>)
  // The constraint keeps AnyHandler's own copies and moves away from this constructor.
  AnyHandler(F&& f) {  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
    if constexpr (std::is_convertible_v<std::invoke_result_t<F&, Ctx&>, async::Task<MaybeError>>) {
      async_ = AsyncHandler(std::forward<F>(f));
    } else {
      sync_ = Handler(std::forward<F>(f));
    }
  }

  bool IsAsync() const { return static_cast<bool>(async_); }
  const Handler& Sync() const { return sync_; }
  const AsyncHandler& Async() const { return async_; }

 private:
  Handler sync_;
  AsyncHandler async_;
};

// Writes the reply for an error that reached the top of the chain (or that the web layer raised
// itself before the chain ran: 400, 413, 431). Returns an error only when it could not reply;
// the layer then answers 500 with a plain text.
using ErrorHandler = std::function<MaybeError(Ctx&, const errors::Error&)>;

}  // namespace web
