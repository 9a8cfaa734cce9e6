#pragma once
// `jiv-agents backlog-orphan-plans`: the plan documents of a plans directory
// whose front matter claims a node that has no plan, the verdict on each, and
// with --apply the adoptions written into the live store and read back.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::orphan_plans {

/// The parsed options of one pass.
struct Config {
  std::string plans_dir;  ///< empty: not given
  std::filesystem::path graph;
  /// The claim store the planner check reads; none is its default location.
  std::optional<std::filesystem::path> claims_root;
  bool graph_given = false;
  bool apply = false;
  bool json = false;
};

/// The judgement of one plan, in the report's order of kinds.
enum class Verdict {
  bound,
  missing,
  terminal,
  ambiguous,
  unfinalized,
  history,
  owned_by,
  planning,
  settling,
  id_reuse,
  adoptable,
  bound_now,
  bind_failed,
};

/// The word the report prints for a verdict.
const char* verdict_word(Verdict v);

/// One plan's verdict: the claimed id, the plan path as listed, and for
/// `owned_by` the id of the node that owns the file.
struct VerdictEntry {
  std::string node_id;
  std::filesystem::path plan_path;
  Verdict verdict = Verdict::missing;
  std::string owner;
  /// The detail text the report shows.
  std::string detail() const;
};

/// A plan a node can adopt, with the rung it brings.
struct AdoptionEntry {
  std::string node_id;
  std::filesystem::path plan_path;
  std::string rung;
};

/// A plan path and its parsed front matter.
using Plan = std::pair<std::filesystem::path, json_text::Json>;
/// The plans by the id they claim, in id order.
using ClaimGroups = std::map<std::string, std::vector<Plan>>;
/// A canonical plan path to the node whose `plan_path` names it.
using PathOwners = std::map<std::filesystem::path, std::string>;

/// Judges every group against the rows, appending one verdict per plan (a
/// group whose node has a plan gives none) and the adoptable plans.
void classify_claims(const ClaimGroups& groups, const std::vector<json_text::Json>& rows, const PathOwners& owners,
                     std::chrono::system_clock::time_point started,
                     const std::optional<std::filesystem::path>& claims_root, std::vector<VerdictEntry>& verdicts,
                     std::vector<AdoptionEntry>& adoptions);

/// The pass over a parsed configuration; returns the exit code.
int run(const Config& config, std::ostream& out, std::ostream& err);

/// The verb: the words after `backlog-orphan-plans`; returns the exit code.
int run_orphan_plans(const std::vector<std::string>& args);

}  // namespace jiv::backlog::orphan_plans
