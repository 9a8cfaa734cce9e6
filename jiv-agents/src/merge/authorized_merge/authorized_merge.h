#pragma once
// The authorized merge of one pull request: its gates decide, then it merges,
// arms GitHub's auto-merge or only reports the merge authorized. The decision
// is not built into this jiv-agents yet, so every request answers unknown and
// fails closed: nothing is merged or armed before merge authority exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/real_probes.h"

namespace jiv::authorized_merge {

/// What the decision is asked to do once every gate passes.
enum class Effect { merge, arm, preview };

/// One decision's request. Unset facts are read by the decision itself.
struct Request {
  std::filesystem::path cwd;
  bool approved = false;
  std::optional<std::string> auto_merge_source;
  bool accept_flake = false;  ///< a rerun-recovered green is taken as green
};


/// Decides `request` and acts with `effect` when its gates allow; every refusal
/// or unreadable fact comes back as an outcome.
Outcome run_observed(const RealProbes& probes, Effect effect, const Request& request);

}  // namespace jiv::authorized_merge
