/*
 * Turns a directory's active-backlog configuration into drain targets and prints them as one JSON
 * line. The verb picks the directory and the registry path; resolve_targets_report gathers
 * configuration facts, held nodes and live territories and hands them to the active_backlog
 * function of the same name; receipt_line formats what comes back.
 */
#include "teams/drain/active_backlog_receipt.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "needs/held/held.h"
#include "teams/territory/territory_rows.h"

namespace jiv::active_backlog_receipt {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

active_backlog::DrainResolve resolve_targets_report(const fs::path& dir, const fs::path& registry) {
  const auto facts = active_backlog::active_backlog_facts(dir);
  // Stays empty when no state root can be derived. For /s/agents/r.json the home is /s/agents and
  // the root is /s; for /r.json the home is / and the lookup is skipped, since the parent of / is
  // / again.
  std::map<std::string, std::string> held;
  // The agents home lies directly under the state root, whose journals hold the questions.
  if (const fs::path home = registry.parent_path(); !home.empty() && home.has_relative_path())
    if (const fs::path state_root = home.parent_path(); !state_root.empty() && state_root != home)
      held = needs::held_map(state_root, dir);
  // Carries either the list or the error text, so a registry failure does not end this function
  // but is passed on to the resolver.
  std::variant<std::vector<active_backlog::Territory>, std::string> territories;
  if (auto resolved = territory::resolve_territories(dir, registry)) {
    std::vector<active_backlog::Territory> list;
    list.reserve(resolved->size());
    for (const auto& t : *resolved)
      list.push_back(active_backlog::Territory{t.scope, t.members, t.project, t.workspace, t.leadless, t.rung});
    territories = std::move(list);
  } else {
    territories = resolved.error();
  }
  return active_backlog::resolve_targets_report(facts, territories, held);
}

std::string receipt_line(const active_backlog::DrainResolve& report) {
  try {
    Json doc = Json::object();
    doc["targets"] = Json::array();
    for (const auto& t : report.targets) doc["targets"].push_back(t.to_json());
    doc["missions"] = report.missions;
    // An absent reason is written as null, not left out. ordered_json prints keys in the order
    // they were assigned, so moving these lines changes the output.
    doc["skip_reason"] = report.skip_reason ? Json(*report.skip_reason) : Json(nullptr);
    return json_text::compact_dumps(doc, false);
  } catch (const nlohmann::json::exception&) {
    // The JSON layer refuses nothing it is given today; should it ever, the receipt still answers.
    return R"({"targets":[],"missions":0})";
  }
}

int run_active_backlog_receipt(std::span<const std::string> /*args*/) {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  const auto report = resolve_targets_report(dir, paths::AgentsHome::from_env().registry_json());
  if (report.error) {
    std::fprintf(stderr, "active-backlog: %s\n", report.error->c_str());
    return 1;
  }
  std::printf("%s\n", receipt_line(report).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::active_backlog_receipt
