#pragma once
// The merge side of a freshly recorded decision. An operator's "do not merge
// this pull request" on `pr-hold:{owner}/{repo}#{number}` must stop a merge
// already armed to land on green, so the hold is not outrun by the merge queue.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::pr_admission {

/// The pull request a hold subject names.
struct HoldTarget {
  std::string repository;
  std::string number;
  bool operator==(const HoldTarget&) const = default;
};

/// `pr-hold:{owner}/{repo}#{number}` read apart; none for any other subject.
std::optional<HoldTarget> hold_target(std::string_view subject);

/// For an operator's hold, runs `gh pr merge N --repo R --disable-auto` and
/// returns the line that says how it went; none for any other decision.
std::optional<std::string> after_record(std::string_view subject, std::string_view decision,
                                        const std::optional<std::string>& authority_source);

/// Why a pull request (its REST JSON) comes from outside the repository's own
/// people: none when its head repository is the base repository and its author
/// association is MEMBER, OWNER or COLLABORATOR; otherwise the reason (a deleted
/// fork, another head repository, another association), outside text made visible.
std::optional<std::string> outside_reason(const json_text::Json& pr);

}  // namespace jiv::pr_admission
