/*
 * Works out who or what is driving a backlog node, from JSON claim, driver and worked rows checked
 * against session probes. holder_reading judges one probe, fold_candidates merges the judgements
 * of several tokens, and node_driver asks the sources in a fixed order and stops at the first that
 * settles the matter; subtree_held repeats that down the tree of children. The claim and row
 * pointers handed around point into the caller's JSON, which must outlive them and stay unchanged.
 * No state is kept between calls.
 */
#include "board/classify/classify.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"
#include "board/prs/node_binding.h"

namespace jiv::org_board::classify {

namespace {

// Two hours of silence; exactly two hours still counts as live.
constexpr double kLiveAgeS = 7200.0;
// The warning text in read_claimed_nodes spells this number out, so the two must change together.
constexpr std::size_t kClaimedNodeCap = 20;

// A key that is present but holds JSON null still gives a non-null pointer. Callers rely on the
// difference: subtree_held also tests is_null, while sort_driver_rows_pr_first tests only for the
// key.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The view borrows the string inside obj, so copy it before that JSON changes or goes away.
std::optional<std::string_view> text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// A missing or non-text member equals no text at all, not even an empty want.
bool text_is(const Json& obj, const char* key, std::string_view want) { return text_at(obj, key) == want; }

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. Bytes outside A to Z are compared as they are.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

// A missing state, or one with another word such as "suspect", is not stale.
bool stale_state(const Json& claim) { return text_is(claim, "state", "corrupted") || text_is(claim, "state", "stale"); }

std::optional<std::string> nonempty_holder(const Json& claim) {
  const auto h = text_at(claim, "holder");
  if (!h || h->empty()) return std::nullopt;
  return std::string(*h);
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

bool node_has_pr(const Json& node) {
  if (backlog_ready::truthy(member(node, "pr_number"))) return true;
  const Json* extra = member(node, "additional_prs");
  if (extra == nullptr || !extra->is_array()) return false;
  return std::any_of(extra->begin(), extra->end(),
                     [](const Json& e) { return e.is_object() && backlog_ready::truthy(member(e, "number")); });
}

// The pointer is into rows, so it dies when that vector is resized or reordered.
const Json* entry_by_id(const std::vector<Json>& rows, std::string_view id) {
  for (const auto& row : rows)
    if (const auto got = text_at(row, "id"); got && same_ignoring_case(*got, id)) return &row;
  return nullptr;
}

// The result is the key into HolderActivity, so that map must be keyed by tokens without the
// prefix.
std::string holder_token(const Json& claim) {
  const auto h = text_at(claim, "holder");
  if (!h) return {};
  const auto colon = h->find(':');
  return std::string(colon == std::string_view::npos ? *h : h->substr(colon + 1));
}

// Once reachability is present, the state is not looked at: an "exited" session that is
// "reachable" reads Live. Without it, the state must first be one of the three at-work words, and
// then the age decides: 7200.0 is Live, 7200.5 is Stalled.
HolderReading holder_reading(const truth_record::TruthProbe& p) {
  const auto& age = p.last_activity_age_s;
  if (!p.reachability) {
    if (p.state != "working" && p.state != "watching" && p.state != "your-move") return HolderReading::Stalled;
    if (!age) return HolderReading::Unmeasured;
    return *age <= kLiveAgeS ? HolderReading::Live : HolderReading::Stalled;
  }
  if (*p.reachability == "reachable") return HolderReading::Live;
  if (*p.reachability == "unreachable") return HolderReading::Stalled;
  // A silent transcript proves a stall only once its age is known to be long.
  if (p.basis == "silent" || p.basis == "stale-transcript")
    return age && *age > kLiveAgeS ? HolderReading::Stalled : HolderReading::Unmeasured;
  return HolderReading::Unmeasured;
}

bool claim_is_dead(const Json& claim, const HolderActivity& activity) {
  if (!stale_state(claim)) return false;
  const auto probe = activity.find(holder_token(claim));
  return probe != activity.end() && holder_reading(probe->second) == HolderReading::Stalled;
}

std::optional<std::string> fold_candidates(const std::vector<std::string>& tokens, const HolderActivity& activity) {
  if (tokens.empty()) return std::nullopt;
  // Tested after the empty token list, so having no candidates yields nothing even when no session
  // was measured.
  if (activity.empty()) return "unmeasured";
  bool unsure = false;
  for (const auto& token : tokens) {
    const auto probe = activity.find(token);
    if (probe == activity.end()) {
      // The loop goes on, because a Live token further along outweighs any doubt gathered so far.
      unsure = true;
      continue;
    }
    const auto reading = holder_reading(probe->second);
    if (reading == HolderReading::Live) return "active";
    if (reading == HolderReading::Unmeasured) unsure = true;
  }
  if (unsure) return "unmeasured";
  return std::nullopt;
}

NodeDriver node_driver(const Json& node, const ClaimsByNode& claims, const HolderActivity& activity,
                       const std::optional<std::set<std::string>>& scope, const std::optional<SourceRead>& worked,
                       const std::optional<SourceRead>& drivers) {
  // The claims map and the scope set are searched with this exact spelling, whereas driver rows
  // are matched ignoring case.
  const std::string id(text_at(node, "id").value_or(""));
  const bool teamed_epic = scope && scope->contains(id) && text_is(node, "type", "epic") && !node_has_pr(node);

  // Containment is settled before any source is looked at, so it holds even when the driver read
  // failed.
  if (const auto within = text_at(node, "contained_in"); within && !within->empty())
    return {teamed_epic ? "teamed" : "active", nullptr};

  if (drivers) {
    // A failed read ends the search even if a claim exists, while an absent drivers argument is
    // merely skipped.
    if (drivers->error) return {"unmeasured", nullptr};
    if (drivers->value && drivers->value->is_array()) {
      std::vector<std::string> tokens;
      for (const auto& row : *drivers->value)
        if (const auto n = text_at(row, "node"); n && same_ignoring_case(*n, id))
          tokens.emplace_back(text_at(row, "token").value_or(""));
      // With no matching row, or with stalled tokens only, the fold gives nothing and the claim
      // below gets its say.
      if (auto folded = fold_candidates(tokens, activity)) return {*folded, nullptr};
    }
  }

  if (const auto claimed = claims.find(id); claimed != claims.end() && claimed->second != nullptr) {
    const Json* claim = claimed->second;
    const auto probe = activity.find(holder_token(*claim));
    // Must precede the switch, which dereferences the probe.
    if (probe == activity.end()) return {"unmeasured", claim};
    // A dead claim ends the search without asking the worked rows. The "none" verdict still
    // carries the claim, so a null claim cannot be read as the meaning of "none".
    if (claim_is_dead(*claim, activity)) return teamed_epic ? NodeDriver{"teamed", nullptr} : NodeDriver{"none", claim};
    switch (holder_reading(probe->second)) {
      case HolderReading::Live: return {"active", claim};
      case HolderReading::Unmeasured: return {"unmeasured", claim};
      // Reached only for a claim not marked stale or corrupted, since a stale one with a stalled
      // holder returned above.
      case HolderReading::Stalled: return {"stalled", claim};
    }
  }

  if (teamed_epic) return {"teamed", nullptr};

  // A source not read leaves the question open, but a read value that is not an array counts as
  // naming nobody.
  if (!worked || worked->error || !worked->value) return {"unmeasured", nullptr};
  if (!worked->value->is_array()) return {"none", nullptr};
  const Json* row = nullptr;
  for (const auto& r : *worked->value)
    if (text_at(r, "id") == std::string_view(id)) {
      row = &r;
      break;
    }
  if (row == nullptr) return {"none", nullptr};
  const Json* tokens = member(*row, "tokens");
  if (tokens == nullptr || !tokens->is_array()) return {"unmeasured", nullptr};
  std::vector<std::string> texts;
  for (const auto& t : *tokens)
    if (t.is_string()) texts.push_back(t.get<std::string>());
  // Non-text tokens were dropped above, so a list like [3] counts as empty. An unmapped row stays
  // unmeasured even with a live token in it.
  if (texts.empty() || backlog_ready::truthy(member(*row, "unmapped"))) return {"unmeasured", nullptr};
  return {fold_candidates(texts, activity).value_or("none"), nullptr};
}

// The id must already be in ASCII lower case, because the keys of children are; the recursion
// lowers each child's id for the same reason.
bool subtree_held(const std::string& id, const ChildrenByParent& children, const ClaimsByNode& claims,
                  const HolderActivity& activity, const std::optional<std::set<std::string>>& scope,
                  const std::optional<SourceRead>& worked, const std::optional<SourceRead>& drivers,
                  std::set<std::string>& visited) {
  // The insert is both the mark and the test. A set reused from an earlier call would make an id
  // already in it return false unexamined.
  if (id.empty() || !visited.insert(id).second) return false;
  const auto kids = children.find(id);
  if (kids == children.end()) return false;
  for (const Json* child : kids->second) {
    const Json* successor = member(*child, "superseded_by");
    // Skipping a closed child also skips everything beneath it. A null superseded_by does not
    // close it.
    if (prs::derived_status(*child) == "done" || text_is(*child, "status", "done") ||
        text_is(*child, "status", "superseded") || (successor != nullptr && !successor->is_null()))
      continue;
    const NodeDriver d = node_driver(*child, claims, activity, scope, worked, drivers);
    const auto within = text_at(*child, "contained_in");
    // A claim holds the parent unless it is dead, so one with a stalled or unprobed holder still
    // counts. Containment is excluded from the last test because node_driver calls every contained
    // node that is not teamed "active", with no session behind it.
    if ((d.claim != nullptr && !claim_is_dead(*d.claim, activity)) || d.kind == "teamed" ||
        (d.kind == "active" && d.claim == nullptr && (!within || within->empty())))
      return true;
    if (const auto cid = text_at(*child, "id")) {
      std::string lower(*cid);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (subtree_held(lower, children, claims, activity, scope, worked, drivers, visited)) return true;
    }
  }
  return false;
}

std::vector<std::string> dead_claim_holders(const SourceRead& claims) {
  std::vector<std::string> out;
  if (claims.error || !claims.value || !claims.value->is_array()) return out;
  for (const auto& claim : *claims.value)
    if (stale_state(claim))
      if (auto h = nonempty_holder(claim)) add_once(out, *h);
  return out;
}

// A claims error is reported ahead of an unreadable graph and leaves holders and warnings empty.
ClaimedNodes read_claimed_nodes(const SourceRead& claims, const std::optional<std::vector<Json>>& graph_rows) {
  ClaimedNodes out;
  if (claims.error) {
    out.nodes = SourceRead::failed(*claims.error);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (claims.value && claims.value->is_array())
    for (const auto& claim : *claims.value) {
      const auto key = text_at(claim, "key");
      const auto holder = nonempty_holder(claim);
      // The prefix is matched in exact case, and substr(5) below removes its five characters. The
      // holder is kept whole, unlike the result of holder_token.
      if (!key || !key->starts_with("node:") || stale_state(claim) || !holder) continue;
      pairs.emplace_back(std::string(key->substr(5)), *holder);
    }
  if (!graph_rows) {
    out.nodes = SourceRead::failed("backlog get: graph unreadable");
    return out;
  }
  if (pairs.size() > kClaimedNodeCap) {
    // Built before the resize, so that it reports the full count, as in 20 of 25.
    out.warnings.push_back("stalled_holder: capped at 20 of " + std::to_string(pairs.size()) + " live claims");
    pairs.resize(kClaimedNodeCap);
  }
  Json nodes = Json::array();
  for (const auto& [id, holder] : pairs) {
    const Json* node = entry_by_id(*graph_rows, id);
    // The key may name a slug instead of an id; the slug must match in exact case.
    if (node == nullptr)
      for (const auto& row : *graph_rows)
        if (text_at(row, "slug") == std::string_view(id)) {
          node = &row;
          break;
        }
    if (node == nullptr) {
      out.warnings.push_back("stalled_holder: " + id + " unreadable: not found");
      continue;
    }
    const Json* successor = member(*node, "superseded_by");
    if (prs::derived_status(*node) == "done" || text_is(*node, "status", "done") ||
        text_is(*node, "status", "superseded") || (successor != nullptr && !successor->is_null()))
      continue;
    nodes.push_back(*node);
    // Other open nodes are still returned, but their holders are not put up for checking.
    if (text_is(*node, "priority", "p0") || text_is(*node, "priority", "p1") || node_has_pr(*node))
      add_once(out.holders, holder);
  }
  out.nodes = SourceRead::read(std::move(nodes));
  return out;
}

void sort_driver_rows_pr_first(std::vector<Json>& rows, const std::optional<std::vector<Json>>& graph_rows) {
  if (!graph_rows) return;
  const auto pr_first = [&](const Json& row) {
    const auto n = text_at(row, "node");
    if (!n) return false;
    const Json* node = entry_by_id(*graph_rows, *n);
    // A successor key counts even when null here: the row is not shown first.
    return node != nullptr && !text_is(*node, "status", "done") && !text_is(*node, "status", "superseded") &&
           member(*node, "superseded_by") == nullptr && node_has_pr(*node);
  };
  // Rows with no node, or with one not in the graph, fail the test and stay among the rest in
  // their old order.
  std::stable_partition(rows.begin(), rows.end(), pr_first);
}

}  // namespace jiv::org_board::classify
