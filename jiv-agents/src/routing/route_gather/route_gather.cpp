/*
 * Collects from the configuration, the embedded model tiers and a benchmark snapshot the inputs
 * that routing works on, and returns them as JSON. fill adds the members a request lacks and
 * leaves those it has; run_mode answers the policy, inventory and dispatch_model requests.
 * Configuration goes through GatherConfig, read once and passed to the internal functions so that
 * the steps of a call see the same values, while the overloads taking a directory read it for
 * themselves. In fill the rows and lanes must be in place first, because the harness tables at the
 * end are derived from them.
 */
#include "routing/route_gather/route_gather.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "config/agents_config/config_json.h"
#include "harness/effort_surface/effort_surface.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_gather/internal/gather_config.h"

namespace jiv::embedded {
// Declared here and defined outside this source; parse_embedded_tiers reads it as a TOML document.
extern const std::string_view model_tiers_toml;
}  // namespace jiv::embedded

namespace jiv::route_gather {

namespace fs = std::filesystem;
using agents_config::ConfigArray;
using agents_config::ConfigTable;
using agents_config::ConfigValue;

namespace {

// A snapshot is a few kilobytes of percentiles; the cap only keeps a wrong file
// from being read whole.
constexpr std::size_t kSnapshotCap = 4 * safe_read::kMiB;

std::string trim_unicode(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// A null table gives null, so lookups can be chained without a test at each step.
const ConfigValue* table_get(const ConfigValue* v, const std::string& key) { return v ? v->get(key) : nullptr; }

// The text of a JSON member when it is a string; empty otherwise.
std::string json_str(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr std::string_view kProfilePrefix = "agents.profiles.";

// An object of the members in order, built member by member and moved in: the
// library's braced form first builds and inspects a list of pairs, and a list
// that cannot be moved from copies every value, which a request's dozens of
// small objects pay for on every spawn.
template <std::size_t N>
Json object_of(std::pair<const char*, Json> (&&members)[N]) {
  Json out = Json::object();
  auto& m = json_text::members(out);
  // Reserving exactly N keeps the appends below from regrowing the list. They do not search for
  // duplicates, so the keys passed in must be distinct.
  m.reserve(N);
  for (auto& [k, v] : members) m.emplace_back(k, std::move(v));
  return out;
}

// An object's member list can only copy its members when it grows (its keys are
// const), so a writer that knows how many members come reserves room first.
void reserve_members(Json& object, std::size_t n) { json_text::members(object).reserve(n); }

}  // namespace

// ---- the configuration, read once per call ----

namespace internal {

GatherConfig GatherConfig::read(const fs::path& cwd) {
  // Only these parts of the files are ever read by the gathering.
  static const agents_config::KeyPath kRead[] = {
      {"routing"}, {"agents", "profiles"}, {"accounts", "records"}, {"providers", "records"}, {"state_dir"}};
  GatherConfig c;
  // cwd is kept because build_inventory_answer needs it again to find the state directory.
  c.cwd = cwd;
  c.doc = agents_config::config_document_for(cwd, kRead);
  return c;
}

// Walks one key at a time and gives null as soon as a step is missing; an empty path gives the
// whole document. The result points into doc, so the config has to outlive it.
const ConfigValue* GatherConfig::at(const agents_config::KeyPath& path) const {
  const ConfigValue* v = doc ? &*doc : nullptr;
  for (const auto& k : path) {
    if (!v) return nullptr;
    v = v->get(k);
  }
  return v;
}

}  // namespace internal

using internal::GatherConfig;

// ---- profiles, lanes and policy ----

std::string toml_str_trim(const ConfigValue* value) {
  // A missing value and one that is not a string both become empty, which callers read as "not
  // set".
  const std::string* s = value ? value->as_string() : nullptr;
  return s ? trim_unicode(*s) : std::string();
}

// The result has the same four members with or without a profile: three texts, empty when unset,
// and by_difficulty, an empty object when unset. Texts are kept as written, not trimmed.
Json profile_fields(const ConfigTable* profile) {
  Json out = Json::object();
  reserve_members(out, 4);
  for (const char* key : {"on_exhausted", "on_low", "on_unknown"}) {
    std::string v;
    if (profile)
      if (auto it = profile->find(key); it != profile->end())
        if (const std::string* s = it->second.as_string()) v = *s;
    out[key] = v;
  }
  Json by = Json::object();
  if (profile)
    if (auto it = profile->find("by_difficulty"); it != profile->end() && it->second.is_table())
      by = agents_config::to_json(it->second);
  out["by_difficulty"] = std::move(by);
  return out;
}

Json lanes_raw_entry(const ConfigValue& entry) { return agents_config::to_json(entry); }

Json lane_entry_for(const ConfigArray& lanes) {
  Json out = Json::array();
  for (const auto& e : lanes) out.push_back(lanes_raw_entry(e));
  return out;
}

namespace internal {

// The second value tells two cases apart: null means no name, no such profile or no lanes list,
// while a list that is present but empty gives an empty array.
std::pair<Json, Json> slot_entry(const GatherConfig& config, const std::optional<std::string>& name) {
  if (!name) return {profile_fields(nullptr), nullptr};
  const ConfigValue* v = config.at({"agents", "profiles", *name});
  const ConfigTable* profile = v ? v->as_table() : nullptr;
  if (!profile) return {profile_fields(nullptr), nullptr};
  Json lanes = nullptr;
  if (auto it = profile->find("lanes"); it != profile->end())
    if (const ConfigArray* a = it->second.as_array()) lanes = lane_entry_for(*a);
  return {profile_fields(profile), std::move(lanes)};
}

Json policy(const GatherConfig& config) {
  const ConfigValue* routing = config.at({"routing"});
  // Enforcement needs a real boolean; the text "true" leaves it off.
  bool enforce = false;
  if (const ConfigValue* e = table_get(routing, "enforce_inventory"))
    if (auto b = e->as_bool()) enforce = *b;
  // Trimmed and lowercased, so " Full " gives "full"; a missing, blank or non-text value becomes
  // "unknown".
  std::string access = text::unicode_lower(toml_str_trim(table_get(routing, "operator_access")));
  if (access.empty()) access = "unknown";
  return Json{{"enforce_inventory", enforce}, {"operator_access", access}};
}

std::vector<std::string> profile_names(const GatherConfig& config) {
  std::vector<std::string> out;
  if (const ConfigValue* p = config.at({"agents", "profiles"}))
    if (const ConfigTable* t = p->as_table())
      for (const auto& [k, v] : *t) out.push_back(k);  // a table keeps its keys in ascending order
  return out;
}

}  // namespace internal

std::pair<Json, Json> slot_entry(const fs::path& cwd, const std::optional<std::string>& name) {
  // The name is tested before GatherConfig::read, so a call without one reads no file.
  if (!name) return {profile_fields(nullptr), nullptr};
  return internal::slot_entry(GatherConfig::read(cwd), name);
}

Json policy(const fs::path& cwd) { return internal::policy(GatherConfig::read(cwd)); }

const std::vector<std::string>& slot_verbs_list() {
  // fill and run_mode put these verbs first, in this order, and append profile names that are not
  // among them.
  static const std::vector<std::string> verbs = {"think", "blueprint", "target", "review", "role"};
  return verbs;
}

// ---- model inventory ----

namespace {

const std::vector<std::string>& band_names() {
  // The order carries meaning: a band's position is its rank, from 0 for "low" to 3 for "max", and
  // built_in_rows compares those ranks.
  static const std::vector<std::string> bands = {"low", "medium", "high", "max"};
  return bands;
}

int band_index(std::string_view band) {
  // Matches the exact lowercase name; -1 marks an unknown band, so callers have to test it before
  // using the result as an index.
  const auto& b = band_names();
  auto it = std::find(b.begin(), b.end(), band);
  return it == b.end() ? -1 : static_cast<int>(it - b.begin());
}

constexpr const char* kMergedKeys[] = {"name",   "harness", "model",           "route",        "account",
                                       "band",   "effort",  "cost_per_mtok_in", "operator_view"};

// The row of `name` in the rows by name, appended (and its name to `names`) when new.
Json& row_for(const std::string& name, std::vector<std::string>& names, Json& rows) {
  // names records the order of first appearance in step with rows. The returned reference points
  // into the member list and may dangle once a later name makes that list grow.
  auto at = rows.find(name);
  if (at != rows.end()) return *at;
  names.push_back(name);
  return json_text::members(rows).emplace_back(name, Json::object()).second;
}

bool blank(const std::string& s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Merges one declared element into the rows by name: a text that is not blank
// replaces the field with the text as written, a blank one leaves it as it was,
// any other value replaces it with its JSON form.
void merge_declared(const ConfigValue& entry, std::vector<std::string>& names, Json& rows) {
  const std::string name = toml_str_trim(entry.get("name"));
  // An element without a usable name has no row to merge into and is dropped.
  if (name.empty()) return;
  Json& row = row_for(name, names, rows);
  // Only these keys are copied, so other settings of an element do not reach the rows. With two
  // elements of one name, the second overrides just the fields it sets.
  for (const char* key : kMergedKeys) {
    const ConfigValue* v = entry.get(key);
    if (!v) continue;
    if (const std::string* s = v->as_string()) {
      if (!blank(*s)) row[key] = *s;
    } else {
      row[key] = agents_config::to_json(*v);
    }
  }
}

Json parse_embedded_tiers() {
  auto doc = agents_config::parse_document(embedded::model_tiers_toml);
  // The document is part of the program, so a parse failure is a broken build rather than bad user
  // input, and there is nothing to fall back on.
  if (!doc) {
    std::fputs("internal error: model_tiers.toml must parse\n", stderr);
    std::abort();
  }
  return agents_config::to_json(*doc);
}

// Gives no value when there is no usable snapshot, and an empty map when a valid one lists no
// usable model. Callers treat both as "no percentile".
std::optional<std::map<std::string, double>> read_snapshot(const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  fs::path file = *root / "cache" / "benchmarks.json";
  std::error_code ec;
  // The copy under cache/ wins when it exists. If neither file exists, the read below fails and
  // the result is empty.
  if (!fs::exists(file, ec)) file = *root / "benchmarks.json";
  auto text = safe_read::read_regular(file, kSnapshotCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A snapshot that does not say when and from where it was fetched is rejected as a whole,
  // whatever its models hold.
  if (json_str(*doc, "fetched_at").empty() || json_str(*doc, "source").empty()) return std::nullopt;
  std::map<std::string, double> out;
  if (auto m = doc->find("models"); m != doc->end() && m->is_array())
    for (const auto& e : *m) {
      const std::string name = json_str(e, "name");
      // A name that is not empty also proves that e is an object, since json_str gives empty text
      // for anything else; the find below relies on that.
      if (name.empty()) continue;
      auto p = e.find("coding_percentile");
      if (p == e.end() || !p->is_number()) continue;
      // A model listed twice keeps its last percentile.
      out[name] = p->get<double>();
    }
  return out;
}

std::string band_for(const Json& row, const std::optional<double>& percentile) {
  std::string band = text::unicode_lower(trim_unicode(json_str(row, "band")));
  // A recognized band in the row wins over the percentile: " High " gives "high" even when the
  // percentile is 55. An unknown word is ignored and the percentile decides.
  if (band_index(band) >= 0) return band;
  if (!percentile) return {};
  // The limits are inclusive: 90 is "high", 89.9 is "medium", 50 is "low" and 49.9 gives an empty
  // band. "max" can only come from the row, not from a percentile.
  if (*percentile >= 90) return "high";
  if (*percentile >= 70) return "medium";
  if (*percentile >= 50) return "low";
  return {};
}

}  // namespace

namespace internal {

Json build_inventory_answer(const GatherConfig& config, const std::vector<std::string>& names, const Json& rows,
                            bool declared) {
  const auto snapshot = read_snapshot(agents_config::state_dir(config.cwd, config.at({"state_dir"})));
  Json out_rows = Json::array();
  // The final size is known, so the rows are built without regrowing the array.
  out_rows.get_ref<Json::array_t&>().reserve(names.size());
  for (const auto& name : names) {
    // A name without a row still gets an answer row with empty fields. The shared empty object
    // gives the reference something to bind to without building one for each name.
    static const Json kEmpty = Json::object();
    auto found = rows.is_object() ? rows.find(name) : rows.end();
    const Json& row = rows.is_object() && found != rows.end() ? *found : kEmpty;
    std::optional<double> percentile;
    // The snapshot is looked up by the row's name, not by its model, so a renamed row finds no
    // percentile.
    if (snapshot)
      if (auto it = snapshot->find(name); it != snapshot->end()) percentile = it->second;
    // The cost keeps whatever JSON type it was declared with, and is null when the row has none.
    Json cost = nullptr;
    if (auto it = row.find("cost_per_mtok_in"); it != row.end()) cost = *it;
    out_rows.push_back(object_of({{"name", name},
                            {"harness", trim_unicode(json_str(row, "harness"))},
                            {"model", trim_unicode(json_str(row, "model"))},
                            {"route", trim_unicode(json_str(row, "route"))},
                            {"account", trim_unicode(json_str(row, "account"))},
                            {"band", band_for(row, percentile)},
                            {"percentile", percentile ? Json(*percentile) : Json(nullptr)},
                            {"effort", trim_unicode(json_str(row, "effort"))},
                            {"cost_per_mtok_in", std::move(cost)},
                            {"operator_view", trim_unicode(json_str(row, "operator_view"))}}));
  }
  const ConfigValue* routing = config.at({"routing"});
  // Any other objective, including a misspelled one or one with blanks around it, quietly leaves
  // this default in place.
  std::string objective = "cheapest-that-clears";
  if (const ConfigValue* o = table_get(routing, "objective"))
    if (const std::string* s = o->as_string(); s && (*s == "best-available" || *s == "prefer-harness")) objective = *s;
  return object_of({{"declared", declared},
                    {"objective", objective},
                    {"prefer_harness", toml_str_trim(table_get(routing, "prefer_harness"))},
                    {"rows", std::move(out_rows)}});
}

// The built-in rows of the embedded tiers document, in ascending name order.
struct BuiltIn {
  // names and rows hold the same entries in the same order; inventory copies them in parallel and
  // relies on that.
  std::vector<std::string> names;
  Json rows = Json::object();
};

BuiltIn built_in_rows() {
  const Json tiers = parse_embedded_tiers();
  std::map<std::string, std::vector<std::string>> reach;
  if (auto r = tiers.find("reachability"); r != tiers.end() && r->is_object())
    for (auto it = r->begin(); it != r->end(); ++it) {
      // The entry is created even when the value is not a list; it then stays empty and fails the
      // size test further down.
      auto& list = reach[it.key()];
      if (it->is_array())
        for (const auto& e : *it)
          if (e.is_string()) list.push_back(e.get<std::string>());
    }
  std::map<std::string, int> static_band;  // sorted by name, as the built-in rows are
  if (auto t = tiers.find("static_tiers"); t != tiers.end() && t->is_object())
    for (auto it = t->begin(); it != t->end(); ++it) {
      const int rank = band_index(it.key());
      // A tier whose key is not a band name is ignored.
      if (rank < 0 || !it->is_array()) continue;
      for (const auto& m : *it) {
        if (!m.is_string()) continue;
        // A model listed under several tiers keeps the highest: under "medium" (1) and "high" (2)
        // it ends as rank 2, whatever the order of the tiers.
        auto [slot, fresh] = static_band.emplace(m.get<std::string>(), rank);
        if (!fresh) slot->second = std::max(slot->second, rank);
      }
    }
  BuiltIn out;
  for (const auto& [model, rank] : static_band) {
    auto r = reach.find(model);
    // A model needs exactly two strings, harness then model id; with any other number it gets no
    // row.
    if (r == reach.end() || r->second.size() != 2) continue;
    Json& row = row_for(model, out.names, out.rows);
    row["name"] = model;
    row["harness"] = r->second[0];
    row["model"] = r->second[1];
    row["band"] = band_names()[rank];
  }
  return out;
}

Json inventory(const GatherConfig& config) {
  // The embedded document is fixed text: read once, its rows are the same every call.
  static const BuiltIn built_in = built_in_rows();
  std::vector<std::string> names = built_in.names;
  Json rows = Json::object();
  const ConfigValue* m = config.at({"routing", "models"});
  const ConfigArray* declared = m ? m->as_array() : nullptr;
  // An upper bound, since a declared element may match a built-in row. With this room no append in
  // the merge makes the list grow, which would copy every row.
  reserve_members(rows, built_in.names.size() + (declared ? declared->size() : 0));
  for (auto it = built_in.rows.begin(); it != built_in.rows.end(); ++it)
    json_text::members(rows).emplace_back(it.key(), *it);
  if (declared)
    for (const auto& e : *declared) merge_declared(e, names, rows);
  // An empty models list counts as not declared, the same as a missing one.
  return build_inventory_answer(config, names, rows, declared && !declared->empty());
}

}  // namespace internal

Json inventory(const fs::path& cwd) { return internal::inventory(GatherConfig::read(cwd)); }

Json build_inventory_answer(const fs::path& cwd, const std::vector<std::string>& names, const Json& rows,
                            bool declared) {
  // Reads the configuration for the state directory and the routing settings only; the rows come
  // from the caller.
  return internal::build_inventory_answer(GatherConfig::read(cwd), names, rows, declared);
}

// ---- input gathering ----

std::vector<std::string> dedup_first_seen(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The set answers only whether a text was seen, while out keeps the order: b, a, b gives b, a.
  std::set<std::string> seen;
  for (const auto& s : items)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

Json canonical(const Json& value) {
  if (value.is_object()) {
    // Holds pointers to the children, so sorting moves no subtree.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // Members are inserted in sorted order at every level, while arrays keep theirs:
    // {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
    for (const auto& [k, v] : members) out[k] = canonical(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(canonical(e));
    return out;
  }
  return value;
}

// Writes the canonical order straight into out, without building a sorted copy first. It appends,
// so text already in out stays.
void append_canonical_compact(std::string& out, const Json& value) {
  if (value.is_object()) {
    // The keys and children are borrowed from value, which must not change during the call.
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
    // Uses the same byte order of keys as canonical, so the two agree on the order of members.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      json_text::append_compact_string(out, members[i].first);
      out += ':';
      append_canonical_compact(out, *members[i].second);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ',';
      first = false;
      append_canonical_compact(out, e);
    }
    out += ']';
  } else {
    json_text::append_compact(out, value);
  }
}

namespace {

void push_member_strings(const Json& list, const char* key, std::vector<std::string>& out) {
  if (!list.is_array()) return;
  for (const auto& e : list)
    if (e.is_object())
      if (auto it = e.find(key); it != e.end() && it->is_string()) out.push_back(it->get<std::string>());
}

// Null means the member is absent or object is not an object; a member holding JSON null gives a
// pointer to that null.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Differs from the merge in inventory: built-in rows are left out, texts are trimmed, and values
// that are not text are ignored.
Json declared_rows(const GatherConfig& config) {
  Json out = Json::object();
  const ConfigValue* m = config.at({"routing", "models"});
  const ConfigArray* a = m ? m->as_array() : nullptr;
  if (!a) return out;
  reserve_members(out, a->size());
  for (const auto& e : *a) {
    const std::string name = toml_str_trim(e.get("name"));
    if (name.empty()) continue;
    auto at = out.find(name);
    if (at == out.end()) {
      // Each new row starts with all eight fields, so readers find empty text rather than a
      // missing member.
      json_text::members(out).emplace_back(
          name, object_of({{"name", name}, {"harness", ""}, {"model", ""}, {"route", ""}, {"account", ""},
                           {"band", ""}, {"effort", ""}, {"operator_view", ""}}));
      // Looked up again because the append may have changed the list, and the old iterator was
      // end() anyway.
      at = out.find(name);
    }
    Json& row = *at;
    // A blank value leaves the field alone, so a second element of the same name overrides only
    // what it fills in.
    for (const char* key : {"harness", "model", "route", "account", "band", "effort", "operator_view"})
      if (std::string v = toml_str_trim(e.get(key)); !v.empty()) row[key] = std::move(v);
  }
  return out;
}

Json account_record_vendors(const GatherConfig& config) {
  Json out = Json::object();
  const ConfigValue* records = config.at({"accounts", "records"});
  // The providers list is used only when accounts.records is absent; one that is present but empty
  // or of another type still takes precedence.
  if (!records) records = config.at({"providers", "records"});
  const ConfigArray* a = records ? records->as_array() : nullptr;
  if (!a) return out;
  for (const auto& r : *a) {
    const std::string* id = r.get("id") ? r.get("id")->as_string() : nullptr;
    // The id is used as written, without trimming, and a repeated id keeps the last vendor.
    if (!id || id->empty()) continue;
    const std::string* route = r.get("route") ? r.get("route")->as_string() : nullptr;
    if (!route || text::trim(*route, text::Blanks::Unicode).empty()) continue;
    // Keeps the text before the first comma or slash, so "a/b,c" gives "a". Without either,
    // find_first_of returns npos and the whole route is kept.
    out[*id] = trim_unicode(std::string_view(*route).substr(0, route->find_first_of(",/")));
  }
  return out;
}

const std::set<std::string_view>& known_harnesses() {
  static const std::set<std::string_view> known = {"pi",     "agy",    "grok",     "codex",  "zcode",
                                                   "claude", "gemini", "opencode", "jivane", "cursor-agent"};
  return known;
}

}  // namespace

// Repeats are kept, in row order; fill removes them after joining the three harness lists.
std::vector<std::string> declared_harness_list(const Json& payload) {
  std::vector<std::string> out;
  const Json* rows = member(payload, "declared_rows");
  if (!rows || !rows->is_object()) return out;
  for (const auto& row : *rows)
    if (const Json* h = member(row, "harness"); h && h->is_string()) out.push_back(h->get<std::string>());
  return out;
}

std::vector<std::string> inventory_harness_list(const Json& payload) {
  std::vector<std::string> out;
  if (const Json* inv = member(payload, "inventory"))
    if (const Json* rows = member(*inv, "rows")) push_member_strings(*rows, "harness", out);
  return out;
}

std::vector<std::string> lanes_provider_list(const Json& payload) {
  std::vector<std::string> out;
  if (const Json* lanes = member(payload, "lanes_raw")) push_member_strings(*lanes, "provider", out);
  return out;
}

Json fill(const Json& payload, const fs::path& cwd) {
  // The copy is a temporary, so this selects the overload below that takes an rvalue, and the
  // caller's payload stays unchanged.
  return fill(Json(payload), cwd);
}

Json fill(Json&& payload, const fs::path& cwd) {
  Json out = std::move(payload);
  // A payload that is not an object comes back as it was.
  if (!out.is_object()) return out;
  // Room for the members filling adds, made once and only when one is missing:
  // growing the member list copies every member (its keys are const, so the
  // library copies rather than moves them), which a complete request never pays.
  std::size_t missing = 0;
  for (const char* key : {"declared_rows", "profile", "lanes_raw", "policy", "account_record_vendors", "inventory",
                          "slot_by_verb", "thread_seatable", "harness_installed", "effort_ok"})
    missing += out.contains(key) ? 0 : 1;
  if (missing > 0) reserve_members(out, out.size() + missing);
  // Every input is read from one reading of the configuration files, so the
  // steps of one call agree with one another; a request that carries them all
  // reads no file.
  std::optional<GatherConfig> read;
  // The configuration is read at the first call and reused afterwards, so a step that finds its
  // member present costs no file access.
  auto config = [&]() -> const GatherConfig& {
    if (!read) read = GatherConfig::read(cwd);
    return *read;
  };
  // A member counts as given once its key exists, even with a null value; that holds for each step
  // below.
  if (!out.contains("declared_rows")) out["declared_rows"] = declared_rows(config());

  std::optional<std::string> profile;
  if (const Json* rb = member(out, "rung_base"); rb && rb->is_string()) {
    const std::string& s = rb->get_ref<const std::string&>();
    // "agents.profiles.review" gives "review"; the prefix alone or any other base leaves the
    // profile unset, and slot_entry then returns empty fields and null lanes.
    if (s.size() > kProfilePrefix.size() && s.compare(0, kProfilePrefix.size(), kProfilePrefix) == 0)
      profile = s.substr(kProfilePrefix.size());
  }
  // One lookup supplies both members, but each is written only if missing, so a request may bring
  // its own lanes and still get the profile from the configuration.
  if (!out.contains("profile") || !out.contains("lanes_raw")) {
    auto [fields, lanes] = internal::slot_entry(config(), profile);
    if (!out.contains("profile")) out["profile"] = std::move(fields);
    if (!out.contains("lanes_raw")) out["lanes_raw"] = std::move(lanes);
  }
  if (!out.contains("policy")) out["policy"] = internal::policy(config());
  if (!out.contains("account_record_vendors")) out["account_record_vendors"] = account_record_vendors(config());
  if (!out.contains("inventory")) out["inventory"] = internal::inventory(config());
  if (!out.contains("slot_by_verb")) {
    std::vector<std::string> verbs = slot_verbs_list();
    for (auto& name : internal::profile_names(config()))
      if (std::find(verbs.begin(), verbs.end(), name) == verbs.end()) verbs.push_back(std::move(name));
    Json by_verb = Json::object();
    reserve_members(by_verb, verbs.size());
    for (const auto& verb : verbs) {
      auto [fields, lanes] = internal::slot_entry(config(), verb);
      // Has to be computed before fields is moved into the entry below.
      const bool overlay = fields["by_difficulty"].is_object() && !fields["by_difficulty"].empty();
      // The verbs are distinct, so each is appended without a search.
      json_text::members(by_verb).emplace_back(verb, object_of({{"rung_base", std::string(kProfilePrefix) + verb},
                                                                {"profile", std::move(fields)},
                                                                {"lanes_raw", std::move(lanes)},
                                                                {"has_overlay", overlay}}));
    }
    out["slot_by_verb"] = std::move(by_verb);
  }

  // Taken from out after the filling above, so rows supplied by the request and rows read from the
  // configuration both count. Declared rows come first, then the inventory, then the lanes.
  std::vector<std::string> harnesses = declared_harness_list(out);
  for (auto& h : inventory_harness_list(out)) harnesses.push_back(std::move(h));
  for (auto& h : lanes_provider_list(out)) harnesses.push_back(std::move(h));
  harnesses = dedup_first_seen(harnesses);
  if (!out.contains("thread_seatable")) {
    Json seat = Json::object();
    // A harness that effort_surface does not declare counts as seatable; a declared one does only
    // when its spawn state is "native".
    for (const auto& h : harnesses)
      seat[h] = effort_surface::is_declared(h) ? effort_surface::spawn_state(h) == "native" : true;
    out["thread_seatable"] = std::move(seat);
  }
  if (!out.contains("harness_installed")) {
    Json installed = Json::object();
    // "Installed" means here that the name is in the fixed set above; nothing on the machine is
    // looked up.
    for (const auto& h : harnesses) installed[h] = known_harnesses().count(h) > 0;
    out["harness_installed"] = std::move(installed);
  }
  if (!out.contains("effort_ok")) {
    Json ok = Json::object();
    const Json* inv = member(out, "inventory");
    const Json* rows = inv ? member(*inv, "rows") : nullptr;
    if (rows && rows->is_array())
      for (const auto& row : *rows) {
        const std::string harness = json_str(row, "harness");
        const std::string effort = json_str(row, "effort");
        // Rows without a harness or an effort have nothing to check and leave no entry.
        if (harness.empty() || text::trim(effort, text::Blanks::Unicode).empty()) continue;
        // The result is a variant, and holding a list of tokens is what counts as the harness
        // accepting this effort.
        const bool takes =
            std::holds_alternative<std::vector<std::string>>(effort_surface::effort_tokens(harness, effort));
        if (!ok.contains(harness)) ok[harness] = Json::object();
        // Keyed by harness and then by the effort as written, so readers must use the untrimmed
        // text. Rows that share both values write the same answer again.
        ok[harness][effort] = takes;
      }
    out["effort_ok"] = std::move(ok);
  }
  return out;
}

// ---- run modes ----

std::pair<Json, Json> tier_leg(const std::string& tier, const Json& request, const fs::path& cwd,
                               const Resolver& resolve) {
  // A missing provider is sent to the resolver as an explicit null.
  const Json* provider = member(request, "provider");
  Json tier_request = Json{{"mode", "tier"},
                           {"tier", trim_unicode(tier)},
                           {"provider", provider ? *provider : Json(nullptr)},
                           {"inventory", inventory(cwd)}};
  const Json answer = resolve(tier_request);
  const Json* model = member(answer, "model");
  const Json* chain = member(answer, "chain");
  // An answer without a model gives null, and a chain that is missing or not a list becomes an
  // empty array, so callers can rely on both shapes.
  return {model ? *model : Json(nullptr), chain && chain->is_array() ? *chain : Json::array()};
}

namespace {

std::optional<std::string> ladder_value(const Json& request, const char* key) {
  const std::string v = trim_unicode(json_str(request, key));
  // A blank setting counts as absent, so the search moves on to the next step of the ladder.
  if (v.empty()) return std::nullopt;
  return v;
}

Json dispatch_model(const Json& request, const fs::path& cwd, const Resolver& resolve) {
  // A pinned model needs no resolver, and its chain holds just the source that chose it.
  auto pinned = [](const std::string& model, const char* source) {
    return Json{{"model", model}, {"source", source}, {"chain", Json::array({source})}};
  };
  auto by_tier = [&](const std::string& tier, const char* label) {
    // The tier goes to the resolver in its own case and only the label is lowercased: a
    // task_difficulty of "High" gives the source "task-difficulty(high)".
    auto [model, chain] = tier_leg(tier, request, cwd, resolve);
    return Json{{"model", std::move(model)},
                {"source", std::string(label) + "(" + text::unicode_lower(tier) + ")"},
                {"chain", std::move(chain)}};
  };
  // The first setting that is not blank decides, so the order is the rule: the explicit model,
  // then the task's model, the task's difficulty, the plan's model and the plan's difficulty. A
  // task's difficulty therefore beats a model pinned by the plan.
  if (auto v = ladder_value(request, "explicit")) return pinned(*v, "explicit");
  if (auto v = ladder_value(request, "task_model")) return pinned(*v, "task-pin");
  if (auto v = ladder_value(request, "task_difficulty")) return by_tier(*v, "task-difficulty");
  if (auto v = ladder_value(request, "plan_model")) return pinned(*v, "plan-default");
  if (auto v = ladder_value(request, "plan_difficulty")) return by_tier(*v, "plan-difficulty");
  // With nothing set the model is null and the resolver is not called.
  return Json{{"model", nullptr},
              {"source", "provider-default(no-difficulty)"},
              {"chain", Json::array({"provider-default(no-difficulty)"})}};
}

}  // namespace

Json run_mode(const Json& request, const fs::path& cwd, const Resolver& resolve) {
  const std::string mode = json_str(request, "mode");
  if (mode == "policy") return policy(cwd);
  if (mode == "dispatch_model") return dispatch_model(request, cwd, resolve);
  // An unknown or missing mode gives an empty object, not an error.
  if (mode != "inventory") return Json::object();
  // Read once here so that the inventory and the profile names come from the same state of the
  // files.
  const GatherConfig config = GatherConfig::read(cwd);
  const Json inv = internal::inventory(config);
  Json out = Json::object();
  for (const char* key : {"declared", "objective", "prefer_harness", "rows"})
    out[key] = inv.contains(key) ? inv[key] : Json(nullptr);
  std::vector<std::string> verbs = slot_verbs_list();
  // Profiles named like a built-in verb are not repeated, and an empty name is left out.
  for (auto& name : internal::profile_names(config))
    if (!name.empty() && std::find(verbs.begin(), verbs.end(), name) == verbs.end()) verbs.push_back(std::move(name));
  out["verbs"] = verbs;
  return out;
}

}  // namespace jiv::route_gather
