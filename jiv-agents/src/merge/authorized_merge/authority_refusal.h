#pragma once
// Whether the run asking for a merge has the authority to merge at all, and
// the retest of a PR on its moved base. A request can only lower authority:
// the manifest bound to the PR's branch decides over the request's own
// approval, and an approval counts only where a durable grant or an operator's
// head grant attests it.

#include <filesystem>
#include <optional>
#include <string>

#include "merge/authorized_merge/authorized_merge.h"

namespace jiv::authorized_merge {

/// A refusal word ("manifest_unreadable", "per_run_no_merge",
/// "auto_merge_disabled", "posture_floor") and its message.
struct Refusal {
  std::string word, message;
  bool operator==(const Refusal&) const = default;
};

/// The first refusal of the run's authority over PR `facts`, or none.
std::optional<Refusal> authority_refusal(const Probes& probes, const std::filesystem::path& cwd,
                                         const Request& request, const PrFacts& facts);

/// Asks GitHub to merge the base into the PR's branch (refused when the head
/// moved) and tells the caller what comes next, a failure with its remedy.
std::string retest_on_current_base(const Probes& probes, const std::filesystem::path& cwd, const PrFacts& facts);

/// The repository root of `cwd`, or `cwd` itself outside a repository.
std::filesystem::path root_of(const std::filesystem::path& cwd);

/// Whether the durable grant verdict of PR `pr` in `cwd` is "granted".
bool durable_grant_granted(const std::filesystem::path& cwd, std::uint64_t pr);

}  // namespace jiv::authorized_merge
