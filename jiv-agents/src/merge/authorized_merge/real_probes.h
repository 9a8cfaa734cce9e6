#pragma once
// The outside reads and acts of a merge decision as production runs them, as
// far as they stand on their own: the `jiv` and `gh` runs (each bounded, a
// time-out the step's own unreadable answer), the review hold, the live lanes,
// the checks reading of a status reply and the merge slot. Every operation
// starts from the working directory it is given and keeps nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/pr_facts.h"

namespace jiv::authorized_merge {

/// A `gh` run that started: exit 0, and stdout followed by stderr (invalid UTF-8 replaced).
struct GhRun {
  bool success = false;
  std::string text;
};

/// A `jiv` run that started.
struct ShellRun {
  std::string stdout_bytes, stderr_bytes;
  std::optional<int> code;  ///< none when a signal ended it
};

/// How long the outside runs of a decision may take.
inline constexpr std::uint64_t kGhSecs = 120;
inline constexpr std::uint64_t kJivSecs = 120;
inline constexpr std::uint64_t kReviewHoldSecs = 60;

/// The production operations (a record without fields).
struct RealProbes {
  /// `jiv ARGS` in `cwd` with empty stdin, for at most `limit_secs`; the error text when it cannot start or times out.
  Result<ShellRun, std::string> jiv(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                    std::uint64_t limit_secs = kJivSecs) const;
  /// `jiv ARGS` (120 s).
  Result<ShellRun, std::string> jiv_shell(const std::filesystem::path& cwd, const std::vector<std::string>& args) const;
  /// `gh ARGS` (120 s); the error text when it cannot start or times out.
  Result<GhRun, std::string> run_gh(const std::filesystem::path& cwd, const std::vector<std::string>& args) const;
  /// `jiv do pr review-hold check N` (60 s): exit 0 pass, 3 block, else unknown.
  GateVerdict review_hold(const std::filesystem::path& cwd, std::uint64_t pr) const;
  /// The "lane-slot:" claims of the repository's claims directory; 0 on any failure.
  std::uint64_t live_lanes(const std::filesystem::path& cwd) const;
  /// Pass when the PR binds a backlog node of the repository's project (or the
  /// repository has none); a block naming how to bind an unbound PR; unknown
  /// when the graph, the body or the URL cannot tell.
  GateVerdict node_binding(const std::filesystem::path& cwd, const PrFacts& facts) const;
  /// While main is red: none when the PR is the repair lane (a bound node
  /// tagged "main-repair"), else the text naming the declared lane or asking
  /// for one.
  std::optional<std::string> main_repair_hold(const std::filesystem::path& cwd, const PrFacts& facts) const;
  /// Whether the PR's CI ran on the current base: pass when it is not behind
  /// its base; unknown when the compare cannot be read; else the stale-base
  /// verdict over the files both sides changed, as `overlap` reads them (none
  /// when either side is unreadable; without a reader the overlap is unreadable).
  GateVerdict ci_base(const std::filesystem::path& cwd, const PrFacts& facts,
                      const std::function<std::optional<std::vector<std::string>>()>& overlap = {}) const;
  /// Takes the base's merge slot for PR `pr`.
  Result<void, std::string> take_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) const;
  /// Releases the base's merge slot where PR `pr` holds it.
  void release_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) const;
};

/// The checks reading of a status door reply's stdout; the fallback reading
/// (verdict "unknown", nothing else) when it is not JSON.
ChecksRead checks_read_from_reply(std::string_view reply);

}  // namespace jiv::authorized_merge
