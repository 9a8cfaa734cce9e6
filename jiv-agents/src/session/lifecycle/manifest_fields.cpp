/*
 * Reads a manifest as `key: value` lines without a full YAML parser. The line walker tracks
 * whether it is inside an `input` text that spans several lines and passes that on with each pair;
 * the field parser uses it to keep such text from setting the auto-merge fields.
 */
#include "session/lifecycle/manifest_fields.h"

#include "base/text/text.h"

namespace jiv::finalize {

namespace {

// A lone quote closes, but one right after a backslash does not.
bool closes_quote(std::string_view v) {
  return !v.empty() && v.back() == '"' && (v.size() < 2 || v[v.size() - 2] != '\\');
}

}  // namespace

void for_each_manifest_line(std::string_view text, const std::function<void(const ManifestLine&)>& each) {
  bool quoted = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // Taken before the state changes, so the closing line itself still counts as quoted.
    const bool was_quoted = quoted;
    // Comes before the skips below, because a closing line may start with "#" or lack a colon.
    if (quoted && !line.empty() && closes_quote(line)) quoted = false;
    if (line.empty() || line.front() == '#') continue;
    if (line == "---") continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, colon));
    std::string_view raw = text::trim(line.substr(colon + 1));
    if (key == "input" && !was_quoted && !raw.empty() && raw.front() == '"')
      if (!(raw.size() >= 2 && closes_quote(raw))) quoted = true;
    std::string_view v = raw;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // The key and value are views into the caller's text and must be copied to outlive it.
    each(ManifestLine{key, v, was_quoted});
  }
}

ManifestFields parse_manifest_fields(std::string_view text) {
  ManifestFields m;
  for_each_manifest_line(text, [&m](const ManifestLine& line) {
    const std::string_view key = line.key, v = line.value;
    const bool was_quoted = line.in_quoted_input;
    // The first usable value wins; an empty or "null" one leaves the field open for a later line.
    auto take = [&](std::optional<std::string>& field) {
      if (!field && !v.empty() && v != "null") field = std::string(v);
    };
    if (key == "session_id") take(m.session_id);
    else if (key == "jiv_id") take(m.jiv_id);
    else if (key == "claude_session_id" || key == "claude_transcript_id") take(m.claude_session_id);
    else if (key == "plan_path") take(m.plan_path);
    else if (key == "input") take(m.input);
    else if (key == "graph_node_id") take(m.graph_node_id);
    else if (key == "harness_session_id") take(m.harness_session_id);
    else if (key == "initial_head") take(m.initial_head);
    else if (key == "created_at") take(m.created_at);
    else if (key == "auto_merge_source") {
      if (!was_quoted) take(m.auto_merge_source);
    } else if (key == "target_claim_key") take(m.target_claim_key);
    else if (key == "target_claim_holder") take(m.target_claim_holder);
    else if (key == "cross_project") m.cross_project = v == "true";
    else if (key == "auto_merge_approved") {
      // The first unquoted line decides, even with a value other than "true", so a later "true"
      // cannot turn it on.
      if (!m.auto_merge_approved && !was_quoted) m.auto_merge_approved = v == "true";
    }
  });
  // Applied after the walk, so `jiv_id` wins wherever it stands.
  if (m.jiv_id) m.session_id = m.jiv_id;
  return m;
}

}  // namespace jiv::finalize
