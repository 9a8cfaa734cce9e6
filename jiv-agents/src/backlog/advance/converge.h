#pragma once
// Converging one chosen node: nothing else may work it, its dispatch claim is
// taken, the worker is resolved and launched, and the outcome is one result
// and one journaled event. The drain and the dependents advance call it.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/result.h"

namespace jiv::backlog::advance_pass {

/// What converging one node is given.
struct ConvergeInputs {
  nlohmann::ordered_json node;
  std::string project_root;
  std::optional<std::filesystem::path> events_path;
  bool verbose = false;
  bool cross_project = false;
  std::optional<std::string> mission, closed_node_id, model, provider, rank, source;
};

/// Puts one worker on the node, or says why not; never fails.
advance::AdvanceResult converge_one(const ConvergeInputs& in);

/// Why the node may not be converged now (a live walker, a held node), or none.
std::optional<std::string> converge_gate(const nlohmann::ordered_json& node, const std::string& project_root);

}  // namespace jiv::backlog::advance_pass
