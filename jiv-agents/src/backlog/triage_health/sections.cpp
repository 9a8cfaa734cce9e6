#include "backlog/triage_health/sections.h"

#include <cmath>
#include <cstdint>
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

namespace {

bool present(const Json& e, const char* key) {
  auto it = e.find(key);
  return e.is_object() && it != e.end() && !it->is_null();
}

Json copied(const Json* e, const char* key) {
  if (!e || !e->is_object()) return nullptr;
  auto it = e->find(key);
  return it == e->end() ? Json(nullptr) : *it;
}

}  // namespace

Json supersession_unverified(const triage::Entries& scoped, const IdMap& all) {
  Json out = Json::array();
  for (const Json& e : scoped) {
    if (!e.is_object()) continue;
    auto sup = e.find("supersession");
    if (sup == e.end() || !sup->is_object() || present(*sup, "verified_at") || present(e, "completed_at")) continue;
    const std::string* successor_id = text_at(e, "superseded_by");
    if (!successor_id) continue;
    auto it = all.find(*successor_id);
    if (it == all.end()) continue;
    const Json& successor = *it->second;
    const std::string* done = text_at(successor, "completed_at");
    if (!done || done->empty()) continue;
    auto pr = successor.find("pr_number");
    // An integer within the signed range: a larger unsigned one is no pull-request number.
    if (pr == successor.end() || !pr->is_number_integer() ||
        (pr->is_number_unsigned() && pr->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      continue;
    Json uncovered = Json::array();
    auto surfaces = sup->find("surfaces");
    auto matched = sup->find("matched_surfaces");
    if (surfaces != sup->end() && surfaces->is_array())
      for (const Json& s : *surfaces) {
        bool hit = false;
        if (matched != sup->end() && matched->is_array())
          for (const Json& m : *matched) hit = hit || m == s;
        if (!hit) uncovered.push_back(s);
      }
    Json r = Json::object();
    r["predecessor"] = copied(&e, "id");
    r["successor"] = *successor_id;
    r["evidence_pr"] = *pr;
    r["uncovered_surfaces"] = std::move(uncovered);
    out.push_back(std::move(r));
  }
  return out;
}

Json blocked_by_held(const triage::Entries& scoped, const IdMap& all) {
  Json out = Json::array();
  for (const Json& e : scoped) {
    const std::string* reason = text_at(e, "blocked_reason");
    if (!reason) continue;
    const auto colon = reason->find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = reason->substr(0, colon), blocker = reason->substr(colon + 1);
    if ((kind != "unknown-dep" && kind != "blocked-by-deferred") || blocker.empty()) continue;
    std::string status = "missing";
    if (auto it = all.find(blocker); it != all.end()) {
      const std::string* s = text_at(*it->second, "status");
      status = s && !s->empty() ? *s : present(*it->second, "completed_at") ? "done" : "open";
    }
    Json r = Json::object();
    r["node"] = copied(&e, "id");
    r["blocker"] = blocker;
    r["blocker_status"] = status;
    out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> stranded_dependents(const triage::Entries& scoped) {
  std::set<std::string> failed;
  for (const Json& e : scoped) {
    const std::string* id = text_at(e, "id");
    const std::string* why = text_at(e, "deferred_reason");
    if (id && present(e, "deferred_at") && why && why->rfind("auto-failure:", 0) == 0) failed.insert(*id);
  }
  std::map<std::string, std::vector<std::string>> out;
  if (failed.empty()) return out;
  for (const Json& e : scoped) {
    const std::string* id = text_at(e, "id");
    auto blockers = e.is_object() ? e.find("blocked_by") : e.end();
    if (!id || blockers == e.end() || !blockers->is_array()) continue;
    for (const Json& b : *blockers)
      if (b.is_string() && failed.count(b.get<std::string>())) out[b.get<std::string>()].push_back(*id);
  }
  return out;
}

Json stranded_by_failed_blocker(const triage::Entries& scoped, const IdMap& scoped_map) {
  auto lookup = [&](const std::string& id) -> const Json* {
    auto it = scoped_map.find(id);
    return it == scoped_map.end() ? nullptr : it->second;
  };
  Json out = Json::array();
  for (const auto& [failed, dependents] : stranded_dependents(scoped)) {
    const Json* blocker = lookup(failed);
    Json deps = Json::array();
    for (const auto& d : dependents) {
      const Json* dep = lookup(d);
      Json r = Json::object();
      r["id"] = d;
      r["title"] = copied(dep, "title");
      r["status"] = copied(dep, "status");
      deps.push_back(std::move(r));
    }
    Json r = Json::object();
    r["blocker"] = failed;
    r["blocker_title"] = copied(blocker, "title");
    r["deferred_reason"] = copied(blocker, "deferred_reason");
    r["dependents"] = std::move(deps);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jiv::backlog::triage_health
