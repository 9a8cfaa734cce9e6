#pragma once
// Merge freezes: an operator's machine-wide stop on merges through the
// authorized-merge door, with an allow-list of PRs that may still merge. The
// record is one small JSON file in the agents home; a record this build cannot
// use stops every merge (the door fails closed). Any process may set a freeze;
// one sent from an agent session is lifted only in an attended operator turn.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_text/json_text.h"

namespace jiv::merge_freeze {

/// The record's place, directly in the agents home.
inline constexpr std::string_view kFreezeFile = "merge-freeze.json";

/// No freeze applies: no record, or the PR is on its allow-list.
struct Open {};
/// A freeze holds.
struct Frozen {
  std::string subject, set_by;
};
/// A record exists but cannot be used.
struct Unreadable {
  std::string message;
};
using Verdict = std::variant<Open, Frozen, Unreadable>;

/// The verdict of the record in `dir` for `pr`.
Verdict verdict_for_in(const std::filesystem::path& dir, std::optional<std::uint64_t> pr);

/// Who sends a freeze-clear: a process that is no agent (the operator's own
/// shell), or an agent session, whose clear counts only when the journal holds
/// the operator's prompt into that session within the attended window.
struct ClearCaller {
  bool agent = false;
  std::optional<std::string> session;  ///< the agent's harness session, when it resolves
  std::filesystem::path journal;       ///< the agents journal the proof is read from
};

/// The calling process as the environment, its ancestry and the registry show it.
ClearCaller ambient_caller();

/// One freeze operation ("set", "clear" or "check", optionally prefixed
/// "freeze-") on the door's request; the compact receipt. `caller` is asked
/// only by a clear; none means `ambient_caller()`.
std::string run_in(const std::filesystem::path& dir, std::string_view op, const json_text::Json& request,
                   const ClearCaller* caller = nullptr);

/// A merge the freeze stops: the door's exit status (82 a freeze holds, 83 the
/// record is unreadable) and its standard-error text.
struct Refusal {
  int status = 83;
  std::string text;
};

/// The refusal of a merge of `pr` by the record in `home`, if any.
std::optional<Refusal> refusal_in(const std::filesystem::path& home, std::optional<std::uint64_t> pr);

/// As `refusal_in`, in the agents home of the environment.
std::optional<Refusal> refusal(std::optional<std::uint64_t> pr);

/// {"outcome", "exit_code", "detail"} as an ordered object.
json_text::Json receipt(std::string_view outcome, int exit_code, std::string_view detail);

}  // namespace jiv::merge_freeze
