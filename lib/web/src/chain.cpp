#include "chain.h"

#include "ctx_state.h"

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

void HandleOrPlain500(Ctx& c, const errors::Error& err) {
  try {
    if (c.HandleError(err)) Plain500(c);
  } catch (...) {
    Plain500(c);
  }
}

}  // namespace

void RunChain(Ctx& c) {
  try {
    if (auto err = c.Next()) HandleOrPlain500(c, *err);
  } catch (const errors::Error& err) {
    HandleOrPlain500(c, err);
  } catch (const std::exception& e) {
    HandleOrPlain500(c, errors::Error::New(e.what()));
  } catch (...) {
    HandleOrPlain500(c, errors::Error::New("unknown exception"));
  }
}

async::Task<void> RunChainAsync(Ctx& c) {
  std::optional<errors::Error> failure;
  try {
    failure = co_await c.NextAsync();
  } catch (const errors::Error& err) {
    failure = err;
  } catch (const std::exception& e) {
    failure = errors::Error::New(e.what());
  } catch (...) {
    failure = errors::Error::New("unknown exception");
  }
  if (failure) HandleOrPlain500(c, *failure);
}

void RunRejection(Ctx& c, const errors::Error& err) { HandleOrPlain500(c, err); }

}  // namespace web::detail
