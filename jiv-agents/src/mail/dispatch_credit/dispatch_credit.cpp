/*
 * Works out which team's role scope covers a backlog node and sends that team's lead one notice
 * when a worker starts on it. launch_credit_mail asks covering_role, which reads the node's row,
 * the project map and the registry and leaves the choice to covering_role_in. The lead's session
 * found there becomes the recipient of a "jiv agents mail send" call, whose printed receipt
 * decides whether the notice counts as mailed. A failed read is not reported as an error; it ends
 * as a node without an owner or as a narrower match.
 */
#include "mail/dispatch_credit/dispatch_credit.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "board/budget/run.h"
#include "graph/api/graph_get.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "loops/lead/territory.h"
#include "registry/doors/registry_json.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::dispatch_credit {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr uint64_t kMailBudgetSecs = 30;

// Returns an owned string because callers often pass a temporary, as in trimmed(str_of(...)), and
// a view into it would dangle.
std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The member as a string, else the empty text.
std::string str_of(const Json& object, const char* key) {
  // A request or row that is no object reads as one without members, and a member of another type,
  // such as {"node": 7}, reads as empty.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A failed read and an unknown node both give none. The row is returned as a copy, since the
// pointer from find_entry does not outlive the rows.
std::optional<Json> node_row(const std::string& node) {
  backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>{node};
  auto rows = backlog::read_entries_where_defaulted(graph_get::default_graph_path(), q, backlog::RowReadMode::Normal);
  if (!rows) return std::nullopt;
  const Json* row = graph_get::find_entry(*rows, node);
  if (!row) return std::nullopt;
  return *row;
}

// A registry that cannot be read or decoded gives no rows, so the node counts as uncovered.
// Decoded entries are encoded back to JSON because covering_role_in looks its fields up by key.
std::vector<Json> registry_rows() {
  const fs::path registry = paths::AgentsHome::from_env().registry_json();
  std::vector<Json> rows;
  auto doc = registry_store::read(registry);
  if (!doc) return rows;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return rows;
  for (const auto& entry : decoded->registry.agents) rows.push_back(state::encode_entry(entry));
  return rows;
}

Json uncovered(const std::string& node) { return Json{{"node", node}, {"owner", nullptr}, {"lead", nullptr}}; }

}  // namespace

// A role covers the node when its territory holds the key or the root of the node's project. If
// territories {E1, E2, E3} and {E1, E2} both hold the parent E1, the second wins with two members
// against three; on equal size the earlier row stays.
Json covering_role_in(const std::string& node, const std::optional<Json>& node_row, const std::vector<Json>& rows,
                      const std::map<std::string, std::string>& projects) {
  if (!node_row) return uncovered(node);
  // A node is owned through its parent (the epic a team leads), else through itself.
  std::string key = trimmed(str_of(*node_row, "parent"));
  // The node's own id is used only when it has no parent, so a territory that lists just a child's
  // id does not cover that child by it.
  if (key.empty()) key = str_of(*node_row, "id");
  if (key.empty()) return uncovered(node);
  const std::string project = str_of(*node_row, "project");
  std::optional<std::string> project_root;
  if (auto it = projects.find(project); !projects.empty() && it != projects.end()) project_root = it->second;

  const Json* best = nullptr;
  size_t best_size = 0;
  for (const auto& row : rows) {
    const std::string scope = trimmed(str_of(row, "role_scope"));
    // Such rows are dropped before their territory is worked out.
    if (scope.empty() || registry_json::row_terminal(row)) continue;
    const auto members = loop_lead::territory_members(scope, projects);
    if (members.empty()) continue;
    // The set removes repeated members, so sizes compare distinct ones.
    const std::set<std::string> territory(members.begin(), members.end());
    if (!territory.count(key) && !(project_root && territory.count(*project_root))) continue;
    // The narrowest territory is the team closest to the work.
    if (!best || territory.size() < best_size) {
      // The pointer stays good after the loop because row is a reference into rows, which is not
      // changed here.
      best = &row;
      best_size = territory.size();
    }
  }
  if (!best) return uncovered(node);
  // A covering role without a session still appears as owner; its lead stays null, so nobody can
  // be mailed.
  Json lead = nullptr;
  if (auto sid = best->find("harness_session_id");
      sid != best->end() && sid->is_string() && !trimmed(sid->get_ref<const std::string&>()).empty())
    lead = Json{{"session", *sid}, {"name", str_of(*best, "name")}, {"harness", str_of(*best, "harness")}};
  return Json{{"node", node},
              {"owner", {{"kind", "role"}, {"project", project}, {"scope", trimmed(str_of(*best, "role_scope"))}}},
              {"lead", std::move(lead)}};
}

Json covering_role(const Json& request) {
  const std::string node = trimmed(str_of(request, "node"));
  if (node.empty()) return Json{{"node", nullptr}, {"owner", nullptr}, {"lead", nullptr}};
  auto row = node_row(node);
  // Without a backlog row nothing can cover the node: the configuration and the
  // registry are not read (nor the registry store opened) for an answer they cannot change.
  if (!row) return uncovered(node);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  // Without a project map the roots are unknown, and a role can then match by the key alone.
  auto projects = org_board::scope::project_map(cwd);
  return covering_role_in(node, row, registry_rows(), projects ? *projects : std::map<std::string, std::string>{});
}

// A blank effort reads "default"; other blank fields stay blank in the sentence.
std::string launch_mail_text(const std::string& node, const Json& worker) {
  std::string effort = trimmed(str_of(worker, "effort"));
  if (effort.empty()) effort = "default";
  return "Launch notice: " + trimmed(str_of(worker, "name")) + " started on " + node + " (" +
         trimmed(str_of(worker, "harness")) + ", model " + trimmed(str_of(worker, "model")) + ", effort " + effort +
         "). Your role scope covers the node, so the worker counts in your share; the worker reports through its own "
         "loop and this is the one launch notice.";
}

Json launch_credit_mail(const Json& request) {
  const std::string node = trimmed(str_of(request, "node"));
  Json worker = Json::object();
  if (request.is_object())
    if (auto it = request.find("worker"); it != request.end()) worker = *it;
  const Json cover = covering_role(Json{{"node", node}});
  // Reading a missing key through a const Json is undefined, so the answers of covering_role must
  // keep carrying "lead", even when it is null.
  const Json& lead = cover["lead"];
  std::string session;
  if (lead.is_object())
    if (auto it = lead.find("session"); it != lead.end() && it->is_string()) session = it->get<std::string>();
  // Returns before a process is started, since there is no session to send to.
  if (session.empty()) return Json{{"node", node}, {"mailed", false}, {"reason", "kingless"}};
  auto sent =
      org_board::budget::run_with_timeout_full({"jiv", "agents", "mail", "send", "--from-name", "jiv/dispatch-credit",
                                                "--origin", "scheduler", session, launch_mail_text(node, worker)},
                                               ".", std::chrono::seconds(kMailBudgetSecs));
  if (!sent) return Json{{"node", node}, {"mailed", false}, {"reason", sent.error().message}};
  // The receipt is the last non-blank line; only a live hosted delivery counts as mailed.
  std::string out = text::utf8_lossy(sent->out), receipt;
  size_t end = out.size();
  // Walks back one line at a time. For "a\nb\n" the first pass sees the empty text after the last
  // newline, and the second finds "b". The end > 0 test keeps end - 1 from wrapping around when
  // the output begins with a newline.
  while (end > 0) {
    size_t start = out.rfind('\n', end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = trimmed(std::string_view(out).substr(from, end - from));
    if (!line.empty()) {
      receipt = std::move(line);
      break;
    }
    if (start == std::string::npos) break;
    end = start;
  }
  // Another receipt gives mailed false but is still returned, so the caller can see what the send
  // reported.
  const bool mailed = receipt.find("delivered (hosted)") != std::string::npos;
  return Json{{"node", node}, {"mailed", mailed}, {"receipt", receipt}};
}

}  // namespace jiv::dispatch_credit
