/*
 * Implements cancellable contexts as a chain of shared State nodes, each child pointing at its
 * parent. Done, Err, Deadline and PollFds walk that chain from the node outward, so a child sees
 * every ancestor's cancellation, deadline and watched peer, while Cancel marks only its own node.
 * Each node's eventfd becomes readable on Cancel, so poll(2) waiters wake without spinning on
 * Done.
 */
#include "ctx/ctx.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "fd/unique_fd.h"

namespace ctx {

// One link of the chain; the parent pointer keeps every ancestor alive as long as any child copy
// exists.
struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> cancelled{false};
  fd::UniqueFd event;  // readable once cancelled
  std::optional<Clock::time_point> deadline;
  int peerFD = -1;
};

namespace {

std::shared_ptr<Context::State> newState(std::shared_ptr<Context::State> parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = std::move(parent);
  // Without an eventfd (descriptor exhaustion) Cancel still works through Done(); pollers then
  // notice it on their next deadline or wake-up.
  s->event.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return s;
}

// Zero timeout, so poll returns at once; only hang-up or error events count, so pending readable
// data does not mark the peer gone.
bool peerGone(int peerFD) {
  pollfd p{peerFD, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Context Context::Background() { return Context(newState(nullptr)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = newState(state_);
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithCancel() const { return Context(newState(state_)); }

Context Context::WithPeer(int peerFD) const {
  auto s = newState(state_);
  s->peerFD = peerFD;
  return Context(std::move(s));
}

void Context::Cancel() const {
  // exchange lets only the first Cancel write to the eventfd, so its counter is written at most
  // once per node.
  if (state_->cancelled.exchange(true)) return;
  if (state_->event) {
    const uint64_t one = 1;
    // A full counter is impossible here (written once); nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(state_->event.Get(), &one, sizeof one);
  }
}

bool Context::Done() const {
  const auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return true;
    if (s->deadline && now >= *s->deadline) return true;
    if (s->peerFD >= 0 && peerGone(s->peerFD)) return true;
  }
  return false;
}

error::Error Context::Err() const {
  const auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // A deadline counts only on a node not cancelled itself; an explicit cancel or a peer hang-up
    // falls through to "context canceled".
    if (s->deadline && now >= *s->deadline && !s->cancelled.load()) {
      return error::Error::Plain("context deadline exceeded").WithKind("context.deadline");
    }
  }
  return error::Error::Plain("context canceled").WithKind("context.canceled");
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

std::vector<pollfd> Context::PollFds() const {
  std::vector<pollfd> fds;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Ancestors' descriptors are included, so a poller on a child wakes when any ancestor is
    // cancelled or its peer hangs up.
    if (s->event) fds.push_back({s->event.Get(), POLLIN, 0});
    if (s->peerFD >= 0) fds.push_back({s->peerFD, POLLRDHUP, 0});
  }
  return fds;
}

int Context::PollTimeoutMs() const {
  const auto d = Deadline();
  if (!d) return -1;
  const auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up so poll never wakes just before the deadline: 1.2 ms left gives 2; huge values are
  // capped at 1000000000 to fit an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
}

}  // namespace ctx
