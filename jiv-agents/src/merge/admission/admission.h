#pragma once
// The merge side of a freshly recorded decision. An operator's "do not merge
// this pull request" on `pr-hold:{owner}/{repo}#{number}` must stop a merge
// already armed to land on green, so the hold is not outrun by the merge queue.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_admission {

/// The pull request a hold subject names.
struct HoldTarget {
  std::string repository;
  std::string number;
  bool operator==(const HoldTarget&) const = default;
};

/// `pr-hold:{owner}/{repo}#{number}` read apart; none for any other subject.
std::optional<HoldTarget> hold_target(std::string_view subject);

/// What one `gh` run left: whether it exited 0, and its standard output then
/// its standard error, each decoded leniently.
struct GhRun {
  bool success = false;
  std::string output;
};

/// Runs `gh` with exactly `args`, standard input empty, bounded at `limit_secs`
/// (its process group killed past it); the text of what kept it from running or
/// from finishing.
Result<GhRun, std::string> real_gh(const std::array<std::string, 6>& args, unsigned limit_secs);

/// For an operator's hold, runs `gh pr merge N --repo R --disable-auto` and
/// returns the line that says how it went ("pr-hold: ..."), with the command to
/// run by hand when it failed; none for any other decision.
std::optional<std::string> after_record(std::string_view subject, std::string_view decision,
                                        const std::optional<std::string>& authority_source);

/// Why a pull request (its REST JSON) comes from outside the repository's own
/// people: none when its head repository is the base repository and its author
/// association is MEMBER, OWNER or COLLABORATOR; otherwise the reason (a deleted
/// fork, another head repository, another association), outside text made visible.
std::optional<std::string> outside_reason(const json_text::Json& pr);

/// The answer to "may the fleet act on this pull request?".
struct AdmissionAnswer {
  enum class Kind { refused, clear, unknown } kind = Kind::unknown;
  std::string message;  ///< refused and unknown
  bool operator==(const AdmissionAnswer&) const = default;
};

/// What admission reads of a pull request: its URL (the repository comes from
/// it), its number and whether auto-merge is armed on it.
struct PrRef {
  std::string url;
  std::uint64_t number = 0;
  bool auto_merge = false;
};

/// How long each child (`gh api`, the decisions read) may run.
inline constexpr unsigned kAdmissionSecs = 60;

/// `{owner}--{name}--{pr}.json` in `dir`; none for a slug without "/".
std::optional<std::filesystem::path> cache_path(const std::filesystem::path& dir, std::string_view slug,
                                                std::uint64_t pr);

/// The origin cache directory: `pr-origin` beside the PR-status cache; none without a state root.
std::optional<std::filesystem::path> origin_cache_dir(const std::filesystem::path& dir);

/// Whether the PR is outside work. A cached origin record is any local
/// process's to write, so it may only refuse: a PR it calls inside is read live
/// (which also refreshes the record).
AdmissionAnswer outside_pr_in(const std::optional<std::filesystem::path>& cache_dir, const PrRef& pr);
/// As `outside_pr_in` with the cache of the state root `dir` resolves to.
AdmissionAnswer outside_pr(const std::filesystem::path& dir, const PrRef& pr);

/// The id of the first decision in a decisions reply that holds the PR ("unreadable
/// id" when it has none); none when nothing holds it; an error for a malformed reply.
Result<std::optional<std::string>, std::string> held(std::string_view decisions_stdout);

/// The id of the first hold ruling in a `--state all` reply that a release
/// superseded without the operator's authority: the releasing ruling is not
/// among the subject's laws, or was written in an agent session without the
/// operator's prompt before it (`journal` holds the prompts). None when every
/// superseded hold was lifted by the operator; an error for a malformed reply.
Result<std::optional<std::string>, std::string> held_past_release(std::string_view all_stdout,
                                                                  const std::filesystem::path& journal);

/// Whether the operator holds the PR: a live law "do not merge this pull
/// request" on `pr-hold:{slug}#{n}`, read through `jiv backlog decisions` in
/// `dir`, or one `held_past_release` finds among all its rulings. A hold
/// disarms an armed auto-merge first.
AdmissionAnswer pr_hold(const std::filesystem::path& dir, const PrRef& pr);

}  // namespace jiv::pr_admission
