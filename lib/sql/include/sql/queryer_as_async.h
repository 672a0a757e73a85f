#pragma once

// A blocking Queryer (a Pool, a Tx) behind the awaitable interface, so that code written once
// against AsyncQueryer runs over either. Each statement goes through async::Blocking: from an
// event loop it runs on the loop's blocking executor while the loop serves others; elsewhere it
// runs in place, so such a task finishes under async::RunSync.

#include <async/task.h>

#include <string_view>

#include "sql/async_queryer.h"
#include "sql/queryer.h"

namespace sql {

class QueryerAsAsync final : public AsyncQueryer {
 public:
  // `db` must outlive this object.
  explicit QueryerAsAsync(Queryer& db) : db_(&db) {}

 protected:
  async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) override;

 private:
  Queryer* db_;
};

}  // namespace sql
