#include "registry/ledger/ledger_axes.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text/text.h"
#include "registry/ledger/ledger_store.h"

namespace jiv::ledger_axes {

using json_text::Json;

Json sessions_or_unresolved(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    const std::string id(text::trim(n, text::Blanks::Unicode));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  if (out.empty()) return Json::array({kUnresolvedSessions});
  Json arr = Json::array();
  for (auto& id : out) arr.push_back(std::move(id));
  return arr;
}

Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path& ledger_path, const std::map<std::string, Json>& rows, bool dry_run) {
  using Counts = std::pair<std::int64_t, std::int64_t>;
  // A machine without a ledger has nothing to harvest: not even the lock file is made.
  struct stat st {};
  if (::stat(ledger_path.c_str(), &st) != 0) return Counts{0, 0};
  auto lock = acquire_ledger_lock();
  if (!lock) return Err(lock.error());
  auto loaded = load_lenient(ledger_path);
  if (!loaded) return Err(loaded.error());
  if (!loaded->has_value()) return Counts{0, 0};
  Json& doc = **loaded;
  std::int64_t harvested = 0, unresolved = 0;
  for (auto& entry : doc["entries"]) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || *type != "execution") continue;
    // A present member, null included, is the entry's own answer.
    if (entry.contains("sessions")) continue;
    std::vector<std::string> names;
    if (auto node_id = entry.find("graph_node_id"); node_id != entry.end() && node_id->is_string()) {
      auto node = rows.find(node_id->get<std::string>());
      if (node != rows.end() && node->second.is_object()) {
        auto sessions = node->second.find("sessions");
        if (sessions != node->second.end() && sessions->is_array()) {
          for (const auto& s : *sessions) {
            if (!s.is_object()) continue;
            auto id = s.find("session_id");
            if (id != s.end() && id->is_string()) names.push_back(id->get<std::string>());
          }
        }
      }
    }
    // Blank ids still count as harvested: the node did record sessions.
    (names.empty() ? unresolved : harvested) += 1;
    entry["sessions"] = sessions_or_unresolved(names);
  }
  if (!dry_run && harvested + unresolved > 0) {
    if (auto wrote = write_ledger(ledger_path, doc); !wrote) return Err(wrote.error());
  }
  return Counts{harvested, unresolved};
}

Result<void, std::string> ledger_backstop_core(const std::vector<json_text::Json>&, const json_text::Json&) {
  return Err(std::string("the ship ledger is not built into this jiv-agents yet"));
}

}  // namespace jiv::ledger_axes
