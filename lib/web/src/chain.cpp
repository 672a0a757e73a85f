/*
 * Carries a request through its handlers and makes sure a reply comes out. What the handlers
 * return or throw is folded into one optional error, which the application's error handler turns
 * into the reply. The onReply observer is called last, so it sees the status the error handler
 * settled on, for refused requests too.
 */
#include "chain.h"

#include "ctx_state.h"

#include <proclog/proclog.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace web::detail {

namespace {

void Plain500(Ctx& c) {
  c.ResetReply();
  c.Status(500);
  c.SendString("Internal Server Error");
}

// The error handler can fail by returning an error or by throwing; both end in Plain500, which
// resets the half-made reply first.
void HandleOrPlain500(Ctx& c, const errors::Error& err) {
  try {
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

async::Task<void> RunChain(Ctx& c) {
  const auto start = std::chrono::steady_clock::now();
  const proclog::RequestScope scope(c.RequestID());
  std::optional<errors::Error> failure;
  try {
    failure = co_await c.Next();
  } catch (const errors::Error& err) {
    failure = err;
  } catch (const std::exception& e) {
    failure = errors::Error::New(e.what());
  } catch (...) {
    failure = errors::Error::New("unknown exception");
  }
  if (failure) HandleOrPlain500(c, *failure);
  Observe(c, start);
}

void RunRejection(Ctx& c, const errors::Error& err) {
  const auto start = std::chrono::steady_clock::now();
  const proclog::RequestScope scope(c.RequestID());
  HandleOrPlain500(c, err);
  Observe(c, start);
}

}  // namespace web::detail
