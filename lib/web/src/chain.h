#pragma once

// Running a request through the chain, with the error handler and the last-resort 500; used by
// the server's connections and by App::Dispatch alike.

#include <web/ctx.h>

#include <async/task.h>
#include <errors/error.h>

namespace web::detail {

// The whole chain, then the error handler for an error that came back; an exception escaping
// everything becomes an error for the error handler, and a failing error handler a plain 500.
async::Task<void> RunChain(Ctx& c);

// A request the layer refused before the chain (400, 413, 431): only the error handler runs.
void RunRejection(Ctx& c, const errors::Error& err);

}  // namespace web::detail
