// The triage context document and the two verbs built on the same reading of
// a scope: `context` prints the document, `propose` the empty proposal.

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage/inbox.h"
#include "backlog/triage/scoping.h"
#include "backlog/triage_cli/internal/common.h"
#include "backlog/triage_cli/triage_cli.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/config_json.h"

namespace jiv::backlog::triage_cli {

namespace fs = std::filesystem;


using namespace detail;

namespace {

void err_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Copies three known keys from each table and leaves out those it lacks. Items that are not tables
// are skipped, but a table with none of the keys still yields an empty record and so counts as
// found.
std::vector<Json> goal_records(const std::optional<agents_config::ConfigValue>& value) {
  std::vector<Json> out;
  if (!value || !value->as_array()) return out;
  for (const auto& item : *value->as_array()) {
    const auto* table = item.as_table();
    if (!table) continue;
    Json r = Json::object();
    for (const char* key : {"id", "goal", "status"})
      if (auto it = table->find(key); it != table->end()) r[key] = agents_config::to_json(it->second);
    out.push_back(std::move(r));
  }
  return out;
}


}  // namespace

// The goals under `project` win as a whole; the two lists are not merged. If the working directory
// cannot be read, the lookup gets an empty path instead of an exception.
std::vector<Json> load_goals() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  // A list with no table in it counts as nothing found, so the next source is tried.
  if (auto project = goal_records(agents_config::config_lookup(cwd, {"project", "goals"})); !project.empty())
    return project;
  return goal_records(agents_config::config_lookup(cwd, {"goals"}));
}

// Reads the backlog once, so candidates, ideas and scope all rest on the same entries. Only the
// reading of the entries can fail here; its error is passed on for the caller to print.
Result<Json, std::string> build_context(bool deep, bool all, const std::optional<std::string>& project,
                                        const std::optional<std::string>& roadmap_id) {
  auto entries = triage::triage_entries();
  if (!entries) return Err(entries.error());
  const triage::Entries scoped = triage::filter_by_project(*entries, project, all);
  std::vector<Json> candidates = triage::collect_candidates(scoped, roadmap_id, deep, false);
  // The last argument selects ideas instead of candidates; scope, roadmap and depth stay the same
  // for both lists.
  std::vector<Json> ideas = triage::collect_candidates(scoped, roadmap_id, deep, true);
  std::vector<Json> inbox = triage::collect_inbox_items();
  Json doc = Json::object();
  // The sizes must be taken before the lists are moved into the document, as a moved-from vector
  // no longer tells its count.
  const auto count = candidates.size(), idea_count = ideas.size(), inbox_count = inbox.size();
  doc["candidates"] = std::move(candidates);
  doc["ideas"] = std::move(ideas);
  doc["inbox_items"] = std::move(inbox);
  doc["goals"] = load_goals();
  doc["mode"] = deep ? "deep" : "shallow";
  doc["count"] = count;
  doc["idea_count"] = idea_count;
  doc["inbox_count"] = inbox_count;
  // The label is judged over the whole backlog, not the narrowed list.
  doc["scope"] = triage::resolve_scope(project, all, *entries);
  return doc;
}

// Exits with 2 if the backlog cannot be read. A document without candidates is still printed and
// gives 0.
int run_context(const Args& words) {
  const TriageFlags f = parse_flags(words);
  auto doc = build_context(f.deep, f.all, f.project, f.roadmap_id);
  if (!doc) {
    err_text("jiv triage: " + doc.error() + "\n");
    return 2;
  }
  echo_json(*doc);
  return 0;
}

// Makes no model call, with or without `--dry-run`: the option only adds a readable listing. An
// empty scope is no failure either, so the skeleton is printed and the result is 0.
int run_propose(const Args& words) {
  const TriageFlags f = parse_flags(words);
  bool dry_run = false;
  for (const auto& w : words) dry_run = dry_run || w == "-N" || w == "--dry-run";
  auto entries = triage::triage_entries();
  if (!entries) {
    err_text("jiv triage: " + entries.error() + "\n");
    return 2;
  }
  const std::string scope = triage::resolve_scope(f.project, f.all, *entries);
  const triage::Entries scoped = triage::filter_by_project(*entries, f.project, f.all);
  std::vector<Json> candidates = triage::collect_candidates(scoped, f.roadmap_id, f.deep, false);
  std::vector<Json> ideas = triage::collect_candidates(scoped, f.roadmap_id, f.deep, true);
  Json skeleton = Json::object();
  // These are the four lists that `apply` reads, so the printed skeleton can be filled in and
  // passed to it.
  for (const char* list : {"dependencies", "priority_changes", "duplicates", "defer"}) skeleton[list] = Json::array();
  // Copied, not moved, because the check and the listing below still need the candidates.
  skeleton["candidates"] = candidates;
  skeleton["ideas"] = std::move(ideas);
  skeleton["scope"] = scope;
  // The notice and the listing go to stderr, which leaves stdout holding the JSON alone.
  if (candidates.empty()) {
    err_text(fmt::format("no pending nodes to triage (scope: {})\n", scope));
  } else if (dry_run) {
    std::string listing = fmt::format(
        "Proposed triage for {} pending nodes\nScope: {}\n(dry-run: no LLM call, showing candidates only)\n\n",
        candidates.size(), scope);
    for (const Json& c : candidates)
      listing += fmt::format("  {} [{}] {}\n", text_or_empty(c, "id"), text_or_empty(c, "priority"),
                             text_or_empty(c, "title"));
    err_text(listing);
  }
  echo_json(skeleton);
  return 0;
}

}  // namespace jiv::backlog::triage_cli
