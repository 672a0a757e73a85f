#pragma once

// A transaction: one connection taken from the pool until Commit or Rollback. A transaction that
// is destroyed while still open is rolled back. Not for use by two threads at once.

#include <memory>
#include <source_location>
#include <string_view>

#include "errors/error.h"
#include "sql/queryer.h"

namespace sql {

namespace detail {
class Connection;
class PoolCore;
}  // namespace detail

class Tx final : public Queryer {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Both end the transaction and give the connection back; afterwards every call fails with
  // ErrTxDone.
  errors::Result<void> Commit(std::source_location loc = std::source_location::current());
  errors::Result<void> Rollback(std::source_location loc = std::source_location::current());

 protected:
  errors::Result<Outcome> Run(std::string_view sqlText, const Params& params) override;

 private:
  friend class Pool;
  Tx(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<detail::Connection> conn);
  errors::Result<void> Finish(std::string_view statement, std::source_location loc);
  void Release();

  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<detail::Connection> conn_;
};

}  // namespace sql
