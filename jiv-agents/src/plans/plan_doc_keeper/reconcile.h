#pragma once
// The plan status sweep: every plan of one directory brought in step with the
// backlog, by the drift table, by the linked node for an unknown word, and by
// projecting the node's status onto a known one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_text/json_text.h"
#include "graph/keeper_serve/store_state.h"
#include "plans/plan_doc/codec.h"

namespace jiv::plan_doc::reconcile {

struct SweepResult {
  std::vector<std::tuple<std::string, std::string, std::string>> changes;  ///< path, from, to
  std::vector<std::string> warnings;
  std::uint32_t normalized = 0;
  std::uint32_t superseded = 0;
  std::uint32_t skipped = 0;
  std::uint32_t stood_down = 0;

  std::string summary() const;
};

using NodeStatuses = std::map<std::string, std::string>;

/// The `reconcile_status` operation of the plan-document request.
graph_keeper::Out<json_text::Json> handle_reconcile_status_op(graph_keeper::StoreState& st,
                                                              const json_text::Json& params);

/// Visits every `.md` file of `plans_dir` under its plan lock; writes only with `apply`.
SweepResult sweep(const std::filesystem::path& plans_dir, bool apply, const NodeStatuses& statuses);

/// The node id a plan's front matter links to, by `node`, `claims` or `graph_node_id`.
std::optional<std::string> plan_link_id(const codec::Fields& fields);

/// The target of a status word that is not a known one: the drift table's word,
/// else done or superseded by the linked node.
std::optional<std::string> target_status(const codec::Value* status, bool linked_done);

/// The text with its front-matter status line set to `status`; nothing without front matter.
std::optional<std::string> rewrite_status(std::string_view text, std::string_view status);

/// The text with a `done_at` line added when its front matter has none.
std::string ensure_done_at(std::string_view text, std::string_view stamp);

/// A status token as compared: trimmed, outer quotes dropped, lowercased.
std::string normalize_token(std::string_view raw);

}  // namespace jiv::plan_doc::reconcile
