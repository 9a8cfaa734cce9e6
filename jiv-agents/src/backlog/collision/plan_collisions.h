#pragma once
// Plan file collisions: the files-to-modify tables of node plans, the overlaps
// between a candidate's plan and the open nodes' plans with their grade and
// advice, and the acknowledged overlaps whose partner has landed.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::backlog::collision {

/// The grading bounds every caller passes.
struct CollisionThresholds {
  double high_shared = 3, high_ratio = 0.5, low_shared = 2, low_ratio = 0.25;
};

enum class CollisionSeverity { high, medium, low };
enum class CollisionAction { coordinate, absorb, supersede };

/// One overlap between the candidate's plan and another node's plan.
struct Collision {
  std::string node_id, title, plan_path;
  std::vector<std::string> shared_files, only_in_candidate, only_in_other;
  std::string message, created_at;
  CollisionSeverity severity = CollisionSeverity::low;
  CollisionAction recommended_action = CollisionAction::coordinate;
};

/// An acknowledged overlap whose partner has since landed.
struct AcknowledgedReconciliation {
  std::string node_id, title, partner_id, partner_title, partner_state;
  bool operator==(const AcknowledgedReconciliation&) const = default;
};

/// The repository root of the working directory, else the directory itself, else ".".
std::filesystem::path find_repo_root();
/// A plan path: "~" from HOME, absolute as given, else under `root`; empty for empty text.
std::filesystem::path resolve_plan_path(std::string_view plan_path, const std::filesystem::path& root);
/// The files-to-modify entries of a plan file, or of the `.md` files of a plan directory.
std::set<std::string> parse_files_to_modify(const std::filesystem::path& plan);
/// The files-to-modify entries of one plan file.
std::set<std::string> scan_one(const std::filesystem::path& file);
/// The overlaps of the candidate's (resolved) plan with the open nodes' plans, gravest first.
std::vector<Collision> find_collisions(const std::filesystem::path& candidate_plan, const std::vector<nlohmann::ordered_json>& nodes,
                                       const std::string& candidate_id, const CollisionThresholds& thresholds);
/// The acknowledged collisions whose partner is done or merged.
std::vector<AcknowledgedReconciliation> find_acknowledged_collisions(const std::vector<nlohmann::ordered_json>& nodes);

}  // namespace jiv::backlog::collision
