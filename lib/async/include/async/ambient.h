#pragma once

// A value that follows a task rather than its thread, such as the id of the request a chain
// serves, so that what the task logs names it on whichever thread the task runs.
//
// AmbientScope sets it for the code that runs within the scope. Every suspension that gives the
// thread away (async::Blocking, lib/sql's waits for a connection or the server) takes the value
// along: it is cleared from the thread while the task waits, so other tasks of the loop never
// see it, and set again around the task's resumption; the call that async::Blocking runs on the
// blocking executor sees it too. Awaiting a Task keeps it (the same thread runs on). A task
// started with Spawn or StartHere begins with whatever the thread holds (nothing, on a loop);
// BlockOn passes its caller's value on to the task it runs.

#include <coroutine>
#include <string_view>

namespace async {

// The running code's value, or empty.
std::string_view Ambient();

// While it lives, Ambient() is `value` for the code within it, across its suspensions. The
// viewed text must outlive the scope. Scopes nest.
class AmbientScope {
 public:
  explicit AmbientScope(std::string_view value);
  ~AmbientScope();
  AmbientScope(const AmbientScope&) = delete;
  AmbientScope& operator=(const AmbientScope&) = delete;

 private:
  std::string_view outer_;
};

namespace detail {

// Sets the calling thread's value; returns the one it replaces.
std::string_view SwapAmbient(std::string_view value) noexcept;

// For an awaiter that suspends its task and resumes it later, maybe from elsewhere: Take() in
// await_suspend, before the resumption can be scheduled; Resume() instead of h.resume().
class AmbientCarry {
 public:
  void Take() noexcept { saved_ = SwapAmbient({}); }
  void Resume(std::coroutine_handle<> h) const {
    const std::string_view outer = SwapAmbient(saved_);
    h.resume();
    SwapAmbient(outer);
  }
  std::string_view Saved() const noexcept { return saved_; }

 private:
  std::string_view saved_;
};

}  // namespace detail

}  // namespace async
