#pragma once
// The fields the end of a session needs, read forgivingly from its manifest.

#include <functional>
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

/// One line of a manifest that carries a field: the key, and the value trimmed
/// of white space and then of any quotation marks and apostrophes at both ends.
struct ManifestLine {
  std::string_view key;
  std::string_view value;
  /// The line continues a multi-line quoted `input` value (its closing line too).
  bool in_quoted_input = false;
};

/// Calls `each` for every line of the text (front matter and body) that has a
/// colon; blank lines, "#" comments and "---" carry no field.
void for_each_manifest_line(std::string_view text, const std::function<void(const ManifestLine&)>& each);

/// Walks every line of the text (front matter and body): a text field keeps its
/// first non-empty, non-"null" value; a quoted multi-line `input` cannot set the
/// auto-merge keys. Never fails.
ManifestFields parse_manifest_fields(std::string_view text);

}  // namespace jiv::finalize
