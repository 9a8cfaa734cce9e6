#pragma once
// The child runs the needs overlay and the question page talk through: one
// `jiv-agents needs` door per question action, and the three listings (the
// operator questions, the needs fold of the last day, the operator's own
// items). Each run is bounded and its child killed past the bound; every
// failure comes back as a value, never raised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/questions/records.h"

namespace jiv::needs_overlay {

/// How long each child may run before it is killed.
inline constexpr std::chrono::milliseconds kDoorBound{45'000};
inline constexpr std::chrono::milliseconds kListingBound{30'000};
inline constexpr std::chrono::milliseconds kFoldBound{800};
inline constexpr std::chrono::milliseconds kMineBound{800};

/// A door's end: success with the trimmed output, or failure with it and a message.
struct DoorResult {
  bool ok = false;
  std::string out;
  std::string message;  ///< failure only
  bool operator==(const DoorResult&) const = default;
};

/// A questions read: the fold, or one line saying why there is none.
using QuestionsResult = std::variant<QuestionsFold, std::string>;

/// The three reads of one needs fold, joined.
struct FoldOutcome {
  std::optional<std::vector<FoldItem>> fold;
  std::optional<std::vector<MineItem>> mine;
  QuestionsResult questions;
};

/// Where the programs are: `jiv-agents` (JIV_AGENTS_BIN, else the one beside
/// this program) and the `jiv` the mux runs again.
struct Programs {
  std::string agents, jiv;
  static Programs found();
};

/// `jiv-agents` with `args` in order, stdin empty, for at most `bound`.
DoorResult run_door(const std::string& agents, const std::vector<std::string>& args,
                    std::chrono::milliseconds bound = kDoorBound);

/// The kept questions of an items listing; none when it is not one.
std::optional<QuestionsFold> parse_questions(std::string_view text);
/// The first unreadable source of a failed listing, as one line; none without one.
std::optional<std::string> questions_reason(std::string_view text);

/// `jiv-agents needs --items --json`: the fold, or the error line.
QuestionsResult questions_now(const std::string& agents, std::chrono::milliseconds bound = kListingBound);
/// `jiv-agents needs --since-epoch <since> --json`: the needs, or none on any failure.
std::optional<std::vector<FoldItem>> fold_now(const std::string& agents, const std::string& since,
                                              std::chrono::milliseconds bound = kFoldBound);
/// `jiv inbox outstanding mine --json`: the operator's items, or none on any failure.
std::optional<std::vector<MineItem>> mine_now(const std::string& jiv, std::chrono::milliseconds bound = kMineBound);

/// The since text of a fold at `now_secs`: a day earlier, 0 before that.
std::string since_text(std::uint64_t now_secs);

/// The three reads run together; returns once all three have ended, one's
/// failure never cutting another short.
FoldOutcome fold_both(const Programs& programs, const std::string& since);

/// The platform's words for a raw wait status: "exit status: N" or "signal: N (SIGNAME)".
std::string status_words(int status);

}  // namespace jiv::needs_overlay
