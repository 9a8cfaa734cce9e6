#pragma once
// The actor that owns one Codex app-server thread connection for the life of a
// headless Codex agent: every turn start, steer and interrupt goes through its
// command queue and is handled one at a time on the actor's own thread, which
// also routes every frame the app-server sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_review.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;

struct LaneThread;

/// What a completed turn leaves behind.
struct TurnReceipt {
  std::string turn_id;
  std::string status;                 ///< the server's word; "failed" whenever the completion carried an error
  std::string text;                   ///< the turn's output text
  std::shared_ptr<const Json> error;  ///< the completion's error object, when it had one
  bool failed() const { return status == "failed" || error != nullptr; }
};

/// The status callback's argument.
enum class ThreadTurnPhase { Working, Finished };

using OnDone = std::function<void(const TurnReceipt&)>;
using OnStatus = std::function<void(ThreadTurnPhase)>;

/// Where a submitted turn's id (or the start's error) is answered.
using AcceptSlot = std::promise<Result<std::string, std::string>>;
/// Where a submitted message's turn receipt (or an error text) is answered.
using DoneSlot = std::promise<Result<TurnReceipt, std::string>>;
using DoneReply = std::future<Result<TurnReceipt, std::string>>;

/// The text callers of an ended actor get.
inline constexpr const char* kActorGone = "codex thread actor is gone";

/// What waiting on a `DoneReply` gave.
struct TurnWait {
  enum class Kind { Receipt, Error, Closed, TimedOut };
  Kind kind = Kind::TimedOut;
  TurnReceipt receipt;  ///< Receipt
  std::string error;    ///< Error: the actor's text
};
/// Waits at most `limit` for the reply (a limit too large to add to now waits without end).
TurnWait wait_turn(DoneReply& reply, std::chrono::milliseconds limit);

/// What an interrupt found.
struct InterruptOutcome {
  enum class Kind { NoTurn, Ended, StillRunning };
  Kind kind = Kind::NoTurn;
  std::optional<TurnReceipt> receipt;  ///< Ended
};

struct ActorCore;

/// The shared handle of one actor. Callers hold it through a shared pointer;
/// when the last one goes, the command queue closes and the actor ends.
class CodexThreadActor {
 public:
  explicit CodexThreadActor(std::shared_ptr<ActorCore> core);
  ~CodexThreadActor();
  CodexThreadActor(const CodexThreadActor&) = delete;
  CodexThreadActor& operator=(const CodexThreadActor&) = delete;

  /// Queues a message: it starts a turn, or steers the turn in flight. The reply
  /// later yields the turn's receipt or an error; `kActorGone` when the actor has ended.
  Result<DoneReply, std::string> submit_with_accept(std::string text, std::optional<AcceptSlot> accept);
  /// The same without an accept slot.
  Result<DoneReply, std::string> submit(std::string text);
  /// Interrupts the turn in flight and waits for the outcome (no limit of its own).
  Result<InterruptOutcome, std::string> interrupt();
  /// Starts a review on the thread, inline or detached, and waits for its reply
  /// (the review's turn is not the turn in flight).
  Result<codex_inject::ReviewResult, std::string> review(codex_inject::ReviewTarget target, bool detached);
  /// Ends the actor: its waiters are answered and its connection released first.
  Result<void, std::string> shutdown();
  /// The turn in flight as the actor last published it.
  std::optional<std::string> current_turn_id() const;
  /// The Codex thread id of the connection.
  const std::string& thread_id() const;
  /// The app-server daemon's pid recorded when the connection was opened.
  std::optional<uint32_t> daemon_pid() const;
  /// False once the actor's thread has finished.
  bool alive() const;

 private:
  std::shared_ptr<ActorCore> core_;
};

/// The wait before the retry of the `failures`-th consecutive failed turn: 5 s doubling to at most 300 s.
std::chrono::seconds retry_delay(uint32_t failures);

/// Turns a bound connection into an actor; the connection must still own its reading side.
std::shared_ptr<CodexThreadActor> into_actor(LaneThread thread, OnDone on_done, OnStatus on_status);

}  // namespace jiv::lanes
