/*
 * Works out which harness session is filing, and which node and plan that session was on, by
 * asking one source after another. The order matters: the session must be settled before the
 * manifest can be matched to it, the manifest's node comes before the environment's, and the graph
 * check runs before an explicit node replaces the result. No source is required, and fields
 * without one stay empty.
 */
#include "backlog/create/provenance.h"

#include "backlog/birth/md_field.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;

namespace {

// A session manifest is a short Markdown file.
constexpr std::size_t kManifestCap = 1u << 20;

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Turns a blank value into none; other values are returned untrimmed.
std::optional<std::string> kept(const std::optional<std::string>& v) {
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

// A manifest field, where the word null in any case is no value.
std::optional<std::string> field(std::string_view manifest, std::string_view key) {
  auto v = birth::scan_md_field(manifest, key);
  if (!v || text::unicode_lower(*v) == "null") return std::nullopt;
  return v;
}

}  // namespace

FilingProvenance session_provenance(const fs::path& cwd, const std::optional<std::string>& explicit_node,
                                    const std::optional<std::set<std::string>>& graph_ids) {
  FilingProvenance out;
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  out.session_id = kept(self.session_id);
  out.harness = kept(self.harness);
  if (!out.session_id) {
    static constexpr std::pair<const char*, const char*> kVars[] = {
        {"CODEX_THREAD_ID", "codex"},    {"CLAUDE_CODE_SESSION_ID", "claude"}, {"CODEX_SESSION_ID", "codex"},
        {"GEMINI_SESSION_ID", "gemini"}, {"OPENCODE_SESSION_ID", "opencode"},  {"CLAUDE_SESSION_ID", "claude"}};
    std::optional<std::pair<std::string, std::string>> found;
    bool ambiguous = false;
    for (const auto& [name, harness] : kVars) {
      auto v = env::var(name);
      // A blank or badly encoded variable counts as unset and cannot cause a disagreement.
      if (!v || !text::valid_utf8(*v) || blank(*v)) continue;
      std::string value(text::trim(*v, text::Blanks::Unicode));
      // Both halves must agree: one id under a codex and a claude variable is as ambiguous as two
      // different ids.
      if (!found)
        found.emplace(value, harness);
      else if (found->first != value || found->second != harness)
        ambiguous = true;
    }
    // Session and harness are set as a pair, replacing a harness that the identity gave without a
    // session.
    if (found && !ambiguous) {
      out.session_id = found->first;
      out.harness = found->second;
    }
  }
  if (out.session_id && out.harness == "claude")
    if (auto manifest = safe_read::read_regular(cwd / ".jiv" / "target-state.md", kManifestCap)) {
      auto session = birth::scan_md_field(*manifest, "claude_session_id");
      // A fallback for a missing field only. A `claude_session_id` that names another session is
      // not rescued by a matching transcript id.
      if (!session) session = birth::scan_md_field(*manifest, "claude_transcript_id");
      if (session && *session == *out.session_id) {
        out.source_node_id = field(*manifest, "graph_node_id");
        out.plan_path = field(*manifest, "plan_path");
      }
    }
  if (!out.source_node_id)
    if (auto node = env::var("JIV_NODE"); node && !blank(*node))
      out.source_node_id = std::string(text::trim(*node, text::Blanks::Unicode));
  // No id set means no check, while an empty set drops whatever node was derived.
  if (graph_ids && out.source_node_id && !graph_ids->count(*out.source_node_id)) {
    out.dropped_origin = out.source_node_id;
    out.source_node_id.reset();
  }
  // Comes after the graph check, so the explicit node is taken as given and an earlier drop is no
  // longer reported.
  if (explicit_node) {
    out.source_node_id = explicit_node;
    out.dropped_origin.reset();
  }
  // The directory is recorded only along with a session.
  if (out.session_id) out.cwd = text::utf8_lossy(cwd.string());
  return out;
}

}  // namespace jiv::backlog::create_cli
