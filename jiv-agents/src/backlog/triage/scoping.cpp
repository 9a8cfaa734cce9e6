/*
 * Decides which entries a run covers and how that scope is worded. The label and the filter each
 * take the same steps: a non-empty name wins, then the `all` flag, then the project detected from
 * the repository root. When detection finds nothing, both fall back to all entries, so a change of
 * order in one must be made in the other or the label will misstate the contents.
 */
#include "backlog/triage/scoping.h"

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"
#include "home/paths/paths.h"

namespace jiv::backlog::triage {

namespace fs = std::filesystem;

namespace {

// The pointer refers into `e`, so it is valid only while that entry lives unchanged.
const std::string* text_at(const Json& e, std::string_view key) {
  if (!e.is_object()) return nullptr;
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> named(const std::optional<std::string>& project) {
  if (project && !project->empty()) return project;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> intake_repo_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return paths::worktree_repo_root(cwd);
}

std::optional<std::string> detect_project(const Entries& entries) {
  auto root = intake_repo_root();
  if (!root) return std::nullopt;
  // The ready selection detects a directory's project by the same rule.
  return backlog_ready::detect_project(entries, text::utf8_lossy(root->string()));
}

std::string resolve_scope(const std::optional<std::string>& project, bool all, const Entries& entries) {
  if (auto p = named(project)) return "project '" + *p + "'";
  if (all) return "all projects";
  if (auto d = detect_project(entries)) return "project '" + *d + "' (auto-detected)";
  return "all projects (no project detected - run an intake to register this repo)";
}

Entries filter_by_project(const Entries& entries, const std::optional<std::string>& project, bool all) {
  std::optional<std::string> want = named(project);
  if (!want && !all) want = detect_project(entries);
  if (!want) return entries;
  Entries out;
  for (const Json& e : entries)
    if (const std::string* p = text_at(e, "project"); p && *p == *want) out.push_back(e);
  return out;
}

}  // namespace jiv::backlog::triage
