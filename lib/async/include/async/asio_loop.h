#pragma once

// The Loop over an Asio io_context: for the libraries under lib/ that do I/O on a loop (the web
// server runs its io threads with it, lib/sql waits on its sockets with it). Application code
// uses async/loop.h and never this header.

#include <utility>  // before Asio on g++ 12

#include <async/loop.h>

#include <boost/asio/io_context.hpp>

#include <atomic>

namespace async {

class AsioLoop final : public Loop {
 public:
  AsioLoop(boost::asio::io_context& io, Executor* blocking) : Loop(blocking), io_(io) {}
  // Waits for the threads still inside Post (see there); destroy it before its io_context.
  ~AsioLoop() override;
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;
  void Post(std::move_only_function<void()> fn) override;
  boost::asio::io_context& Context() { return io_; }

 private:
  friend class LoopScope;
  boost::asio::io_context& io_;
  std::atomic<unsigned> posting_{0};
};

// Makes `loop` the calling thread's loop for the scope's life; at its end the loop's locals are
// destroyed (on this thread, io_context still alive). Create it on the thread that runs the
// io_context, around io.run().
class LoopScope {
 public:
  explicit LoopScope(AsioLoop& loop);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  AsioLoop& loop_;
  Loop* previous_;
};

// The io_context of the calling thread's loop; null when the thread runs no Asio loop.
boost::asio::io_context* CurrentIoContext();

}  // namespace async
