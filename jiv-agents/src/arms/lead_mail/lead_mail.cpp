/*
 * Turns a team scope into one mail line on the bus. send finds the registry and the bus from the
 * agents home and calls send_at, which loads the rows, has lead_holders pick the live leads of the
 * scope and appends the line only when exactly one name is left. Every refusal comes back as an
 * error before anything is appended.
 */
#include "arms/lead_mail/lead_mail.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "mail/chats/chats.h"
#include "registry/doors/registry_json.h"
#include "registry/row/row_verdict.h"

namespace jiv::lead_mail {

namespace fs = std::filesystem;
using json_text::Json;

// Rows lacking a needed field or holding the wrong type are skipped, so one malformed row does not
// stop the others from being found.
std::vector<std::string> lead_holders(const std::vector<Json>& rows, const std::string& scope,
                                      const std::optional<std::map<std::string, std::string>>& projects) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (!row.is_object() || row_verdict::finished_json(row)) continue;
    auto level = row.find("role_level");
    // Any role level that is not null marks a lead; its value does not matter here.
    if (level == row.end() || level->is_null()) continue;
    auto team = row.find("role_scope");
    if (team == row.end() || !team->is_string()) continue;
    if (!announce::team_answers(team->get<std::string>(), scope, projects)) continue;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    names.push_back(name->get<std::string>());
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. Rows sharing a name
  // count as one holder in send_at.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::string>, std::string> send_at(const fs::path& registry, const fs::path& bus,
                                                      const fs::path& chats, const std::string& from,
                                                      const std::string& scope, const std::string& body) {
  auto rows = registry_json::load_registry_entries(registry);
  if (!rows) return Err("lead mail: " + rows.error().text);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  // An unreadable working directory is no reason to refuse: the project lookup then gets an empty
  // path.
  if (ec) here.clear();
  // Stays empty when no project map can be loaded, and the team match then runs without one.
  std::optional<std::map<std::string, std::string>> projects;
  if (auto map = org_board::scope::project_map(here)) projects = std::move(*map);
  const auto holders = lead_holders(*rows, scope, projects);
  const std::string quoted = text::debug_quoted(scope);
  if (holders.empty()) return Err("lead mail: no live team answers " + quoted);
  if (holders.size() > 1)
    return Err("lead mail: " + quoted + " is a split team: " + std::to_string(holders.size()) +
               " live rows hold it; no single owner to address");
  const std::string id = announce::new_msg_id();
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = time_text::now_rfc3339_like();
  // The message's own id serves as its thread, so each mail starts a new thread.
  line["thread"] = id;
  line["from"] = from;
  line["to"] = holders.front();
  line["kind"] = "send";
  line["to_kind"] = "name";
  line["word_count"] = text::unicode_words(body).size();
  line["body"] = body;
  // The bus refuses the bare program name itself, so no line goes out from "jiv".
  if (auto appended = announce::append_line(bus, line, chats); !appended) return Err(appended.error());
  return holders;
}

Result<std::vector<std::string>, std::string> send(const std::string& from, const std::string& scope,
                                                   const std::string& body) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return Err(std::string("lead mail: no agents home; nothing is addressable"));
  // The bus lies beside the agents home, not in it: a home of /a/agents gives
  // /a/bus/messages.jsonl.
  const fs::path root = home->path().has_parent_path() ? home->path().parent_path() : home->path();
  return send_at(home->path() / "registry.json", root / "bus" / "messages.jsonl", chats::chats_dir(), from, scope,
                 body);
}

}  // namespace jiv::lead_mail
