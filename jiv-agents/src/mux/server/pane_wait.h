#pragma once
// A pane's change feed for the waits on it: a channel that always holds the
// pane's latest state (its screen text and newest command block). The Core owns
// the one sender per pane and publishes after output; each wait holds its own
// receiver, sees only the newest value, and sees the feed close when the pane's
// sender is dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/wire/records.h"

namespace jiv::regex {
class Regex;
}

namespace jiv::mux_server {

/// How the newest command block of a pane ended.
struct BlockExit {
  enum class Kind { NotFinished, NoStatus, Status } kind = Kind::NotFinished;  ///< NotFinished also: no block
  int32_t status = 0;                                                          ///< Status
  bool operator==(const BlockExit&) const = default;
};

struct WaitTick {
  uint64_t block_seq = 0;
  BlockExit block_exit;
  std::shared_ptr<const std::string> screen = std::make_shared<const std::string>();
  bool exited = false;
};

namespace wait_feed {
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  WaitTick value;
  uint64_t version = 0;
  size_t receivers = 0;
  bool closed = false;
};
}  // namespace wait_feed

class WaitReceiver {
 public:
  enum class Wake { changed, closed, timeout };
  explicit WaitReceiver(std::shared_ptr<wait_feed::Shared> shared);
  ~WaitReceiver();
  WaitReceiver(const WaitReceiver&) = delete;
  WaitReceiver& operator=(const WaitReceiver&) = delete;
  /// Waits for a value this receiver has not seen, or the feed's end.
  Wake wait_until(std::chrono::steady_clock::time_point deadline);
  /// The newest value, marked seen.
  WaitTick take();

 private:
  std::shared_ptr<wait_feed::Shared> shared_;
  uint64_t seen_ = 0;
};

class WaitSender {
 public:
  WaitSender();
  /// Dropping the sender ends the feed for every receiver.
  ~WaitSender();
  WaitSender(const WaitSender&) = delete;
  WaitSender& operator=(const WaitSender&) = delete;
  std::unique_ptr<WaitReceiver> subscribe() const;
  size_t receiver_count() const;
  /// Changes the value under the feed's lock, then wakes every receiver.
  void publish(const std::function<void(WaitTick&)>& change);

 private:
  std::shared_ptr<wait_feed::Shared> shared_;
};

/// The longest wait pattern accepted; a longer one is refused before it is compiled.
inline constexpr std::size_t kWaitPatternMax = 4096;

/// A wait's pattern compiled under the engine's match limit, or the refusal
/// text ("bad --pattern: ..."). Compiled off the Core, before the request reaches it.
Result<std::shared_ptr<const regex::Regex>, std::string> compile_wait_pattern(std::string_view pattern);

/// Whether the pattern is found in the text; a match the engine gave up on counts as none.
bool wait_pattern_found(const regex::Regex& pattern, std::string_view text);

/// What one wait watches for, fixed when it starts.
struct WaitPlan {
  /// Subscribed when the wait started: only later changes wake it.
  std::unique_ptr<WaitReceiver> feed;
  std::shared_ptr<const std::string> start_text = std::make_shared<const std::string>();
  std::optional<uint64_t> quiet_ms;
  std::shared_ptr<const regex::Regex> pattern;
  uint64_t timeout_ms = 0;
  bool command_done = false;
  /// The newest finished command block when the wait started.
  std::optional<uint64_t> baseline;
};

/// Runs a wait to its end on the calling thread. Every `poll` it also asks
/// whether the requester left; then it ends with none and answers nothing.
std::optional<proto::WaitOutcome> run_wait(WaitPlan plan, const std::function<bool()>& requester_gone,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(100));

/// Runs the wait on a thread of its own, never on the Core; `answer` gets the
/// outcome unless the requester left first.
void start_wait(WaitPlan plan, std::function<bool()> requester_gone,
                std::function<void(proto::WaitOutcome)> answer);

}  // namespace jiv::mux_server
