/*
 * Measures how far several proposals agree by reducing each to maps of keys and comparing maps of
 * the same kind. fold_consistency builds four maps per proposal, and category_agreement then
 * counts the keys that all maps of one kind hold with an equal value. Malformed lists and elements
 * are skipped without an error, so a proposal with a broken list still takes part, as one that
 * holds no keys.
 */
#include "backlog/triage/consistency.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage {

namespace {

// Keys are built from JSON text, so a string keeps its quotes and the id "5" stays apart from the
// number 5.
std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

const Json* array_at(const Json& proposal, const std::string& member) {
  if (!proposal.is_object()) return nullptr;
  auto it = proposal.find(member);
  return it != proposal.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::map<std::string, Json> priority_map(const Json& proposal) {
  std::map<std::string, Json> out;
  const Json* list = array_at(proposal, "priority_changes");
  if (!list) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    auto to = e.find("to");
    // An absent `to` is stored as null so that the id still counts as a key; two proposals that
    // both leave it out agree.
    out[id->get<std::string>()] = to == e.end() ? Json(nullptr) : *to;
  }
  return out;
}

std::map<std::string, Json> presence_map(const Json& proposal, const std::string& member) {
  std::map<std::string, Json> out;
  const Json* list = array_at(proposal, member);
  if (!list) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    if (member == "dependencies") {
      // A missing side becomes empty text, so an empty object is not skipped but yields the key
      // "->".
      auto side = [&](const char* k) {
        auto it = e.find(k);
        return it == e.end() ? std::string() : compact(*it);
      };
      out[side("from") + "->" + side("to")] = true;
    } else if (member == "defer") {
      if (auto id = e.find("id"); id != e.end()) out[compact(*id)] = true;
    } else if (member == "duplicates") {
      auto ids = e.find("ids");
      if (ids == e.end() || !ids->is_array()) continue;
      std::vector<std::string> texts;
      for (const Json& x : *ids) texts.push_back(compact(x));
      // Sorting makes the order inside a group irrelevant: ["b","a"] and ["a","b"] give the same
      // key.
      std::sort(texts.begin(), texts.end());
      std::string key;
      for (std::size_t i = 0; i < texts.size(); ++i) key += (i ? "," : "") + texts[i];
      // An empty group names nothing.
      if (!key.empty()) out[key] = true;
    }
  }
  return out;
}

Json category_agreement(const std::vector<std::map<std::string, Json>>& maps) {
  // The ordered set collects the union of keys and also fixes the byte order in which disagreeing
  // keys are listed.
  std::set<std::string> keys;
  for (const auto& m : maps)
    for (const auto& [k, v] : m) keys.insert(k);
  int64_t agree = 0;
  Json disagreeing = Json::array();
  for (const auto& k : keys) {
    bool all = !maps.empty();
    const Json* first = nullptr;
    for (const auto& m : maps) {
      auto it = m.find(k);
      // nlohmann compares integers and floats by value; a written fraction never equals an integer here.
      if (it == m.end() || (first && (*first != it->second || first->type() != it->second.type()))) {
        all = false;
        break;
      }
      if (!first) first = &it->second;
    }
    if (all) ++agree;
    else disagreeing.push_back(k);
  }
  Json r = Json::object();
  r["agree"] = agree;
  r["total"] = keys.size();
  r["disagreeing"] = std::move(disagreeing);
  return r;
}

Json fold_consistency(const std::vector<Json>& proposals) {
  std::vector<std::map<std::string, Json>> prios, deps, defer, dups;
  for (const Json& p : proposals) {
    // A map is pushed even when it is empty; leaving it out would let a key that this proposal
    // lacks pass as agreed.
    prios.push_back(priority_map(p));
    deps.push_back(presence_map(p, "dependencies"));
    defer.push_back(presence_map(p, "defer"));
    dups.push_back(presence_map(p, "duplicates"));
  }
  Json out = Json::object();
  out["priority"] = category_agreement(prios);
  out["dependencies"] = category_agreement(deps);
  out["defer"] = category_agreement(defer);
  out["duplicates"] = category_agreement(dups);
  return out;
}

}  // namespace jiv::backlog::triage
