#pragma once

// The outbox of mails (kelvra_mail_outbox): a request stores its mail here and answers; the sender
// of each instance claims the due mails and settles each one. A claim pushes the mail's due time
// to the end of a lease and stamps it with the claimer's number, so that another instance takes it
// only once the lease has run out (the claimer died while sending). Settling checks the stamp: a
// mail whose lease ran out and was claimed again is settled by its new claimer only. A sent mail's
// row is deleted, a mail given up keeps its row without body. The body is stored as given (sealed by
// the mail service). The server creates the
// table itself. Errors come as the database layer gives them.

#include "db/repo_handle.h"
#include "model/outbox_mail.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace repository {

class MailOutboxRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit MailOutboxRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  async::Task<errors::Result<void>> Migrate() const;

  // Queues `mail` (its ID, Attempts and CreatedAt are ignored), due at once; the new row's id.
  async::Task<errors::Result<std::uint64_t>> Add(const model::OutboxMail& mail, model::TimePoint now) const;
  // Up to `limit` queued mails due at `now`, oldest due first, claimed for `claim` until
  // `leaseUntil`. Rows another claimer holds locked at that moment are skipped, not waited for.
  async::Task<errors::Result<std::vector<model::OutboxMail>>> Claim(model::TimePoint now, model::TimePoint leaseUntil,
                                                                    std::uint64_t claim, std::uint64_t limit) const;
  // Each: false when the mail is no longer held by `claim`.
  async::Task<errors::Result<bool>> Delete(std::uint64_t id, std::uint64_t claim) const;
  async::Task<errors::Result<bool>> Retry(std::uint64_t id, std::uint64_t claim, model::TimePoint due) const;
  async::Task<errors::Result<bool>> MarkFailed(std::uint64_t id, std::uint64_t claim) const;
  // Mails queued and not given up.
  async::Task<errors::Result<std::uint64_t>> CountQueued() const;

 private:
  async::Task<errors::Result<bool>> Settle(std::string_view sqlText, sql::Params params) const;

  db::RepoHandle db_;
};

}  // namespace repository
