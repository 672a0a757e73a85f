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

async::Task<void> Job::Execute() {
  try {
    Ctx c(*core, std::move(request));
    if (rejection) {
      RunRejection(c, *rejection);
    } else {
      co_await RunChain(c);
    }
    reply = std::move(c.State().reply);
    if (reply.stream) requestId = c.RequestID();
  } catch (...) {
    Fail();
  }
  Complete();
}

void Job::Complete() {
  // A streamed body is the writer's: its producer may wait for the socket.
  if (!reply.stream && (!reply.file || reply.file->data)) Send();
  const auto executor = work->get_executor();
  if (sentByJob && !sendFailed && sent == Total() && keepAlive) {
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

void Job::Fail() {
  reply = Reply{};
  reply.status = 500;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = "Internal Server Error";
}

void Job::Send() {
  const int status = reply.status.value_or(200);
  const std::string& whole = reply.file ? *reply.file->data : reply.body;
  keepAlive = keepAliveAsked && !rejection && !server->shuttingDown.load();
  head = FormatHead(reply, reply.file ? reply.file->size : whole.size(), keepAlive, version);
  if (!headOnly && !BodylessStatus(status)) body = whole;
  sentByJob = true;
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
      if (errno != EAGAIN && errno != EWOULDBLOCK) sendFailed = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  doneAt = Clock::now();
}

}  // namespace web::detail
