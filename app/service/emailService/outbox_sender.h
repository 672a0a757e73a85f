#pragma once

// The sender of the mail outbox: on a thread of its own (never an io thread), it claims the due
// mails one at a time and hands each to the SMTP server. The claim is a lease, so each mail goes
// out once across the instances on one database; a mail whose sender died while sending goes out
// again once the lease has run out. A temporary failure (no connection, a time-out, a 4xx reply)
// puts the mail back, due after a back-off that doubles from RetryBackoff up to an hour, until
// RetryFor has passed since it was queued; a 5xx reply, an address with a line break or the end of
// that time gives it up. Sent and given-up mails count and log as they did when sent at once; a
// retry logs "email delayed" and counts as retried. The log entries name the request that queued
// the mail. A mail that does not open under the key (sealed under another key, tampered with, or
// queued before mail was sealed) is given up at once, logged without its content.

#include "config/config.h"
#include "db/repo_handle.h"
#include "model/outbox_mail.h"
#include "service/emailService/outbox_seal.h"

#include <async/task.h>
#include <errors/error.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace service::emailService {

class OutboxSender {
 public:
  // `config` must outlive the sender; `key` opens the sealed mails.
  OutboxSender(const ::config::EmailConfig& config, const OutboxKey& key, db::RepoHandle db = {});
  ~OutboxSender();  // Stop()
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  // Starts the thread, which looks for due mail every OutboxPoll; nothing when mail is off.
  void Start();
  // Lets the mail in hand finish (within the SMTP time limit), leaves the rest due, and joins the
  // thread.
  void Stop();

  // Claims and settles due mails one after another until none is due or `limit` were handled;
  // how many were handled. Also updates the queue-depth gauge.
  async::Task<errors::Result<std::size_t>> SendDue(std::size_t limit);

 private:
  async::Task<errors::Result<void>> SendOne(const model::OutboxMail& mail, std::uint64_t claim) const;
  void Run();

  const ::config::EmailConfig* config_;
  db::RepoHandle db_;
  OutboxKey key_;
  std::uint64_t claimBase_;
  std::atomic<std::uint64_t> claims_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> stop_{false};  // stopping_, read between two mails without the lock
  std::thread thread_;
};

}  // namespace service::emailService
