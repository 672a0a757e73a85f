/*
 * Takes a request through its handlers to a reply. Errors returned by the chain and exceptions
 * thrown from it meet in one place, which asks the request's error handler and falls back to a
 * fixed reply when that fails too. The observer gets the elapsed time last, once the reply is
 * settled.
 */
#include "chain.h"

#include "ctx_state.h"

#include <proclog/proclog.h>

#include <chrono>
#include <exception>
#include <string>

namespace web::detail {

namespace {

void Plain500(Ctx& c) {
  c.ResetReply();
  c.Status(500);
  c.SendString("Internal Server Error");
}

void HandleOrPlain500(Ctx& c, const errors::Error& err) {
  try {
    // A returned error means the error handler failed in turn, so it ends like a throw.
    if (c.HandleError(err)) Plain500(c);
  } catch (...) {
    Plain500(c);
  }
}

void Observe(const Ctx& c, std::chrono::steady_clock::time_point start) {
  if (const auto& observer = c.State().core->options.onReply) {
    try {
      observer(c, std::chrono::steady_clock::now() - start);
    } catch (...) {  // counting must never cost the reply
    }
  }
}

}  // namespace

void RunChain(Ctx& c) {
  const auto start = std::chrono::steady_clock::now();
  // Lives until the function returns, so it spans the error handler and the observer too.
  const proclog::RequestScope scope(c.RequestID());
  try {
    if (auto err = c.Next()) HandleOrPlain500(c, *err);
  } catch (const errors::Error& err) {
    HandleOrPlain500(c, err);
  } catch (const std::exception& e) {
    HandleOrPlain500(c, errors::Error::New(e.what()));
  } catch (...) {
    HandleOrPlain500(c, errors::Error::New("unknown exception"));
  }
  Observe(c, start);
}

void RunRejection(Ctx& c, const errors::Error& err) {
  const auto start = std::chrono::steady_clock::now();
  const proclog::RequestScope scope(c.RequestID());
  HandleOrPlain500(c, err);
  Observe(c, start);
}

}  // namespace web::detail
