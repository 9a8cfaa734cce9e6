// The directory of a spawn seeded from a backlog node: the node's recorded
// project directory, when it lies in the very repository the shell stands in.

#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/store/graph_db.h"
#include "graph/api/graph_get.h"
#include "graph/nodes/node_seed.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"

namespace jiv::node_seed {

namespace fs = std::filesystem;

Rows backlog_rows(const fs::path& graph_path, const std::string& id, std::vector<std::string> fields) {
  // A reader that finds no backlog at all must not create one.
  std::error_code ec;
  if (!fs::exists(backlog::database_path(graph_path), ec) && !fs::exists(graph_path, ec)) return {};
  backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>{id};
  q.fields = std::move(fields);
  q.include_archived = true;
  q.with_blockers = true;
  auto rows = backlog::read_entries_where_defaulted(graph_path, q, backlog::RowReadMode::Normal);
  if (!rows) return {};
  return std::move(*rows);
}

CwdOutcome spawn_node_cwd(const Json& params, const fs::path& shell_dir, const fs::path& graph_path) {
  std::string message;
  Json node_value = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("message"); it != params.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = params.find("node"); it != params.end()) node_value = *it;
  }
  Json facts = Json::object();
  facts["argv"] = Json::array({"spawn", message});
  facts["seed_index"] = 1;
  facts["seed_form"] = "positional";
  facts["flag_node"] = node_value;
  facts["env_node"] = nullptr;
  Json resolved = resolve_node(facts);
  if (!resolved["node"].is_string()) return std::monostate{};
  const std::string node = resolved["node"].get<std::string>();
  if (node.empty()) return std::monostate{};

  // An unreadable backlog means no row: the spawn stays where the shell is.
  const Rows rows = backlog_rows(graph_path, node, {"id", "cwd"});
  const Json* row = nullptr;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    if (id != r.end() && id->is_string() && id->get_ref<const std::string&>() == node) {
      row = &r;
      break;
    }
  }
  if (!row) return std::monostate{};
  auto cwd_it = row->find("cwd");
  if (cwd_it == row->end() || !cwd_it->is_string()) return std::monostate{};
  const std::string stored = cwd_it->get<std::string>();
  if (text::trim(stored, text::Blanks::Unicode).empty()) return std::monostate{};

  auto shell_root = paths::canonical_repo_root(shell_dir);
  auto node_root = paths::canonical_repo_root(fs::path(stored));
  if (shell_root && node_root && !paths::components_equal(*shell_root, *node_root))
    return Refusal{fmt::format(
        "the prompt names node {} in project {}, but this shell stands in another repo ({}); cd into the node's "
        "project, or pass --cwd / --here to dispatch deliberately",
        node, stored, shell_root->string())};
  // The stored directory can come from a shared primary: it only moves a spawn
  // that provably stays in the shell's own repository, and only into a directory
  // that is there.
  if (!shell_root || !node_root) return std::monostate{};
  std::error_code ec;
  if (!fs::is_directory(fs::path(stored), ec)) return std::monostate{};
  return Redirect{stored};
}

CwdOutcome spawn_node_cwd(const Json& params, const fs::path& shell_dir) {
  return spawn_node_cwd(params, shell_dir, graph_get::default_graph_path());
}

}  // namespace jiv::node_seed
