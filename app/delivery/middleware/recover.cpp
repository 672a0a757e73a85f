/*
 * Catches what the later handlers throw, converts it to an errors::Error, logs it and returns it
 * as the chain's result. Errors that are returned rather than thrown pass through unlogged.
 */
#include "delivery/middleware/recover.h"

#include <proclog/proclog.h>
#include <web/ctx.h>

#include <exception>
#include <optional>
#include <string>

namespace delivery::middleware {

namespace {

errors::Error Caught() {
  try {
    // Rethrows the exception being handled to sort it by type, so Caught may be called only while
    // a catch block is active.
    throw;
  } catch (const errors::Error& err) {
    return err;
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  } catch (const std::string& text) {
    return errors::Error::New(text);
  } catch (const char* text) {
    return errors::Error::New(text != nullptr ? text : "");
  } catch (...) {
    return errors::Error::New("unknown failure");
  }
}

}  // namespace

::web::Handler Recover() {
  return [](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    std::optional<errors::Error> failure;
    try {
      // Awaited inside the try, since the exception surfaces at the await.
      co_return co_await c.Next();
    } catch (...) {
      failure = Caught();
    }
    // Such a request gets no request-log line; this entry, with the request's id, is its trace.
    proclog::Error("request failed", {{"method", c.Method()}, {"path", c.Path()}, {"error", failure->Text()}});
    co_return failure;
  };
}

}  // namespace delivery::middleware
