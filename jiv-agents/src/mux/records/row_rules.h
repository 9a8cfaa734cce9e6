#pragma once
// The rules by which an agent row's values are filled, for the server that
// builds the agent table and the reader of registry rows: how a row is reached,
// whether it may be resumed, its liveness, the loop-check badge text, an outside
// session's state words, the card's second line and the activity samples. Each
// takes the facts it needs; the callers look them up.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/records/records.h"

namespace jiv::proto {

/// drive with an attach id; follow for a `codex` or `claude` harness; else locate.
Reach reach_for(const std::optional<std::string>& attach_id, const std::optional<std::string>& harness);

enum class Liveness { alive, dead, unconfirmed };

/// What a row without a pane here holds for the resume rule.
struct ResumeFacts {
  bool live_elsewhere = false;  ///< one tracked live instance, or a live pane runs its session
  bool has_harness = false;
  bool harness_resumes = false;  ///< the harness declares a resume form
  bool has_session_id = false;
  bool has_attach_id = false;
  bool exited = false;
  Liveness liveness = Liveness::unconfirmed;
};

struct ResumeVerdict {
  std::optional<AgentNoPaneReason> no_pane_reason;
  bool resumable = false;
  bool operator==(const ResumeVerdict&) const = default;
};

ResumeVerdict resume_verdict(const ResumeFacts& facts);

/// What a process id is, as the caller proved it.
enum class PidState { alive, dead, unknown };

/// The registry row's facts for the liveness rule.
struct LivenessFacts {
  std::string status;
  bool has_short_id = false;
  std::optional<int64_t> pid;
  std::optional<std::string> liveness;  ///< a measured liveness word
  std::optional<uint64_t> liveness_measured_at;
  uint64_t now = 0;
};

struct LivenessReading {
  bool exited = false;
  Liveness liveness = Liveness::alive;
  bool unmeasured() const { return liveness == Liveness::unconfirmed; }
};

/// The liveness rule; `probe` proves a process id of 2 or more.
LivenessReading liveness_of(const LivenessFacts& facts, const std::function<PidState(int64_t pid)>& probe);

inline constexpr uint64_t kLoopCheckWindowS = 1800;

/// "loop 42s ago" or "loop 3m ago" for a loop check `age_s` seconds old; none past the window.
std::optional<std::string> loop_check_reason(uint64_t age_s);

enum class OutsideState { stopping, stopped, removing, failed, unknown };

struct OutsideWords {
  std::optional<std::string> reason;
  bool exited = false;
  bool operator==(const OutsideWords&) const = default;
};

/// The `reason` and `exited` of an outside session under stop or removal.
OutsideWords outside_words(OutsideState state, const std::optional<std::string>& failure);

/// The card's second line: the directory's text and last component joined by
/// " · ", led by the harness title when it differs from the row's name.
std::optional<std::string> subline(const std::optional<std::string>& dir_text, const std::optional<std::string>& dir_base,
                                   const std::optional<std::string>& harness_title, std::string_view name);

/// The activity samples the server keeps per agent across builds.
class ActivityRings {
 public:
  static constexpr std::size_t kSamples = 8;
  static constexpr uint64_t kEveryS = 5;
  static constexpr uint64_t kForgetS = 600;

  /// One build's counts for the agent `key`: samples the difference since the
  /// last counts when at least kEveryS have passed since its last sample.
  void observe(const std::string& key, uint64_t calls, uint64_t errors, uint64_t now);
  /// Drops the rings not sampled for kForgetS.
  void forget_idle(uint64_t now);
  /// The agent's samples, oldest first; none without a ring.
  std::optional<std::vector<std::pair<uint8_t, uint8_t>>> samples(const std::string& key) const;

 private:
  struct Ring {
    uint64_t calls = 0, errors = 0;
    std::optional<uint64_t> sampled_at;
    std::deque<std::pair<uint8_t, uint8_t>> samples;
  };
  std::map<std::string, Ring, std::less<>> rings_;
};

/// Names the slots of a captured tab after their occupants: "portal{n}", the
/// agent's id, else "p{n}" counted from 1; a name already given gets "#2", "#3"...
class SlotNamer {
 public:
  std::string portal(uint8_t seat);
  std::string agent(std::string_view jiv_id);
  std::string other();

 private:
  std::string unique(std::string name);
  std::vector<std::string> used_;
  uint64_t counter_ = 0;
};

}  // namespace jiv::proto
