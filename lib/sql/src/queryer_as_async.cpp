/*
 * Lets coroutines await a blocking Queryer; the statement text and parameters must outlive the
 * call.
 */
#include "sql/queryer_as_async.h"

#include <async/blocking.h>

namespace sql {

async::Task<errors::Result<Queryer::Outcome>> QueryerAsAsync::Run(std::string_view sqlText, const Params& params) {
  co_return co_await async::Blocking([this, sqlText, &params] { return db_->Run(sqlText, params); });
}

}  // namespace sql
