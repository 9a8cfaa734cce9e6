/*
 * Carries a pane's latest state from one sender to many receivers and runs the waits that watch
 * it. The sender edits a single shared value under a mutex and raises a version number; a receiver
 * compares that number with the one it last took, so several changes can collapse into one wake. A
 * wait loops over sleeping, checking its end conditions in a fixed order, and taking the new
 * value. Sender and receivers share ownership of the state, so a receiver stays usable after the
 * sender is gone.
 */
#include "mux/server/pane_wait.h"

#include <algorithm>
#include <thread>

#include "base/regex/regex_engine.h"

namespace jiv::mux_server {

// Starting from the current version means the value already present causes no wake, though take()
// would still return it. The count and the version are read under one lock, so no publish can slip
// between them.
WaitReceiver::WaitReceiver(std::shared_ptr<wait_feed::Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mu);
  ++shared_->receivers;
  seen_ = shared_->version;
}

WaitReceiver::~WaitReceiver() {
  std::lock_guard lock(shared_->mu);
  --shared_->receivers;
}

WaitReceiver::Wake WaitReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  // The predicate is tested before sleeping, so a change published earlier returns at once, even
  // when the deadline has passed. It also absorbs spurious wakes.
  const bool woke = shared_->cv.wait_until(lock, deadline, [&] { return shared_->version != seen_ || shared_->closed; });
  if (!woke) return Wake::timeout;
  // A value published before the close is still read first.
  return shared_->version != seen_ ? Wake::changed : Wake::closed;
}

WaitTick WaitReceiver::take() {
  std::lock_guard lock(shared_->mu);
  // Version and value are read under the same lock. Otherwise a publish in between could be marked
  // seen without its value having been returned.
  seen_ = shared_->version;
  return shared_->value;
}

WaitSender::WaitSender() : shared_(std::make_shared<wait_feed::Shared>()) {}

WaitSender::~WaitSender() {
  {
    // The flag is set under the lock so that a receiver between its check and its sleep cannot
    // miss the notification.
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

std::unique_ptr<WaitReceiver> WaitSender::subscribe() const { return std::make_unique<WaitReceiver>(shared_); }

size_t WaitSender::receiver_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->receivers;
}

void WaitSender::publish(const std::function<void(WaitTick&)>& change) {
  {
    std::lock_guard lock(shared_->mu);
    // The callback runs with the feed's mutex held, so it must not call back into this feed. The
    // version rises even if the callback changed nothing, and receivers then wake as for any
    // change.
    change(shared_->value);
    ++shared_->version;
  }
  shared_->cv.notify_all();
}

Result<std::shared_ptr<const regex::Regex>, std::string> compile_wait_pattern(std::string_view pattern) {
  if (pattern.size() > kWaitPatternMax)
    return Err("bad --pattern: pattern longer than " + std::to_string(kWaitPatternMax) + " bytes");
  // Matched on every change of a busy pane, so compiled to machine code.
  auto compiled = regex::Regex::compile(pattern, regex::flag::jit);
  if (!compiled) return Err("bad --pattern: " + compiled.error().message());
  return std::make_shared<const regex::Regex>(std::move(*compiled));
}

bool wait_pattern_found(const regex::Regex& pattern, std::string_view text) {
  // The outer result says whether the search ran to its end, the inner one whether it matched;
  // both must hold.
  auto found = pattern.search(text);
  return found && *found;
}

std::optional<proto::WaitOutcome> run_wait(WaitPlan plan, const std::function<bool()>& requester_gone,
                                           std::chrono::milliseconds poll) {
  using Kind = proto::WaitOutcome::Kind;
  using clock = std::chrono::steady_clock;
  auto outcome = [](Kind k, std::optional<int32_t> exit = std::nullopt) { return proto::WaitOutcome{k, exit}; };
  // Tested before the clock is read, so a match already on the screen wins even with a timeout of
  // 0.
  if (plan.pattern && wait_pattern_found(*plan.pattern, *plan.start_text)) return outcome(Kind::Matched);
  // A client's "wait for ever" must not wrap the clock into a deadline already past:
  // 2^40 ms is some 35 years.
  auto capped = [](uint64_t ms) { return std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40)); };
  const auto start = clock::now();
  const auto deadline = start + capped(plan.timeout_ms);
  std::optional<clock::time_point> quiet_deadline;
  if (plan.quiet_ms) quiet_deadline = start + capped(*plan.quiet_ms);
  for (;;) {
    // Several ready at once are taken in this order: the requester, the deadline, the quiet window, the feed.
    if (requester_gone()) return std::nullopt;
    const auto now = clock::now();
    if (now >= deadline) return outcome(Kind::Timeout);
    if (quiet_deadline && now >= *quiet_deadline) return outcome(Kind::Quiet);
    // The sleep ends at the nearest of three times. With 60 s left, a 100 ms poll and 50 ms of
    // quiet left, it lasts 50 ms; without a quiet window the poll bounds it, so the requester is
    // asked about regularly.
    auto until = std::min(deadline, now + poll);
    if (quiet_deadline) until = std::min(until, *quiet_deadline);
    const WaitReceiver::Wake wake = plan.feed->wait_until(until);
    // This may be only the end of a poll slice, so the top of the loop decides whether a real
    // limit was reached.
    if (wake == WaitReceiver::Wake::timeout) continue;
    // The sleep may have used up the remaining time, so the limits are checked again before the
    // feed's news is considered.
    if (requester_gone()) return std::nullopt;
    const auto woke = clock::now();
    if (woke >= deadline) return outcome(Kind::Timeout);
    if (quiet_deadline && woke >= *quiet_deadline) return outcome(Kind::Quiet);
    if (wake == WaitReceiver::Wake::closed) return outcome(Kind::PaneExited);
    const WaitTick tick = plan.feed->take();
    if (tick.exited) return outcome(Kind::PaneExited);
    if (plan.pattern && wait_pattern_found(*plan.pattern, *tick.screen)) return outcome(Kind::Matched);
    // With a baseline of 4, a finished block 4 is ignored and an unfinished block 5 keeps the wait
    // going; block 5 with status 7 answers CommandDone with 7.
    if (plan.command_done && tick.block_exit.kind != BlockExit::Kind::NotFinished &&
        (!plan.baseline || tick.block_seq > *plan.baseline))
      return outcome(Kind::CommandDone, tick.block_exit.kind == BlockExit::Kind::Status
                                            ? std::optional<int32_t>(tick.block_exit.status)
                                            : std::nullopt);
    // Any publish that did not end the wait restarts the quiet window, even if the screen text is
    // the same.
    if (plan.quiet_ms) quiet_deadline = woke + capped(*plan.quiet_ms);
  }
}

void start_wait(WaitPlan plan, std::function<bool()> requester_gone,
                std::function<void(proto::WaitOutcome)> answer) {
  // The thread is detached, so the closure owns all it uses. The answer is called on this thread,
  // and whatever it captures must remain valid until then.
  std::thread([plan = std::move(plan), gone = std::move(requester_gone), answer = std::move(answer)]() mutable {
    if (auto outcome = run_wait(std::move(plan), gone)) answer(*outcome);
  }).detach();
}

}  // namespace jiv::mux_server
