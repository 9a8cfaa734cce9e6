#pragma once
// The fields the end of a session needs, read forgivingly from its manifest.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::finalize {

struct ManifestFields {
  std::optional<std::string> session_id, jiv_id, claude_session_id, plan_path, input, graph_node_id,
      harness_session_id, initial_head, created_at, auto_merge_source, target_claim_key, target_claim_holder;
  bool cross_project = false;
  std::optional<bool> auto_merge_approved;
};

/// Walks every line of the text (front matter and body): a text field keeps its
/// first non-empty, non-"null" value; a quoted multi-line `input` cannot set the
/// auto-merge keys. Never fails.
ManifestFields parse_manifest_fields(std::string_view text);

}  // namespace jiv::finalize
