#pragma once
// The hook a filing fires once its node is written: the offer of a thinking
// session for the new node, or the journaled reason it was skipped. The offer
// and its journal are not built into this jiv-agents yet, so the hook stays
// silent for every node.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::backlog::birth {

/// The outcome of one birth that did not stay silent.
struct ThinkSpawnResult {
  std::string kind;  ///< "offered" or "skipped"
  std::optional<std::string> event, reason, node_id, presence;
  std::optional<bool> resolved;
  std::optional<std::string> offer_line;
  bool operator==(const ThinkSpawnResult&) const = default;
};

/// Fires the birth hook of `node` in the graph at `graph_path`; nothing while
/// the hook stays silent, as it does in this build for every node.
std::optional<ThinkSpawnResult> on_node_born(const std::filesystem::path& graph_path, const json_text::Json& node,
                                             const std::optional<std::filesystem::path>& events_path = std::nullopt);

}  // namespace jiv::backlog::birth
