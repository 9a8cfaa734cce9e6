/*
 * Turns the rows of the decision store into a listing, and a listing into the law in force for a
 * subject. list_core checks the asked state, reads the store and hands the rows to list_core_over,
 * which indexes retractions and supersessions, reads the graph when a coordination ruling calls
 * for it, then filters, classifies, sorts and scopes the decisions. current_law_core takes the
 * same path for live laws and reduces the result to a verdict. The caller's GraphCache is shared
 * between calls, so a non-empty graph read by one listing serves the next.
 */
#include "backlog/decisions/listing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/decisions_cli.h"
#include "backlog/decisions/internal/print.h"
#include "backlog/pr_url/pr_url.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "client/verbs/py_text.h"
#include "graph/nodes/node_ref.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/law_match.h"

namespace jiv::backlog::decisions_cli {

namespace {

// Operator rulings carry earned authority only from the day authority was
// stamped on them; older ones were recorded before it meant anything.
constexpr std::string_view kLawCutover = "2026-08-21T00:00:00Z";

// The id is matched after lowering; artifact and marker go unchanged into the retired row's
// lifecycle_evidence.
struct Graduation {
  std::string_view id, artifact, marker;
};
// Decisions replaced by an artifact that now enforces them.
constexpr Graduation kGraduations[] = {
    {"d-1ca0e711", "test:cli/tests/integration/test_graph_cli.py::test_new_p0_requires_breaking_acknowledgment",
     "test_passed:cli/tests/integration/test_graph_cli.py::test_new_p0_requires_breaking_acknowledgment"},
};

// The states a query may ask for. A row can also end as "unknown", which is absent here, so
// list_core refuses it as a filter.
constexpr std::string_view kStates[] = {"all", "live", "retired", "expired", "unscoped", "retracted", "superseded"};

// Ids pass through here before they are compared, so "D-AA" in a supersedes member finds the
// decision "d-aa".
std::string lower_text(const Json& row, std::string_view key) { return text::unicode_lower(text_of(row, key)); }

// A missing or null event type counts as a decision; a different string, or a value that is not a
// string, does not.
bool is_decision(const Json& row) {
  auto t = row.find("_event_type");
  return t == row.end() || t->is_null() || (t->is_string() && t->get_ref<const std::string&>() == "operator_decision");
}

// A retraction must name its type, so an untyped row is a decision and cannot retract one.
bool is_retraction(const Json& row) {
  auto t = row.find("_event_type");
  return t != row.end() && t->is_string() && t->get_ref<const std::string&>() == "decision_retracted";
}

// Removes `key` as a swap-remove does: the last member takes its place.
void swap_remove(Json& row, std::string_view key) {
  auto& members = json_text::members(row);
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (at == members.end()) return;
  const std::size_t index = static_cast<std::size_t>(at - members.begin());
  if (index + 1 == members.size()) {
    row.erase(std::string(key));
    return;
  }
  // Taking b out of {a, b, c, d} gives {a, d, c}. The values are moved out of the old members, so
  // row must not be read again until the assignment after the loop replaces it.
  Json rebuilt = Json::object();
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    if (i == index)
      rebuilt[members.back().first] = std::move(members.back().second);
    else
      rebuilt[members[i].first] = std::move(members[i].second);
  }
  row = std::move(rebuilt);
}

// Truthy as the rows' optional members are read: not null, false, 0, empty text or empty collection.
bool truthy_value(const Json* v) { return backlog_ready::truthy(v); }

struct Coord {
  std::string state;
  std::optional<std::string> evidence;
};

// Follows the ruling's reference to a node or a pull request. A reference that does not lead to
// exactly one graph node leaves the ruling "unscoped", since there is nothing definite to read its
// end from.
Coord coord_lifecycle(const Json& row, const graph_store::Rows& graph) {
  auto ref = derive_coord_expiry_ref(row, graph);
  if (!ref) return {"unscoped", std::nullopt};
  const std::string kind = text_of(*ref, "kind");
  if (kind == "node") {
    const std::string id = text_of(*ref, "node_id");
    const Json* found = nullptr;
    int count = 0;
    for (const Json& node : graph)
      if (const std::string* nid = graph_store::entry_id_ref(node); nid && *nid == id) {
        found = &node;
        ++count;
      }
    // No match and several matches end alike; passing this check also means found is not null.
    if (count != 1) return {"unscoped", std::nullopt};
    if (backlog_ready::node_is_open(*found)) return {"live", std::nullopt};
    Json evidence = nullptr;
    // The completion time is preferred to the supersession's verified_at. With neither, evidence
    // stays null and the text ends in "closed at None".
    if (auto c = found->find("completed_at"); c != found->end() && truthy_value(&*c)) {
      evidence = *c;
    } else if (auto s = found->find("supersession"); s != found->end() && s->is_object()) {
      if (auto v = s->find("verified_at"); v != s->end()) evidence = *v;
    }
    return {"expired", fmt::format("node {} closed at {}", id, python_str(evidence))};
  }
  if (kind == "pr") {
    const std::string repo = text::unicode_lower(text_of(*ref, "repository"));
    auto num = ref->find("number");
    // An unsigned number above INT64_MAX would change its value in the signed conversion below, so
    // it is refused first.
    if (num == ref->end() || !num->is_number_integer() ||
        (num->is_number_unsigned() && num->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return {"unscoped", std::nullopt};
    const std::int64_t number = num->get<std::int64_t>();
    const Json* candidate = nullptr;
    int count = 0;
    if (!repo.empty())
      for (const Json& node : graph)
        for (const auto& pr : node_ref::node_pr_refs(node))
          if (pr.number == number) {
            auto slug = pr_link::repo_slug_from_url(pr.url);
            if (slug && text::unicode_lower(*slug) == repo) {
              candidate = &node;
              ++count;
            }
            // The node's first reference with this number settles the node, whether or not its
            // repository matched, so one node adds at most one to count.
            break;
          }
    if (count != 1) return {"unscoped", std::nullopt};
    // Any other merge_status, or none at all, leaves the ruling live.
    if (lower_text(*candidate, "merge_status") == "merged")
      return {"expired", fmt::format("PR {}#{} merged", client_verbs::ev_str(*ref, "repository"), number)};
    return {"live", std::nullopt};
  }
  return {"unscoped", std::nullopt};
}

}  // namespace

std::filesystem::path decisions_journal() { return decision_index::default_state_path() / "decisions.jsonl"; }

// Missing, non-string and empty members read alike. A row without ts therefore falls below the law
// cutover and sorts after the dated rows.
std::string text_of(const Json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto v = row.find(key);
  return v != row.end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::string decision_lane(const Json& row) {
  auto a = row.find("authority_source");
  if (a == row.end() || !a->is_string()) return "unattributed";
  const std::string& source = a->get_ref<const std::string&>();
  // The decide door records a lead's ruling as "role": the team's own word for it.
  if (source == "team" || source == "role" || source == "agent") return "coord";
  if (source == "beastmode") return "grant";
  // The timestamps are compared as text, byte by byte. The cutover instant itself counts as law,
  // while "2026-08-21T00:00:00.500Z" does not, because "." sorts before "Z".
  if (source == "operator" || source == "chat_attested")
    return text_of(row, "ts") >= kLawCutover ? "law" : "unattributed";
  return "unattributed";
}

std::string python_str(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return json_text::compact_dumps(value, false);
}

Json review_row(const Json& row) {
  Json out = Json::object();
  // This list also fixes the order of the output keys, whatever their order in row.
  for (const char* key : {"decision_id", "lane", "ts", "decision", "rationale", "authority_source", "lifecycle"})
    if (auto v = row.find(key); v != row.end() && !v->is_null()) out[key] = *v;
  return out;
}

Json sort_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(sort_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Json keeps insertion order, so adding the keys in sorted order is what sorts the object.
  // Arrays keep their order; just their elements are rebuilt.
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sort_keys(value.at(k));
  return out;
}

bool decision_id_shaped(std::string_view text) {
  // The bounds are the two prefix characters plus 4 or 32 digits. The prefix must be lower case,
  // though the digits may be either.
  if (text.size() < 6 || text.size() > 34 || !text.starts_with("d-")) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Result<ListOut, std::string> list_core(const ListQuery& query, GraphCache& graph) {
  // Checked first, so a refused state reads no store and prints nothing.
  if (query.state && std::find(std::begin(kStates), std::end(kStates), *query.state) == std::end(kStates))
    return Err(std::string("state must be live, retired, expired, superseded, retracted, unscoped, or all"));
  const auto journal = decisions_journal();
  // A store that does not exist is told from a failed read by the opening words of the error text.
  // It gives an empty listing, so this test must follow any change to that wording.
  auto read = decision_index::read_store_rows_counted(journal);
  decision_index::StoreRows store;
  if (read)
    store = std::move(*read);
  else if (!read.error().starts_with("no decision store"))
    return Err(std::move(read.error()));
  if (store.damaged != 0)
    print::err(fmt::format("decide: {} damaged row(s) in {} were skipped. Run `jiv backlog decide-reindex` to recover "
                           "them.\n",
                           store.damaged, journal.string()));
  return list_core_over(std::move(store.rows), store.damaged, graph, query);
}

ListOut list_core_over(std::vector<Json> rows, std::size_t damaged, GraphCache& graph, const ListQuery& query) {
  // The latest retraction of each decision, by (ts, reason).
  std::unordered_map<std::string, std::pair<std::string, std::string>> retractions;
  // Both indexes are filled before any decision is classified, so a retraction or superseder
  // counts wherever it stands in the store.
  for (const Json& row : rows) {
    if (!is_retraction(row)) continue;
    std::string key = lower_text(row, "target_decision_id");
    if (key.empty()) continue;
    std::pair<std::string, std::string> value{text_of(row, "ts"), text_of(row, "reason")};
    // try_emplace is given a copy, so value is still whole for the comparison and the move that
    // may follow.
    auto [it, fresh] = retractions.try_emplace(key, value);
    if (!fresh && value > it->second) it->second = std::move(value);
  }
  // These point into rows, which must not grow or change until the loop over decisions is done.
  std::vector<const Json*> decisions;
  for (const Json& row : rows)
    if (is_decision(row)) decisions.push_back(&row);
  // The newest superseder of each decision, by (ts, decision_id).
  std::unordered_map<std::string, std::pair<std::string, std::string>> superseders;
  for (const Json* row : decisions) {
    std::string key = lower_text(*row, "supersedes");
    if (key.empty()) continue;
    std::pair<std::string, std::string> value{text_of(*row, "ts"), text_of(*row, "decision_id")};
    auto [it, fresh] = superseders.try_emplace(key, value);
    if (!fresh && value > it->second) it->second = std::move(value);
  }

  std::optional<std::string> graph_warning;
  // The check covers decisions of every subject, ahead of the filters. A failed read leaves the
  // cache as it was and is kept as a warning for the coordination rulings below.
  if (!graph || graph->empty()) {
    bool coord = std::any_of(decisions.begin(), decisions.end(), [](const Json* r) { return decision_lane(*r) == "coord"; });
    if (coord) {
      auto read = read_graph_entries();
      if (read)
        graph = std::move(*read);
      else
        graph_warning = fmt::format("the graph could not be read ({})", read.error());
    }
  }
  static const graph_store::Rows kNoRows;
  const graph_store::Rows& graph_rows = graph ? *graph : kNoRows;

  const bool filtering = query.subject && !query.subject->empty();
  std::optional<Matcher> matcher;
  std::optional<std::string> id_filter;
  // No subject keeps every decision, an empty one keeps none, and any other goes to the matcher. A
  // subject shaped like an id can also select the decision with that id.
  if (filtering) {
    matcher.emplace(graph_rows, *query.subject);
    std::string_view t = text::trim(*query.subject, text::Blanks::Unicode);
    if (decision_id_shaped(t)) id_filter = text::unicode_lower(t);
  }

  std::unordered_set<std::string> seen;
  std::vector<Json> kept;
  for (const Json* source : decisions) {
    const std::string identity = lower_text(*source, "decision_id");
    if (query.subject) {
      // An empty subject names nothing, so it keeps nothing; its label still reads "(all)".
      bool keep = filtering && ((id_filter && identity == *id_filter) || matcher->matches(text_of(*source, "subject")));
      if (!keep) continue;
    }
    // The first row of an identity in store order wins, even over a newer one. This comes after
    // the subject filter but before the lane and state filters, so a row those drop still hides
    // its later duplicates.
    if (!seen.insert(identity).second) continue;
    Json row = *source;
    // Set apart from the state, so a retracted decision still names its superseder; null stands
    // for none.
    if (auto s = superseders.find(identity); s != superseders.end())
      row["superseded_by"] = s->second.second;
    else
      row["superseded_by"] = nullptr;
    const std::string lane = decision_lane(row);
    row["lane"] = lane;
    std::string state;
    // The order of the branches is the precedence: retracted, superseded, retired, and then what
    // the lane decides.
    if (auto r = retractions.find(identity); r != retractions.end()) {
      state = "retracted";
      row["lifecycle_reason"] = r->second.second;
    } else if (superseders.count(identity)) {
      state = "superseded";
    } else if (auto g = std::find_if(std::begin(kGraduations), std::end(kGraduations),
                                     [&](const Graduation& gr) { return text::unicode_lower(gr.id) == identity; });
               g != std::end(kGraduations)) {
      state = "retired";
      row["lifecycle_reason"] = "graduated to enforced artifact";
      row["lifecycle_evidence"] = Json{{"artifact", g->artifact}, {"marker", g->marker}};
    } else if (lane == "unattributed") {
      state = "unscoped";
    } else if (lane == "law" || lane == "grant") {
      state = "live";
    } else {
      Coord c = coord_lifecycle(row, graph_rows);
      state = c.state;
      if (c.evidence) row["lifecycle_evidence"] = *c.evidence;
      // Without the graph the state just worked out says nothing about a ruling that points
      // somewhere, so it becomes "unknown". A row with neither an expiry_ref nor a subject keeps
      // its state.
      if (graph_warning) {
        auto ref = row.find("expiry_ref");
        auto subject = row.find("subject");
        if ((ref != row.end() && truthy_value(&*ref)) || (subject != row.end() && truthy_value(&*subject))) {
          state = "unknown";
          row["lifecycle_reason"] = *graph_warning;
        }
      }
    }
    row["lifecycle"] = state;
    if (query.lane && *query.lane != lane) continue;
    // An "unknown" row passes any state filter, so an unreadable graph does not silently hide
    // rulings.
    if (query.state && *query.state != "all" && *query.state != state && state != "unknown") continue;
    // Must follow the last added key, since whichever key is last moves into the gap.
    swap_remove(row, "_event_type");
    kept.push_back(std::move(row));
  }
  // Descending by time, then by id as written: at equal times "d-03" comes before "d-01".
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return std::pair(text_of(a, "ts"), text_of(a, "decision_id")) > std::pair(text_of(b, "ts"), text_of(b, "decision_id"));
  });

  ListOut out;
  out.damaged = damaged;
  std::string note;
  if (query.unsplit) {
    out.rows = std::move(kept);
  } else {
    Json split = law_match::scope_split_rows(std::move(kept));
    if (auto k = split.find("kept"); k != split.end() && k->is_array())
      for (auto& r : *k) out.rows.push_back(std::move(r));
    note = text_of(split, "note");
  }
  out.label = (filtering ? *query.subject : std::string("(all)")) + note;
  return out;
}

Json current_law_verdict(const std::vector<std::string>& ids) {
  Json v = Json::object();
  v["status"] = ids.empty() ? "none" : ids.size() == 1 ? "single" : "conflict";
  v["decision_ids"] = ids;
  if (ids.size() == 1) v["decision_id"] = ids.front();
  return v;
}

Result<Json, std::string> current_law_core(std::string_view subject, GraphCache& graph) {
  std::string t(text::trim(subject, text::Blanks::Unicode));
  // The law lane also keeps out "unknown" rows, which arise just for coordination rulings.
  auto listed = list_core({t, "law", "live", false}, graph);
  if (!listed) return Err(std::move(listed.error()));
  // A damaged row might be a law or the retraction of one, so no verdict is given over the rows
  // that remain.
  if (listed->damaged != 0)
    return Err(fmt::format("decision index has {} damaged {}; current law is unknown", listed->damaged,
                           listed->damaged == 1 ? "row" : "rows"));
  std::vector<std::string> ids;
  for (const Json& row : listed->rows) ids.push_back(text_of(row, "decision_id"));
  Json answer = Json::object();
  answer["canonical_subject"] = t;
  answer["current_law"] = current_law_verdict(ids);
  return answer;
}

Json rulings_result(const std::filesystem::path& dir, std::string_view status, std::optional<std::string> detail) {
  Json r = Json::object();
  r["status"] = status;
  // A path may hold bytes that are not UTF-8, which the JSON library refuses to dump by default.
  r["dir"] = text::utf8_lossy(dir.string());
  r["scanned"] = 0;
  r["skipped"] = Json::array();
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  r["rulings"] = Json::array();
  return r;
}

}  // namespace jiv::backlog::decisions_cli
