/*
 * Works out the sections of the backlog health report that come from the entries themselves:
 * orphans, stale and failure-prone nodes, directory mismatches, ownership and supersession
 * defects, and blocked or stranded nodes. The functions do not depend on one another's results,
 * save that the stranded section is built on stranded_dependents(). Entries are loose JSON, so a
 * member that is missing or of the wrong type makes a check pass over the entry or leaves a null
 * in its row. Where a link may lead out of the scope, the lookup goes through an id map of all
 * entries, which points into the entries and must not outlive them.
 */
#include "backlog/triage_health/sections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "backlog/triage/project_root.h"
#include "backlog/triage_cli/triage_cli.h"
#include "backlog/triage_health/internal/members.h"
#include "base/time_text/time_text.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::triage_health {

using detail::text_at;

using Json = json_text::Json;

namespace {


// Tells whether an entry ought to hang under an epic: an unfinished task or feature that is not
// marked to stand alone. A mark of any other kind exempts it too, even the number 0.
bool orphan_candidate(const Json& e) {
  const std::string* type = text_at(e, "type");
  if (!type || (*type != "task" && *type != "feature")) return false;
  // A node marked to stand alone is no candidate; only an absent, null or false mark keeps it one.
  if (auto ok = e.find("orphan_ok"); ok != e.end() && !ok->is_null() && !(ok->is_boolean() && !ok->get<bool>()))
    return false;
  // Without a status text the entry counts as unfinished.
  const std::string* status = text_at(e, "status");
  return !status || (*status != "done" && *status != "deferred" && *status != "superseded");
}

// Climbs the parent links through the map until an epic turns up. A parent that is not in the map,
// a link seen before or a node without a parent ends the climb with false. The start's own type is
// not looked at, and each id is followed once, so the loop ends on any data.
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

// On a duplicate id the last entry wins, unlike in orphan_fold(), which goes by the first. The
// values are pointers into `entries`, so the map is good only while that list is alive and
// unchanged.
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
    // Counted before the id is read: a candidate without an id cannot be listed, but still lowers
    // the rate.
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
    // The candidate test is repeated because `first` may be another entry: if it is done, the id
    // is not listed, though the current entry has been counted.
    if (!first || !orphan_candidate(*first) || reaches_epic(*first, all)) continue;
    out.nodes.push_back(*id);
    ++orphans;
  }
  // Rounded to four decimals: 1 orphan among 3 candidates gives 0.3333. Without candidates there
  // is nothing to divide by, and the rate stays as Orphans sets it up.
  if (candidates) out.rate = std::round(static_cast<double>(orphans) / static_cast<double>(candidates) * 10000) / 10000;
  return out;
}

namespace {

// An explicit null counts as absent, while false, 0 and an empty text count as present.
bool present(const Json& e, const char* key) {
  auto it = e.find(key);
  return e.is_object() && it != e.end() && !it->is_null();
}

// Gives null for a missing member, a missing entry or one that is no object, so that a row has the
// same keys whatever the entry lacks.
Json copied(const Json* e, const char* key) {
  if (!e || !e->is_object()) return nullptr;
  auto it = e->find(key);
  return it == e->end() ? Json(nullptr) : *it;
}

}  // namespace

std::size_t idea_pile_depth(const triage::Entries& scoped) {
  return static_cast<std::size_t>(std::count_if(scoped.begin(), scoped.end(), triage::is_idea));
}

Json stale_ready_nodes(const triage::Entries& pending, int64_t stale_days, int64_t now_ms) {
  Json out = Json::array();
  // A time before 1970 is taken as 1970.
  const int64_t now = std::max<int64_t>(now_ms, 0);
  for (const Json& e : pending) {
    const std::string* status = text_at(e, "status");
    const std::string* created = text_at(e, "created_at");
    if (!status || *status != "ready" || !created) continue;
    auto at = time_text::parse_rfc3339(*created);
    if (!at) {
      const std::string line = "Warning: cannot parse created_at on " + json_text::compact_dumps(copied(&e, "id"), false) +
                               ": " + triage_cli::debug_quoted(*created) + "\n";
      // Written by length, so a null byte in the line would not cut it short. The entry is then
      // left out, and the scan goes on.
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    const int64_t created_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    // Signed: a creation time in the future gives 0 or less.
    const int64_t age = (now - created_ms) / 86'400'000;
    // Whole days, and strictly more than the limit: with a limit of 7, an entry aged 7 days and 23
    // hours has age 7 and stays out, and one of 8 full days is listed.
    if (age <= stale_days) continue;
    Json r = Json::object();
    r["id"] = copied(&e, "id");
    r["title"] = copied(&e, "title");
    r["age_days"] = age;
    out.push_back(std::move(r));
  }
  return out;
}

// Lists the pending entries that took at least the threshold of cost sessions and have no
// pull-request number, with the money spent on them. An unusable threshold in the configuration
// leaves the default of 2.
Json failure_prone_nodes(const triage::Entries& pending, const Json& config) {
  int64_t threshold = 2;
  if (auto t = config.is_object() ? config.find("thresholds") : config.end(); t != config.end() && t->is_object())
    if (auto v = t->find("failure_prone_attempts"); v != t->end() && v->is_number_integer() &&
                                                    !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
      threshold = v->get<int64_t>();
  // A threshold of 0 would list entries whose session list is empty.
  if (threshold <= 0) threshold = 2;
  Json out = Json::array();
  for (const Json& e : pending) {
    auto sessions = e.is_object() ? e.find("cost_sessions") : e.end();
    if (sessions == e.end() || !sessions->is_array() || static_cast<int64_t>(sessions->size()) < threshold) continue;
    // An integer here means the attempts did lead to a pull request. A null or a text does not
    // count as one.
    if (auto pr = e.find("pr_number");
        pr != e.end() && pr->is_number_integer() && !(pr->is_number_unsigned() && pr->get<uint64_t>() > INT64_MAX))
      continue;
    // A session without a numeric cost adds nothing here but still counts as an attempt.
    double cost = 0;
    for (const Json& s : *sessions)
      if (s.is_object())
        if (auto c = s.find("cost_usd"); c != s.end() && c->is_number()) cost += c->get<double>();
    Json r = Json::object();
    r["id"] = copied(&e, "id");
    r["title"] = copied(&e, "title");
    r["attempts"] = sessions->size();
    // Rounded to cents: costs of 0.125 and 0.25 add up to 0.375 and are shown as 0.38.
    r["burned_usd"] = std::round(cost * 100) / 100;
    out.push_back(std::move(r));
  }
  return out;
}

Json project_cwd_mismatch_nodes(const triage::Entries& pending) {
  Json out = Json::array();
  for (const Json& e : pending) {
    const std::string* project = text_at(e, "project");
    if (!project) continue;
    auto root = triage::project_root_from_settings(*project);
    // A project without a root in the settings has nothing to compare with.
    if (!root) continue;
    const std::string* cwd = text_at(e, "cwd");
    // Only the entry's side is normalised; the root is taken as the settings give it.
    const std::string c = cwd && !cwd->empty() ? territory::normalize_path(*cwd) : std::string();
    // The whole texts must be equal. An entry without a directory has an empty text here, and so
    // is listed against any root that is not empty.
    if (c == *root) continue;
    const std::string* id = text_at(e, "id");
    // An entry without an id goes in as an empty text, so the length of the list is still the
    // number of mismatches.
    out.push_back(id ? *id : std::string());
  }
  return out;
}

// Reports defects already recorded on the entries and checks no ownership itself. In a row, the id
// and status come from the entry, the kind and holder from the defect.
Json ownership_defects(const triage::Entries& scoped) {
  Json out = Json::array();
  for (const Json& e : scoped) {
    auto d = e.is_object() ? e.find("ownership_defect") : e.end();
    if (d == e.end() || !d->is_object()) continue;
    Json r = Json::object();
    r["id"] = copied(&e, "id");
    r["kind"] = copied(&*d, "kind");
    r["holder"] = copied(&*d, "holder");
    r["status"] = copied(&e, "status");
    out.push_back(std::move(r));
  }
  return out;
}

// Finds superseded entries whose successor is completed and has a pull request, while nobody has
// recorded the supersession as verified or the entry itself as completed. The successor is looked
// up among all entries, as it may lie outside the scope.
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
    // The surfaces without an equal in the matched list, in their own order: "a" and "b" against a
    // matched "a" leave "b". Without a matched list all of them are uncovered. An empty result
    // does not drop the row.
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
    // Split at the first colon, so "unknown-dep:x:1" names the blocker "x:1".
    const std::string kind = reason->substr(0, colon), blocker = reason->substr(colon + 1);
    if ((kind != "unknown-dep" && kind != "blocked-by-deferred") || blocker.empty()) continue;
    // Stays "missing" when no entry has the blocker's id. Otherwise the entry's own status is
    // used, and if it has none, a completion time makes it "done" and the lack of one "open".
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

// Maps each failed blocker to the ids of the entries that name it in `blocked_by`. The failed ids
// are gathered in a first pass, because a dependent may come before its blocker in the list.
std::map<std::string, std::vector<std::string>> stranded_dependents(const triage::Entries& scoped) {
  std::set<std::string> failed;
  for (const Json& e : scoped) {
    const std::string* id = text_at(e, "id");
    const std::string* why = text_at(e, "deferred_reason");
    // Needs both a deferral time and a reason that begins with the prefix; the same words further
    // on in the reason do not count.
    if (id && present(e, "deferred_at") && why && why->rfind("auto-failure:", 0) == 0) failed.insert(*id);
  }
  std::map<std::string, std::vector<std::string>> out;
  if (failed.empty()) return out;
  for (const Json& e : scoped) {
    const std::string* id = text_at(e, "id");
    auto blockers = e.is_object() ? e.find("blocked_by") : e.end();
    if (!id || blockers == e.end() || !blockers->is_array()) continue;
    // An entry blocked by two failed nodes appears under both.
    for (const Json& b : *blockers)
      if (b.is_string() && failed.count(b.get<std::string>())) out[b.get<std::string>()].push_back(*id);
  }
  return out;
}

// Adds titles and states to the groups from stranded_dependents(), in the order of the blockers'
// ids. `scoped_map` should be built from the same entries as `scoped`; an id it lacks gives nulls
// in the row.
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
