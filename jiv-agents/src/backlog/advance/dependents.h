#pragma once
// After a node closes, the nodes it blocked may be ready: the dependents
// advance finds the closed node's direct dependents, asks for their projection,
// and converges each in graph order, unless auto-continue is off or a walker
// holds the repository.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/result.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_pass {

/// Advances the dependents of the closed node; one result per dependent, or one skip.
std::vector<advance::AdvanceResult> advance_dependents(const std::string& closed_id,
                                                       const std::optional<std::string>& closed_project,
                                                       const std::optional<std::filesystem::path>& repo_root,
                                                       const std::optional<std::filesystem::path>& events_path,
                                                       bool verbose, const std::optional<std::string>& model,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& source);

/// The dependent records of `node_id` in graph order, or the store's error text.
Result<std::vector<nlohmann::ordered_json>, std::string> direct_dependents(const std::string& node_id,
                                                                          const std::optional<std::string>& project);

/// Runs the program's own `plan-project` over the ids; a failure only warns.
void project_unblocked(const std::vector<std::string>& ids);

/// Converges one dependent record where its project lives, or skips it.
advance::AdvanceResult dispatch_one_dependent(const nlohmann::ordered_json& record, const std::string& closed_id,
                                              const std::optional<std::filesystem::path>& events_path, bool verbose,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& provider,
                                              const std::optional<std::string>& rank,
                                              const std::optional<std::string>& source);

}  // namespace jiv::backlog::advance_pass
