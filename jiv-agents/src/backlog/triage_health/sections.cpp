#include "backlog/triage_health/sections.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

namespace {

const std::string* text_at(const Json& e, const char* key) {
  if (!e.is_object()) return nullptr;
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool orphan_candidate(const Json& e) {
  const std::string* type = text_at(e, "type");
  if (!type || (*type != "task" && *type != "feature")) return false;
  // A node marked to stand alone is no candidate; only an absent, null or false mark keeps it one.
  if (auto ok = e.find("orphan_ok"); ok != e.end() && !ok->is_null() && !(ok->is_boolean() && !ok->get<bool>()))
    return false;
  const std::string* status = text_at(e, "status");
  return !status || (*status != "done" && *status != "deferred" && *status != "superseded");
}

bool reaches_epic(const Json& start, const IdMap& all) {
  std::set<std::string> visited;
  const std::string* link = text_at(start, "parent");
  while (link) {
    if (!visited.insert(*link).second) return false;  // a cycle
    auto it = all.find(*link);
    if (it == all.end()) return false;
    const std::string* type = text_at(*it->second, "type");
    if (type && *type == "epic") return true;
    link = text_at(*it->second, "parent");
  }
  return false;
}

}  // namespace

IdMap id_map(const triage::Entries& entries) {
  IdMap map;
  for (const Json& e : entries)
    if (const std::string* id = text_at(e, "id")) map[*id] = &e;
  return map;
}

Orphans orphan_fold(const triage::Entries& scoped, const IdMap& all) {
  Orphans out;
  out.nodes = Json::array();
  std::size_t candidates = 0, orphans = 0;
  for (const Json& e : scoped) {
    if (!orphan_candidate(e)) continue;
    ++candidates;
    const std::string* id = text_at(e, "id");
    if (!id) continue;
    // The id leads to the first scoped entry that carries it, which may not be this one.
    const Json* first = nullptr;
    for (const Json& s : scoped)
      if (const std::string* sid = text_at(s, "id"); sid && *sid == *id) {
        first = &s;
        break;
      }
    if (!first || !orphan_candidate(*first) || reaches_epic(*first, all)) continue;
    out.nodes.push_back(*id);
    ++orphans;
  }
  if (candidates) out.rate = std::round(static_cast<double>(orphans) / static_cast<double>(candidates) * 10000) / 10000;
  return out;
}

}  // namespace jiv::backlog::triage_health
