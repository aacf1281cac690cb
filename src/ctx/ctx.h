// ctx: cancellation of one request's work, shared by the threads that serve it. A Context is
// cancelled explicitly (Cancel), when its deadline passes, when a parent is cancelled, or when
// the peer socket it watches hangs up (the panel closed its connection). Blocking code waits in
// poll(2) on PollFds() with PollTimeoutMs(), and checks Done() when it wakes.
// Copies share state; every member is safe to call from any thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled unless Cancel is called on it or a child of it is given a
  // deadline.
  static Context Background();

  // A child context: done when this one is, or at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child context that can be cancelled on its own.
  Context WithCancel() const;
  // A child context that is also done when `peerFD` (a connected stream socket, borrowed; it must
  // outlive the context's use) reports a hang-up.
  Context WithPeer(int peerFD) const;

  void Cancel() const;
  // Cancelled, deadline passed, or peer gone (the peer is checked without blocking).
  bool Done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; only valid when Done().
  error::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Descriptors to add to a poll set: each becomes ready when the context may be done.
  std::vector<pollfd> PollFds() const;
  // Milliseconds until the nearest deadline (rounded up), or -1 without one.
  int PollTimeoutMs() const;

 private:
 public:
  struct State;  // shared by copies; defined in ctx.cpp

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ctx
