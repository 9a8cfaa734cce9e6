#pragma once
// What the operator did at a session's pane, as the mux journaled it. The
// witness only reads; a journal it cannot read means nobody typed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::event_store {
enum class ThenWrite : bool;
}

namespace jiv::operator_witness {

/// The key a session handle is compared by: a handle longer than 3 bytes that
/// begins "ses_" is its own key, any other is lower-cased. The hold store names
/// sessions by the same key.
std::string session_key(std::string_view handle);

/// Whether the operator is typing into a session.
struct TypingState {
  std::optional<int64_t> last_typed_ms;  ///< the newest typing time seen
  bool typing_now = false;               ///< typed within the last 15 s
  bool unsubmitted = false;              ///< typing after the last submit
};

/// The session's typing and submit rows of the last ten minutes.
TypingState typing_state(const std::filesystem::path& journal, std::string_view session, int64_t now_ms);
/// typing_state, for a caller that appends to the journal after it in the same
/// KeepOpen scope (see event_store::ThenWrite): the append then takes over the
/// read's connection instead of opening the store once more.
TypingState typing_state(const std::filesystem::path& journal, std::string_view session, int64_t now_ms,
                         event_store::ThenWrite then);

/// True when the journal holds a submit for the session within `since_ms`
/// .. `until_ms` (plus 2 s of slack after it). The session is named by its
/// key or by the canonical handle of the submit's harness session.
bool submitted_since(const std::filesystem::path& journal, std::string_view session, int64_t since_ms,
                     int64_t until_ms);

/// How long before its stamp an operator's prompt attests a row written in an agent session.
inline constexpr int64_t kAttendedWindowMs = 10 * 60 * 1000;

/// Whether a ruling row was written in an attended operator turn: a row that
/// names no agent session (`trace.actor_session`) was recorded outside every
/// agent session; one that names its session counts only when the journal holds
/// an operator submit into that session within the window before the row's
/// `ts` (a row without a readable `ts` never does).
bool attended_row(const json_text::Json& row, const std::filesystem::path& journal);

/// The same rule with the submit proof given: `submitted(session, since_ms,
/// until_ms)` answers whether the operator prompted that session in the window;
/// an empty proof attests nothing.
bool attended_row(const json_text::Json& row,
                  const std::function<bool(std::string_view, int64_t, int64_t)>& submitted);

/// What the witness vouched for over one fold: the submits of the window, how
/// many turns they bound, and how long after a submit its turn was written.
struct WitnessReceipt {
  std::uint64_t submits = 0;  ///< recorded submits at or after the window start
  std::uint64_t bound = 0;
  std::uint64_t unbound = 0;  ///< submits not bound to a turn, never below 0
  std::uint64_t unresolved = 0;
  std::uint64_t unwitnessed_sessions = 0;
  std::optional<std::uint64_t> latency_p95_ms;
  bool operator==(const WitnessReceipt&) const = default;
};

/// The receipt's members in their order, null for an absent latency.
json_text::Json witness_receipt_json(const WitnessReceipt& receipt);

/// The operator's recorded submits of one run, by harness session, which the
/// transcript fold binds user turns to: a turn the operator typed has a submit
/// just before it. Each submit vouches for one turn at most.
class SubmitIndex {
 public:
  /// The `operator_submit` rows of the journal; an unreadable journal gives an
  /// empty index, never an error.
  static SubmitIndex load(const std::filesystem::path& journal);

  /// Whether a submit of the session (named by its exact harness id) vouches
  /// for a turn at `turn_ms`, and then the latency (turn minus submit, in ms):
  /// submits more than 30 s before it are passed over for good; the next one
  /// binds when it lies at most 2 s after the turn, and is then used up.
  std::optional<int64_t> bind(std::string_view harness_session, int64_t turn_ms);

  /// The receipt of the bindings so far, counting the submits at or after
  /// `window_start_ms` (INT64_MIN: every submit); the 95th percentile is the
  /// value at position ceil(0.95 n) of the ascending delays, floored at 0.
  WitnessReceipt receipt(int64_t window_start_ms, std::uint64_t unwitnessed_sessions) const;

  /// Whether any resolved submit was recorded for the session (compared by its key).
  bool has_session(std::string_view harness_session) const;
  bool empty() const { return by_session_.empty(); }

  /// Every counted submit time of the journal, resolved or not, in journal order.
  const std::vector<int64_t>& submit_times() const { return submit_times_; }

  std::uint64_t bound() const { return bound_; }
  std::uint64_t unresolved() const { return unresolved_; }
  /// The delays (turn minus submit, in ms) of the bindings so far, in bind order.
  const std::vector<int64_t>& delays() const { return delays_; }

  /// One session's submit times, ascending, and the cursor past the used ones.
  struct Submits {
    std::vector<int64_t> times;
    std::size_t cursor = 0;
  };

 private:
  std::vector<int64_t> submit_times_;
  std::unordered_map<std::string, Submits> by_session_;  ///< by exact harness id, resolved rows only
  std::unordered_set<std::string> session_keys_;
  std::uint64_t bound_ = 0;
  std::uint64_t unresolved_ = 0;
  std::vector<int64_t> delays_;
};

}  // namespace jiv::operator_witness
