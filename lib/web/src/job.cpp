#include "job.h"

#include "chain.h"
#include "file_cache.h"
#include "reply_head.h"

#include <web/ctx.h>

#include <boost/asio/post.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace web::detail {

void Job::Execute() {
  Run();
  Complete();
}

async::Task<void> Job::ExecuteAsync() {
  try {
    Ctx c(*core, std::move(request));
    c.State().loop = loop;
    c.State().sync_in_place = sync_in_place;
    co_await RunChainAsync(c);
    reply = std::move(c.State().reply);
  } catch (...) {
    Fail();
  }
  Complete();
}

void Job::Complete() {
  if (!reply.file || reply.file->data) Send();
  const auto executor = work->get_executor();
  if (sent_by_worker && !send_failed && sent == Total() && keep_alive) {
    token.Release();
    int expected = kRunning;
    if (phase.compare_exchange_strong(expected, kDoneQuietly)) {
      work.reset();
      return;
    }
  }
  phase.store(kResumed);
  net::post(executor, std::move(resume));
  work.reset();
}

void Job::Run() {
  try {
    Ctx c(*core, std::move(request));
    c.State().loop = loop;
    c.State().sync_in_place = sync_in_place;
    if (rejection) {
      RunRejection(c, *rejection);
    } else {
      RunChain(c);
    }
    reply = std::move(c.State().reply);
  } catch (...) {
    Fail();
  }
}

void Job::Fail() {
  reply = Reply{};
  reply.status = 500;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = "Internal Server Error";
}

void Job::Send() {
  const int status = reply.status.value_or(200);
  const std::string& whole = reply.file ? *reply.file->data : reply.body;
  keep_alive = keep_alive_asked && !rejection && !server->shutting_down.load();
  head = FormatHead(reply, reply.file ? reply.file->size : whole.size(), keep_alive, version);
  if (!head_only && !BodylessStatus(status)) body = whole;
  sent_by_worker = true;
  while (sent < Total()) {
    iovec parts[2];
    int count = 0;
    if (sent < head.size()) {
      parts[count++] = {head.data() + sent, head.size() - sent};
      if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      const std::size_t skip = sent - head.size();
      parts[count++] = {const_cast<char*>(body.data()) + skip, body.size() - skip};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) send_failed = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  done_at = Clock::now();
}

}  // namespace web::detail
