/*
 * Works through the mail outbox on a background thread. Run calls SendDue in rounds; SendDue
 * claims one due mail at a time and passes it to SendOne, which opens and sends it, then deletes
 * it, puts it back for later or marks it failed. The claim number drawn in SendDue goes along with
 * each of those writes. Stop signals twice: stopping_ under the mutex ends Run's wait, and stop_
 * ends a round between two mails.
 */
#include "service/emailService/outbox_sender.h"

#include "repository/mail_outbox_repo.h"
#include "service/emailService/failure_log.h"
#include "service/emailService/service.h"
#include "utils/telemetry/telemetry.h"

#include <async/ambient.h>
#include <async/run_sync.h>
#include <proclog/proclog.h>
#include <smtp/smtp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>

namespace service::emailService {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultPoll = std::chrono::seconds(1);
constexpr nanoseconds kDefaultBackoff = std::chrono::seconds(30);
constexpr nanoseconds kMaxBackoff = std::chrono::hours(1);
constexpr nanoseconds kDefaultSMTPTimeout = std::chrono::seconds(30);
// Beyond the SMTP time limit, for the statements around the exchange.
constexpr nanoseconds kLeaseMargin = std::chrono::seconds(30);
// Mails handled before the thread looks at its stop flag again.
constexpr std::size_t kRoundLimit = 16;

nanoseconds Positive(nanoseconds value, nanoseconds fallback) { return value > nanoseconds::zero() ? value : fallback; }

// Sending again cannot help: the server refused for good, or the mail itself is malformed.
bool ForGood(const errors::Error& err) {
  return errors::Is(err, smtp::ErrRejected) || errors::Is(err, smtp::ErrLineBreak) ||
         errors::Is(err, ErrHeaderLineBreak);
}

// Doubling ends at the cap, so a large failure count cannot overflow the duration. From 30 s the
// waits are 30, 60, 120 and so on; after 7 failures 3840 s is cut to 3600. A first wait above an
// hour raises the cap to itself and stays constant.
nanoseconds Backoff(nanoseconds first, std::uint32_t failuresBefore) {
  const nanoseconds cap = std::max(first, kMaxBackoff);
  nanoseconds wait = first;
  for (std::uint32_t i = 0; i < failuresBefore && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::uint64_t RandomClaimBase() {
  // The low 20 bits are cleared to make room for SendDue's counter; the random bits above make it
  // unlikely that two senders use the same claim number.
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32 | device()) & ~std::uint64_t{0xFFFFF};
}

}  // namespace

OutboxSender::OutboxSender(const ::config::EmailConfig& config, const OutboxKey& key, db::RepoHandle db)
    : config_(&config), db_(std::move(db)), key_(key), claimBase_(RandomClaimBase()) {}

OutboxSender::~OutboxSender() { Stop(); }

void OutboxSender::Start() {
  // A second call while the thread is held does nothing; assigning over a joinable std::thread
  // would terminate the program.
  if (!config_->Enabled || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void OutboxSender::Stop() {
  {
    // Run tests stopping_ under this mutex before it sleeps, so the wake-up cannot slip in between
    // its test and its wait.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.store(true);
  wake_.notify_all();
  // The test lets Stop run twice, as when the destructor follows an explicit call, or without a
  // Start.
  if (thread_.joinable()) thread_.join();
}

void OutboxSender::Run() {
  const nanoseconds poll = Positive(config_->OutboxPoll, kDefaultPoll);
  bool failing = false;  // a database that stays away is logged once, not at every poll
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The lock is not held while mails go out, so Stop can set its flag during a round.
    lock.unlock();
    auto handled = async::RunSync(SendDue(kRoundLimit));
    if (!handled && !failing) proclog::Error("email outbox not read", {{"error", handled.error().Text()}});
    // A good round clears the flag, so the next outage is logged again.
    failing = !handled;
    lock.lock();
    // A full round may have left more due mail behind: look again at once.
    if (handled && *handled == kRoundLimit) continue;
    wake_.wait_for(lock, poll, [this] { return stopping_; });
  }
}

async::Task<errors::Result<std::size_t>> OutboxSender::SendDue(std::size_t limit) {
  const repository::MailOutboxRepo repo(db_);
  // The lease has to outlast the SMTP exchange, or another instance could claim the mail while it
  // is being sent. Without a configured time limit it is 30 + 30 = 60 s, which relies on SendEmail
  // having the same 30 s default.
  const nanoseconds lease = Positive(config_->SMTPTimeout, kDefaultSMTPTimeout) + kLeaseMargin;
  std::size_t handled = 0;
  while (handled < limit && !stop_.load()) {
    // The counter part wraps after 1,048,576 claims and fills just the bits left clear in
    // claimBase_, so the sum never carries into the random part.
    const std::uint64_t claim = claimBase_ + (claims_.fetch_add(1) & 0xFFFFF);
    const auto now = std::chrono::system_clock::now();
    auto claimed = co_await repo.Claim(now, now + lease, claim, 1);
    if (!claimed) co_return errors::Fail(claimed.error());
    if (claimed->empty()) break;
    if (auto settled = co_await SendOne(claimed->front(), claim); !settled) co_return errors::Fail(settled.error());
    ++handled;
  }
  // A failed count is passed over: the mails are already settled, and the gauge keeps its last
  // value.
  if (auto depth = co_await repo.CountQueued(); depth) utils::telemetry::SetMailQueueDepth(*depth);
  co_return handled;
}

async::Task<errors::Result<void>> OutboxSender::SendOne(const model::OutboxMail& mail, std::uint64_t claim) const {
  const repository::MailOutboxRepo repo(db_);
  // What the sending logs names the request that queued the mail.
  const async::AmbientScope scope(mail.RequestID);
  const auto opened = OpenMail(key_, mail);
  if (!opened) {
    // Another key, tampering, or a row from before mail was sealed: sending cannot help, and a row
    // someone else wrote is not mail of ours.
    utils::telemetry::CountMail(mail.Message, false);
    LogMailFailure("email not sent", mail.Message, mail.Recipient, {}, opened.error());
    auto failed = co_await repo.MarkFailed(mail.ID, claim);
    if (!failed) co_return errors::Fail(failed.error());
    co_return errors::Result<void>{};
  }
  // SendEmail talks to the server directly and leaves counting and logging to this method.
  const auto sent = co_await EmailService(*config_).SendEmail(mail.Recipient, mail.Subject, opened->Body);
  if (sent) {
    utils::telemetry::CountMail(mail.Message, true);
    auto deleted = co_await repo.Delete(mail.ID, claim);
    if (!deleted) co_return errors::Fail(deleted.error());
    co_return errors::Result<void>{};
  }
  const auto now = std::chrono::system_clock::now();
  // A zero or negative RetryFor makes the first failure final.
  const auto giveUpAt = mail.CreatedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             std::max(config_->RetryFor, nanoseconds::zero()));
  if (!ForGood(sent.error()) && now < giveUpAt) {
    const auto wait = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        Backoff(Positive(config_->RetryBackoff, kDefaultBackoff), mail.Attempts));
    utils::telemetry::CountMailRetried(mail.Message);
    LogMailFailure("email delayed", mail.Message, mail.Recipient, opened->Secret, sent.error());
    // The wait is cut at the deadline to allow one last try: with 10 minutes left and a back-off
    // of 16, the mail is due in 10.
    auto retried = co_await repo.Retry(mail.ID, claim, std::min(now + wait, giveUpAt));
    if (!retried) co_return errors::Fail(retried.error());
    co_return errors::Result<void>{};
  }
  utils::telemetry::CountMail(mail.Message, false);
  LogMailFailure("email not sent", mail.Message, mail.Recipient, opened->Secret, sent.error());
  auto failed = co_await repo.MarkFailed(mail.ID, claim);
  if (!failed) co_return errors::Fail(failed.error());
  co_return errors::Result<void>{};
}

}  // namespace service::emailService
