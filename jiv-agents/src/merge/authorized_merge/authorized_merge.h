#pragma once
// The authorized merge of one pull request: its gates decide, then it merges,
// arms GitHub's auto-merge or only reports the merge authorized.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/probes.h"

namespace jiv::authorized_merge {

/// What the decision is asked to do once every gate passes.
enum class Effect { merge, arm, preview };

/// A request key that may be absent, present without a usable value, or
/// present with one: the decision tells "not said" from "said, unreadably".
template <class T>
struct Given {
  bool present = false;
  std::optional<T> value;
  bool operator==(const Given&) const = default;
};

/// One decision's request. Unset facts are read by the decision itself.
struct Request {
  std::filesystem::path cwd;
  std::optional<bool> approved;
  std::optional<std::string> auto_merge_source;
  bool accept_flake = false;  ///< a rerun-recovered green is taken as green
  Effect effect = Effect::preview;
  std::optional<std::uint64_t> pr;
  bool require_checks = false;
  std::optional<std::string> covered_head;  ///< trimmed, never blank
  bool decide_only = false;
  std::optional<std::string> authority;
  std::optional<std::string> verdict;
  std::optional<json_text::Json> counts;  ///< kept as given, a null too
  std::optional<bool> rerun_recovered;
  Given<std::int64_t> optional_reviews_unresolved;
  std::optional<std::vector<std::string>> github_blockers;
  Given<std::string> dispatch_hold_reason;
  Given<std::string> review_hold_reason;
  std::optional<json_text::Json> facts;  ///< a pull payload, kept whole
};

/// Decides `request` and acts with `effect` when its gates allow, the first
/// gate that blocks deciding; every refusal or unreadable fact comes back as an
/// outcome. `observed_head`, when given, takes the head read as soon as the
/// facts are read.
Outcome run_observed(const Probes& probes, Effect effect, const Request& request,
                     std::optional<std::string>* observed_head = nullptr);

}  // namespace jiv::authorized_merge
