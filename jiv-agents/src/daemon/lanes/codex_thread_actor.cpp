/*
 * Drives one codex app-server thread from a background thread that reads the socket. Callers hold
 * a handle whose methods put commands on a bounded queue in the shared core and wake the socket
 * wait. The loop serves commands, incoming frames, the retry of a failed turn and a periodic
 * status report. A submit starts a turn or steers the running one, and its reply slot is settled
 * when that turn succeeds or is given up. A failed turn keeps its waiters, which pass to the turn
 * that follows it. When the loop ends, slots still open are answered or dropped, so callers do not
 * wait forever.
 */
#include "daemon/lanes/codex_thread_actor.h"
#include "store/store_conn/store_conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/thread_requests.h"

namespace jiv::lanes {

namespace {

using Clock = std::chrono::steady_clock;

/// Commands and frames each queue at most this many.
constexpr std::size_t kQueueDepth = 32;
/// How long one request waits for its reply.
constexpr auto kResponseLimit = std::chrono::seconds(60);
/// How long a refused steer waits for its turn to end before a new turn starts.
constexpr auto kSteerRefusedWait = std::chrono::seconds(65);
/// The longest the idle actor waits on the socket in one go; a queued command
/// wakes the wait at once, so this only bounds how stale the timers may get.
constexpr auto kIdleSlice = std::chrono::milliseconds(250);
/// The look at the socket when another event is ready as well.
constexpr auto kPeek = std::chrono::microseconds(100);
/// Receipts kept for interrupts.
constexpr std::size_t kReceiptsKept = 8;

constexpr const char* kRetryText =
    "The previous turn ended on a backend error. Continue the assigned work from the last completed step; "
    "preserve existing changes.";

}  // namespace

// The commands, named outside the unnamed namespace because the shared core holds their queue.
namespace actor_cmd {

// `accept` is settled early, with the id of the turn that took the text; `done` is settled only
// when that turn has ended. Both must be answered or destroyed, or the caller would wait forever.
struct Submit {
  std::optional<AcceptSlot> accept;
  std::string text;
  DoneSlot done;
};
struct Interrupt {
  std::promise<InterruptOutcome> reply;
};
struct Review {
  codex_inject::ReviewTarget target;
  bool detached = false;
  std::promise<Result<codex_inject::ReviewResult, std::string>> reply;
};
struct Shutdown {
  std::promise<void> ack;
};
using Command = std::variant<Submit, Interrupt, Review, Shutdown>;

}  // namespace actor_cmd

using namespace actor_cmd;

// Shared by the handle and the actor's thread, and kept alive by whichever lasts longer. `mu`
// guards the queue and its two flags, `turn_mu` the turn id and `wake_mu` the waker; no method
// holds two of them at once. The thread id and the pid are set before the thread starts and are
// read without a lock.
struct ActorCore {
  std::string thread_id;
  std::optional<uint32_t> daemon_pid;

  std::mutex mu;
  std::condition_variable room;
  std::deque<Command> commands;
  bool handles_gone = false;  // every handle dropped: the queue takes no more
  bool ended = false;         // the actor finished: nothing queued is ever handled

  mutable std::mutex turn_mu;
  std::optional<std::string> turn_id;

  // Wakes the actor's socket wait; set while the actor owns its connection.
  std::mutex wake_mu;
  std::function<void()> waker;

  void set_waker(std::function<void()> w) {
    std::lock_guard<std::mutex> lock(wake_mu);
    waker = std::move(w);
  }
  // The waker runs under the lock, so set_waker(nullptr) cannot return while a wake is still using
  // the connection.
  void wake() {
    std::lock_guard<std::mutex> lock(wake_mu);
    if (waker) waker();
  }

  void set_turn_id(std::optional<std::string> t) {
    std::lock_guard<std::mutex> lock(turn_mu);
    turn_id = std::move(t);
  }

  // Waits for room in the queue; false once the actor has ended.
  bool push(Command c) {
    // A full queue blocks the caller, which slows down submitters instead of dropping commands.
    // `ended` is part of the condition because an actor that has finished will never make room.
    std::unique_lock<std::mutex> lock(mu);
    room.wait(lock, [&] { return ended || commands.size() < kQueueDepth; });
    if (ended) return false;
    commands.push_back(std::move(c));
    // Released before the wake, so the actor can take the command at once without running into
    // this lock.
    lock.unlock();
    wake();
    return true;
  }

  enum class Take { Command, Empty, Closed };
  Take try_take(Command& out) {
    std::lock_guard<std::mutex> lock(mu);
    if (!commands.empty()) {
      out = std::move(commands.front());
      commands.pop_front();
      room.notify_one();
      return Take::Command;
    }
    // Closed is told only once the queue is empty, so commands queued before the handle went away
    // are still handled.
    return handles_gone ? Take::Closed : Take::Empty;
  }

  // Dropped handles count as ready too; otherwise the loop would never reach try_take to learn
  // that it should end.
  bool command_ready() {
    std::lock_guard<std::mutex> lock(mu);
    return !commands.empty() || handles_gone;
  }

  void finish() {
    // Declared outside the locked block so that the commands are destroyed after the lock is
    // released. A second call finds an empty queue and does no harm, which the shutdown path
    // relies on.
    std::deque<Command> dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      dropped.swap(commands);
    }
    room.notify_all();
    // `dropped` goes here: every reply slot still queued reports itself closed.
  }
};

namespace {

// A turn and everyone waiting for its end. A steer adds its slot here instead of opening a turn,
// and the same record is kept as `retry_` while a failed turn waits to be tried again.
struct Driving {
  std::string turn_id;
  std::vector<DoneSlot> waiters;
};

TurnReceipt receipt_of(const codex_thread::TurnResult& r) {
  TurnReceipt out{r.turn_id, r.status, r.text, nullptr};
  // The error is copied once into shared, constant storage, because the receipt itself is copied
  // to the receipt map and to each waiter.
  if (r.error) out.error = std::make_shared<const Json>(*r.error);
  return out;
}

bool has_error(const Json& reply) { return reply.is_object() && reply.contains("error"); }

// Apart from `core_`, this state belongs to the actor's thread once run() has begun, which is why
// none of it is locked.
class ActorCtx {
 public:
  ActorCtx(std::shared_ptr<ActorCore> core, LaneThread thread, OnDone on_done, OnStatus on_status)
      : core_(std::move(core)),
        thread_(std::move(thread)),
        on_done_(std::move(on_done)),
        on_status_(std::move(on_status)),
        rng_(std::random_device{}()) {
    // What the start or resume request parked travels into the actor's queue, in order.
    for (auto& f : thread_->conn.parked) early_.push_back(std::move(f));
    thread_->conn.parked.clear();
    for (auto& [_, done] : thread_->conn.turn_results) early_.push_back(done.raw);
    thread_->conn.turn_results.clear();
  }

  void run() {
    // The turn rows and events this thread writes reuse their connections.
    store_conn::KeepOpen keep;
    refresh_at_ = deadline_after(thread_turn_refresh());
    // The waker holds a bare pointer into `thread_`, so it must be cleared before the thread is
    // let go; release() keeps that order.
    core_->set_waker([conn = &thread_->conn.conn] { conn->wake(); });
    for (;;) {
      if (!pass()) break;
    }
    release();
    core_->finish();
  }

  // Lets the connection go; nothing may wake it after this.
  void release() {
    core_->set_waker(nullptr);
    thread_.reset();
  }

 private:
  enum class Get { Frame, None, Closed };

  // The next frame within `limit`: none when it passes or a message is not a
  // JSON text; closed once the stream has ended.
  Get next_frame(Json& out, Clock::duration limit) {
    // Frames left from before the actor started come first, and are still delivered if the socket
    // has closed meanwhile.
    if (!early_.empty()) {
      out = std::move(early_.front());
      early_.pop_front();
      return Get::Frame;
    }
    if (closed_ || !thread_) return Get::Closed;
    auto msg = thread_->conn.conn.next_message(std::max<Clock::duration>(limit, Clock::duration(1)));
    using K = codex_inject::AppServerConn::Message::Kind;
    switch (msg.kind) {
      case K::Text: {
        // Parsing is asked not to throw. A text that is not JSON comes back as discarded and is
        // skipped, and the connection stays in use.
        auto doc = Json::parse(text::trim(msg.text), nullptr, false);
        if (doc.is_discarded()) return Get::None;
        out = std::move(doc);
        return Get::Frame;
      }
      case K::End:
      case K::Error:
      case K::OverCap:
        // Remembered, so that later calls report the end without touching the socket again.
        closed_ = true;
        return Get::Closed;
      case K::Other:
      case K::TimedOut:
        break;
    }
    return Get::None;
  }

  // One pass of the main loop; false when the actor ends.
  bool pass() {
    auto now = Clock::now();
    const bool retry_ready = retry_ && now >= retry_due_;
    const bool refresh_ready = now >= refresh_at_;
    const bool command_ready = core_->command_ready();
    const bool other_ready = retry_ready || refresh_ready || command_ready;
    if (!other_ready) {
      auto next = refresh_at_;
      if (retry_) next = std::min(next, retry_due_);
      // Sleeps until the nearer timer but no longer than one slice. A retry due in 100 ms gives a
      // wait of 100 ms; with both timers seconds away it is 250 ms. The lower bound of one tick
      // keeps the wait positive.
      auto wait = std::min<Clock::duration>(kIdleSlice, std::max<Clock::duration>(next - now, Clock::duration(1)));
      Json frame;
      switch (next_frame(frame, wait)) {
        case Get::Frame:
          route_frame(frame);
          return true;
        case Get::Closed:
          fail_waiters("codex app-server daemon closed the connection");
          return false;
        case Get::None:
          return true;
      }
    }
    // No event has priority: the look starts at a random one of the four.
    const int start = static_cast<int>(rng_() % 4);
    // Handles at most one event and then returns, so readiness is worked out anew for the next
    // pass. With a fixed order, a steady stream of frames could hold back commands, or the other
    // way round. If the one look at the socket finds nothing, the walk goes on to the events that
    // are ready.
    for (int i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0:
          if (retry_ready) {
            retry_turn();
            return true;
          }
          break;
        case 1:
          if (refresh_ready) {
            // Set again even when nothing is reported; otherwise the timer would stay due and the
            // loop would spin. The phase is repeated while a turn runs or a retry is pending, and
            // an idle thread stays silent.
            refresh_at_ = deadline_after(thread_turn_refresh());
            if (driving_ || retry_) status(ThreadTurnPhase::Working);
            return true;
          }
          break;
        case 2:
          if (command_ready) return handle_command();
          break;
        case 3: {
          Json frame;
          auto got = next_frame(frame, kPeek);
          if (got == Get::Frame) {
            route_frame(frame);
            return true;
          }
          if (got == Get::Closed) {
            fail_waiters("codex app-server daemon closed the connection");
            return false;
          }
          break;
        }
      }
    }
    return true;
  }

  bool handle_command() {
    // A command is worked to its end on this thread, with frames read along the way. Other
    // commands wait in the queue meanwhile, so at most one of them talks to the server at a time.
    Command cmd;
    switch (core_->try_take(cmd)) {
      case ActorCore::Take::Closed:
        fail_waiters("codex thread actor handles all dropped");
        return false;
      case ActorCore::Take::Empty:
        return true;
      case ActorCore::Take::Command:
        break;
    }
    if (auto* s = std::get_if<Submit>(&cmd)) {
      handle_submit(std::move(*s));
      return true;
    }
    if (auto* i = std::get_if<Interrupt>(&cmd)) {
      i->reply.set_value(handle_interrupt());
      return true;
    }
    if (auto* r = std::get_if<Review>(&cmd)) {
      r->reply.set_value(handle_review(*r));
      return true;
    }
    auto& sd = std::get<Shutdown>(cmd);
    fail_waiters("codex thread actor shut down");
    release();
    // Closed before the caller hears back: a command sent after a shutdown has
    // returned is refused, never queued behind it.
    core_->finish();
    sd.ack.set_value();
    return false;
  }

  void status(ThreadTurnPhase p) {
    if (on_status_) on_status_(p);
  }
  // Both callbacks run on the actor's thread. A callback that calls interrupt(), review() or
  // shutdown() on this actor would wait for a reply that only this thread can give.
  void done(const TurnReceipt& r) {
    if (on_done_) on_done_(r);
  }

  bool in_flight(const std::string& turn) const { return driving_ && driving_->turn_id == turn; }

  Result<void, std::string> write(const std::string& frame) {
    if (!thread_) return Err(std::string("codex app-server protocol: connection released"));
    auto w = codex_thread::write_frame(thread_->conn, frame);
    if (!w) return Err(w.error().message());
    return {};
  }

 public:
  void route_frame(const Json& frame) {
    if (frame.is_object()) {
      // An id marks a reply. It is parked for the await that asked for it, and a frame with an
      // unusable id is dropped; neither is looked at as a turn event.
      if (auto it = frame.find("id"); it != frame.end()) {
        if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))
          pending_.insert_or_assign(it->get<uint64_t>(), frame);
        return;
      }
    }
    auto parsed = codex_thread::parse_turn_completed_value(frame);
    if (!parsed) return;
    TurnReceipt receipt = receipt_of(*parsed);
    if (receipts_.size() >= kReceiptsKept) receipts_.erase(receipts_.begin());
    // Inserted after the eviction, so the receipt that has just arrived is in the map when a
    // waiting interrupt looks for it.
    receipts_.insert_or_assign(receipt.turn_id, receipt);
    // A completion of a turn this actor does not drive leaves its receipt and changes nothing
    // else.
    if (!in_flight(receipt.turn_id)) return;
    Driving d = std::move(*driving_);
    driving_.reset();
    if (thread_ && thread_->current_turn_id == receipt.turn_id) thread_->current_turn_id.reset();
    core_->set_turn_id(std::nullopt);
    if (receipt.failed()) {
      // The failure goes to the callback but not to the waiters, who are kept for the retry. The
      // phase stays Working, since more work is to come.
      done(receipt);
      status(ThreadTurnPhase::Working);
      // Counts failures in a row and stops at the maximum instead of wrapping to 0. The first
      // failure gives a delay of 5 seconds and the second 10; a success sets it back.
      if (failures_ != UINT32_MAX) ++failures_;
      retry_due_ = deadline_after(retry_delay(failures_));
      retry_ = std::move(d);
      return;
    }
    failures_ = 0;
    for (auto& w : d.waiters) w.set_value(receipt);
    status(ThreadTurnPhase::Finished);
    done(receipt);
  }

 private:
  Result<Json, std::string> await_response_bounded(uint64_t id, Clock::duration bound) {
    // The reply may already have been routed while another wait was reading frames.
    if (auto it = pending_.find(id); it != pending_.end()) {
      Json out = std::move(it->second);
      pending_.erase(it);
      return out;
    }
    // One deadline covers the whole wait, so unrelated frames cannot stretch it.
    const auto deadline = deadline_after(bound);
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Err(std::string("codex app-server response timed out"));
      Json frame;
      auto got = next_frame(frame, left);
      if (got == Get::Closed) return Err(std::string("codex app-server closed stdout"));
      if (got == Get::None) continue;
      // Frames that are not the reply are routed too, so a turn can end, or be put up for retry,
      // during this wait. Callers must look at in_flight() again afterwards instead of trusting
      // what they saw before.
      route_frame(frame);
      if (auto it = pending_.find(id); it != pending_.end()) {
        Json out = std::move(it->second);
        pending_.erase(it);
        return out;
      }
    }
  }
  Result<Json, std::string> await_response(uint64_t id) { return await_response_bounded(id, kResponseLimit); }

  // True while `turn` is still in flight when the bound runs out (or the stream closes).
  bool await_turn_end(const std::string& turn, Clock::duration bound) {
    if (!in_flight(turn)) return false;
    const auto deadline = deadline_after(bound);
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return true;
      Json frame;
      auto got = next_frame(frame, left);
      if (got == Get::Closed) return in_flight(turn);
      if (got == Get::None) continue;
      route_frame(frame);
      if (!in_flight(turn)) return false;
    }
  }

  // Ends whatever is open, a running turn or one waiting for its retry, with an error for each
  // waiter. Without either it does nothing, so it can be called on every way out of the loop.
  void fail_waiters(const std::string& message) {
    std::optional<Driving> rec;
    if (retry_) rec = std::move(retry_);
    if (driving_) rec = std::move(driving_);
    // Moving out of an optional leaves it holding an emptied value, so both need an explicit reset
    // before they count as none.
    retry_.reset();
    driving_.reset();
    if (!rec) return;
    core_->set_turn_id(std::nullopt);
    const std::string text =
        message + " (turn " + rec->turn_id + "; the daemon-owned thread and its transcript survive)";
    for (auto& w : rec->waiters) w.set_value(Err(text));
  }

  // Called only when no turn is being driven. On success the new turn becomes `driving_`; on
  // failure every slot handed in has been answered and nothing is left open.
  void start_turn(const std::string& text, std::optional<AcceptSlot> accept, DoneSlot done_slot) {
    std::vector<DoneSlot> carried;
    // A new text replaces the pending retry. The waiters of the failed turn move to the new one
    // and get its outcome.
    if (retry_) carried = std::move(retry_->waiters);
    retry_.reset();
    auto fail = [&](const std::string& why) {
      for (auto& w : carried) w.set_value(Err(why));
      if (accept) accept->set_value(Err(why));
      done_slot.set_value(Err(why));
    };
    const uint64_t id = thread_->conn.take_id();
    const Json* policy = thread_->resolved_sandbox_policy ? &*thread_->resolved_sandbox_policy : nullptr;
    auto w = write(turn_start_request_json_full(id, thread_->conn.thread_id, text, thread_->effort,
                                                thread_->writable_roots, policy, thread_->posture));
    if (!w) return fail(w.error());
    auto reply = await_response(id);
    if (!reply) return fail(reply.error());
    auto turn = parse_turn_start_response_value(*reply);
    if (!turn) return fail(ThreadDriverError::protocol(turn.error()).message());
    // Told as soon as the server has named the turn, long before the turn's end.
    if (accept) accept->set_value(*turn);
    thread_->current_turn_id = *turn;
    core_->set_turn_id(*turn);
    driving_ = Driving{*turn, {}};
    driving_->waiters.push_back(std::move(done_slot));
    for (auto& c : carried) driving_->waiters.push_back(std::move(c));
    status(ThreadTurnPhase::Working);
  }

  void handle_submit(Submit s) {
    // This also covers a pending retry: nothing is running to be steered, and start_turn() takes
    // over its waiters.
    if (!driving_) return start_turn(s.text, std::move(s.accept), std::move(s.done));
    const std::string turn = driving_->turn_id;
    const uint64_t id = thread_->conn.take_id();
    bool failed = true;
    if (write(turn_steer_request_json(id, thread_->conn.thread_id, turn, s.text))) {
      auto reply = await_response(id);
      failed = !reply || has_error(*reply);
    }
    if (!failed) {
      // The turn may have ended while the steer's reply was awaited. A slot added to it would then
      // never be answered, so the text starts a turn of its own.
      if (in_flight(turn)) {
        if (s.accept) s.accept->set_value(turn);
        driving_->waiters.push_back(std::move(s.done));
        return;
      }
      return start_turn(s.text, std::move(s.accept), std::move(s.done));
    }
    // A refused steer often means that the turn is about to end, so its completion is waited for
    // first. If it does not come in time, the old waiters get an error and the turn is no longer
    // tracked, which frees the way for a new one.
    if (await_turn_end(turn, kSteerRefusedWait) && in_flight(turn)) {
      Driving d = std::move(*driving_);
      driving_.reset();
      core_->set_turn_id(std::nullopt);
      for (auto& w : d.waiters)
        w.set_value(Err("turn " + turn + " completed without a receipt and the completion never arrived"));
    }
    start_turn(s.text, std::move(s.accept), std::move(s.done));
  }

  void retry_turn() {
    if (!retry_) return;
    // Taken out before start_turn(), which would otherwise carry these waiters itself and, on
    // failure, answer them with its own reason instead of the message below.
    Driving rec = std::move(*retry_);
    retry_.reset();
    DoneSlot fresh;
    start_turn(kRetryText, std::nullopt, std::move(fresh));
    // A driven turn is the sign of success, since start_turn() returns nothing and sets it only
    // once the server has confirmed the turn.
    if (driving_) {
      // The fresh slot goes unanswered; the failed turn's waiters take the retry's outcome.
      driving_->waiters = std::move(rec.waiters);
      return;
    }
    for (auto& w : rec.waiters)
      w.set_value(Err(
          std::string("codex recovery was not confirmed; the unfinished thread remains available to the watchdog")));
  }

  Result<codex_inject::ReviewResult, std::string> handle_review(const Review& r) {
    const uint64_t id = thread_->conn.take_id();
    // Both macros return the error to the caller early, so a failed write never waits for a reply.
    JIV_TRY(write(codex_inject::review_start_request_json_with_id(id, thread_->conn.thread_id, r.target, r.detached)));
    JIV_ASSIGN_OR_RETURN(auto reply, await_response(id));
    auto parsed = codex_inject::parse_review_start_response(reply.dump());
    if (!parsed) return Err(parsed.error().message());
    return std::move(*parsed);
  }

  InterruptOutcome handle_interrupt() {
    using K = InterruptOutcome::Kind;
    if (retry_) {
      // Between a failure and its retry there is no turn to stop. Dropping the retry is what
      // interrupts the work here, and its waiters hear of it as an error.
      fail_waiters("codex turn retry interrupted");
      return {K::NoTurn, std::nullopt};
    }
    if (!driving_) return {K::NoTurn, std::nullopt};
    const std::string turn = driving_->turn_id;
    // The request and the wait for the turn's end share this one bound. If the reply uses up most
    // of it, only the rest is left for the end, and never less than zero.
    const auto deadline = deadline_after(interrupt_total_bound());
    auto left = [&] { return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()); };
    // Prefers the receipt the server sent and takes it out of the map. The given status fills in
    // only when none is kept.
    auto receipt_or = [&](const char* status) {
      if (auto it = receipts_.find(turn); it != receipts_.end()) {
        TurnReceipt r = std::move(it->second);
        receipts_.erase(it);
        return r;
      }
      return TurnReceipt{turn, status, "", nullptr};
    };
    const uint64_t id = thread_->conn.take_id();
    bool failed = true;
    if (write(turn_interrupt_request_json(id, thread_->conn.thread_id, turn))) {
      auto reply = await_response_bounded(id, left());
      failed = !reply || has_error(*reply);
    }
    if (failed) {
      // A failed request does not prove that the turn still runs: it may have ended by itself
      // before the interrupt reached it. That case is reported as ended, with "completed" as the
      // fallback.
      if (in_flight(turn)) return {K::StillRunning, std::nullopt};
      return {K::Ended, receipt_or("completed")};
    }
    if (await_turn_end(turn, left())) return {K::StillRunning, std::nullopt};
    return {K::Ended, receipt_or("interrupted")};
  }

  std::shared_ptr<ActorCore> core_;
  std::optional<LaneThread> thread_;
  OnDone on_done_;
  OnStatus on_status_;
  std::minstd_rand rng_;
  std::deque<Json> early_;
  bool closed_ = false;
  Clock::time_point refresh_at_{};
  std::optional<Driving> driving_;
  // At most one of `driving_` and `retry_` is set. route_frame() clears the first before it fills
  // the second, and start_turn() clears the second before it sets the first.
  std::optional<Driving> retry_;
  Clock::time_point retry_due_{};
  std::map<uint64_t, Json> pending_;
  std::map<std::string, TurnReceipt> receipts_;
  uint32_t failures_ = 0;
};

}  // namespace

std::chrono::seconds retry_delay(uint32_t failures) {
  // The count is held between 1 and 7, which keeps the shift small. The delays run 5, 10, 20, 40,
  // 80, 160 and then 300 seconds, since the seventh step would be 320 and is cut. A count of 0 is
  // treated as 1.
  const uint32_t f = std::min<uint32_t>(std::max<uint32_t>(failures, 1), 7);
  return std::chrono::seconds(std::min<uint64_t>(5ull << (f - 1), 300));
}

TurnWait wait_turn(DoneReply& reply, std::chrono::milliseconds limit) {
  TurnWait out;
  // Limits this far beyond the longest setting are taken as no limit, which spares wait_for from
  // adding a huge duration to the clock.
  if (limit < kLongestSetting + std::chrono::hours(1)) {
    // On a timeout the future is not used up, so the caller may wait on the same reply again.
    // After any other outcome it is spent.
    if (reply.wait_for(limit) != std::future_status::ready) return out;
  } else {
    reply.wait();
  }
  try {
    auto v = reply.get();
    if (v) {
      out.kind = TurnWait::Kind::Receipt;
      out.receipt = std::move(*v);
    } else {
      out.kind = TurnWait::Kind::Error;
      out.error = std::move(v.error());
    }
  } catch (const std::future_error&) {
    out.kind = TurnWait::Kind::Closed;
  }
  return out;
}

CodexThreadActor::CodexThreadActor(std::shared_ptr<ActorCore> core) : core_(std::move(core)) {}

// The flag alone would be noticed only after the current socket wait, so the actor is woken as
// well. It first works off what is queued, then fails the open waiters and ends by itself; nothing
// here waits for it.
CodexThreadActor::~CodexThreadActor() {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->handles_gone = true;
  }
  core_->room.notify_all();
  core_->wake();
}

Result<DoneReply, std::string> CodexThreadActor::submit_with_accept(std::string text,
                                                                    std::optional<AcceptSlot> accept) {
  DoneSlot done;
  // The future has to be taken before the promise is moved into the command.
  DoneReply reply = done.get_future();
  if (!core_->push(Submit{std::move(accept), std::move(text), std::move(done)})) return Err(std::string(kActorGone));
  return reply;
}

Result<DoneReply, std::string> CodexThreadActor::submit(std::string text) {
  return submit_with_accept(std::move(text), std::nullopt);
}

// Blocks until the actor has dealt with everything queued ahead and with the interrupt itself. If
// the actor ends first, the dropped promise throws here and is turned into the same error as a
// refused push.
Result<InterruptOutcome, std::string> CodexThreadActor::interrupt() {
  std::promise<InterruptOutcome> p;
  auto f = p.get_future();
  if (!core_->push(Interrupt{std::move(p)})) return Err(std::string(kActorGone));
  try {
    return f.get();
  } catch (const std::future_error&) {
    return Err(std::string(kActorGone));
  }
}

Result<codex_inject::ReviewResult, std::string> CodexThreadActor::review(codex_inject::ReviewTarget target,
                                                                         bool detached) {
  std::promise<Result<codex_inject::ReviewResult, std::string>> p;
  auto f = p.get_future();
  if (!core_->push(Review{std::move(target), detached, std::move(p)})) return Err(std::string(kActorGone));
  try {
    return f.get();
  } catch (const std::future_error&) {
    return Err(std::string(kActorGone));
  }
}

// When this returns success the connection is released and the queue is closed. The open turn's
// waiters have been given an error by then, not a receipt.
Result<void, std::string> CodexThreadActor::shutdown() {
  std::promise<void> p;
  auto f = p.get_future();
  if (!core_->push(Shutdown{std::move(p)})) return Err(std::string(kActorGone));
  try {
    f.get();
    return {};
  } catch (const std::future_error&) {
    return Err(std::string(kActorGone));
  }
}

// A copy of the moment: the actor may start or end a turn right after the lock is released.
std::optional<std::string> CodexThreadActor::current_turn_id() const {
  std::lock_guard<std::mutex> lock(core_->turn_mu);
  return core_->turn_id;
}

const std::string& CodexThreadActor::thread_id() const { return core_->thread_id; }
std::optional<uint32_t> CodexThreadActor::daemon_pid() const { return core_->daemon_pid; }

bool CodexThreadActor::alive() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return !core_->ended;
}

std::shared_ptr<CodexThreadActor> into_actor(LaneThread thread, OnDone on_done, OnStatus on_status) {
  auto core = std::make_shared<ActorCore>();
  // The core's fields are read from the record before it is moved into the context below.
  core->thread_id = thread.conn.thread_id;
  core->daemon_pid = thread.daemon_pid;
  core->turn_id = thread.current_turn_id;
  // The actor reads the socket from here on; a later `request` on the record fails.
  thread.conn.has_reader = false;
  auto ctx = std::make_shared<ActorCtx>(core, std::move(thread), std::move(on_done), std::move(on_status));
  // Detached, so nobody joins it. The lambda's own reference keeps the context alive for as long
  // as run() lasts, even after the handle has gone.
  std::thread([ctx] { ctx->run(); }).detach();
  return std::make_shared<CodexThreadActor>(std::move(core));
}

}  // namespace jiv::lanes
