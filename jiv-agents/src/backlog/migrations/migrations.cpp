/*
 * Holds the row edits behind the migration verbs, all done in memory on pointers into the caller's
 * rows, so the caller sees the changes and decides whether to store them. Migrations that take an
 * `apply` flag first collect candidates and build a receipt, return there on a dry run, and edit
 * rows only afterwards. The history entries they append are also read back: the entry left by the
 * move from p0 to p1 is how the rollback finds its rows.
 */
#include "backlog/migrations/migrations.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"

namespace jiv::backlog::migrations {

namespace {

// Gives null for a missing key and for a row that is not an object, so callers need no type check.
// The pointer leads into the row and should not be kept across adding or erasing keys.
const Json* member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// Stricter than the opposite of `is_unset`: false, 0 and an empty string count as present here.
bool present_not_null(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v && !v->is_null();
}

bool is_string(const Json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

void erase(Json& row, std::string_view key) {
  if (row.is_object()) row.erase(std::string(key));
}

// The rollback entry swaps the two bands and has a different source, so `migration_marker` does
// not take it for a forward move.
Json p0_entry(bool rollback, const std::string& ts) {
  Json e = Json::object();
  e["from"] = rollback ? "p1" : "p0";
  e["to"] = rollback ? "p0" : "p1";
  e["prior_priority"] = rollback ? "p1" : "p0";
  e["source"] = rollback ? "migrate-priorities-rollback" : "migrate-priorities";
  e["ts"] = ts;
  return e;
}

Json band_entry(const std::string& band, const char* source, const std::string& ts) {
  Json e = Json::object();
  e["value"] = band;
  e["source"] = source;
  e["ts"] = ts;
  return e;
}

// Changes only A to Z, so the bytes of other UTF-8 letters stay intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::optional<std::string> trimmed_text(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(text::trim(v->get_ref<const std::string&>(), text::Blanks::Unicode));
}

// Everything other than "low" and "medium" ranks as high, so callers must pass a known band.
int band_rank(const std::string& band) { return band == "low" ? 0 : band == "medium" ? 1 : 2; }

// The band a row's size, priority and type give: the highest of them.
std::optional<std::string> derived_band(const Json& row) {
  // Each table that knows its field's value gives a vote and the highest wins: size "s" gives low
  // and priority "P1" gives high, so the row is high. A missing, non-string or unknown value gives
  // no vote, and with no votes there is no band.
  static const std::map<std::string, std::string> kSize = {{"S", "low"}, {"M", "medium"}, {"L", "high"}};
  static const std::map<std::string, std::string> kPriority = {
      {"p0", "high"}, {"p1", "high"}, {"p2", "medium"}, {"p3", "low"}};
  static const std::map<std::string, std::string> kType = {
      {"bug", "high"}, {"epic", "medium"}, {"feature", "medium"}, {"roadmap", "medium"}};
  std::optional<std::string> best;
  auto consider = [&](const std::map<std::string, std::string>& table, std::optional<std::string> key) {
    if (!key) return;
    auto it = table.find(*key);
    if (it == table.end()) return;
    if (!best || band_rank(it->second) > band_rank(*best)) best = it->second;
  };
  auto size = trimmed_text(row, "size");
  consider(kSize, size ? std::optional<std::string>(upper_ascii(*size)) : std::nullopt);
  auto priority = trimmed_text(row, "priority");
  consider(kPriority, priority ? std::optional<std::string>(lower_ascii(*priority)) : std::nullopt);
  auto type = trimmed_text(row, "type");
  consider(kType, type ? std::optional<std::string>(lower_ascii(*type)) : std::nullopt);
  return best;
}

// A row without an id yields null, so the list of ids stays as long as the list of candidates.
Json id_value(const Json& row) {
  const Json* id = member(row, "id");
  return id ? *id : Json(nullptr);
}

}  // namespace

// ---- row rules and text forms ----

bool is_unset(const Json& row, std::string_view key) {
  // Missing, null, false, zero, an empty string and an empty container all count as unset.
  const Json* v = member(row, key);
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  // Has to come before the signed test, which is also true for unsigned numbers in this JSON
  // library.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 0;
  if (v->is_number_integer()) return v->get<std::int64_t>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// Keeps the rows whose `archived_at` is unset, in their order. The pointers hold only while the
// vector is neither resized nor reordered.
LiveRows live_of(std::vector<Json>& rows) {
  LiveRows out;
  for (auto& r : rows)
    if (is_unset(r, "archived_at")) out.push_back(&r);
  return out;
}

// Sorts object keys at every depth, while arrays keep their order because it carries meaning.
Json sorted_json(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_json(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_json(v.at(k));
  return out;
}

// Appends to an existing array; a missing value, or one of another type, is replaced by a new
// array with this single entry.
void push_history(Json& row, std::string_view key, Json entry) {
  if (!row.is_object()) return;
  auto it = row.find(key);
  if (it != row.end() && it->is_array()) {
    it->push_back(std::move(entry));
    return;
  }
  row[std::string(key)] = Json::array({std::move(entry)});
}

void set(Json& row, std::string_view key, Json value) {
  if (row.is_object()) row[std::string(key)] = std::move(value);
}

// A missing id reads "?", while an id that is present but null reads "None".
std::string id_text(const Json& row) {
  const Json* id = member(row, "id");
  if (!id) return "?";
  if (id->is_string()) return id->get<std::string>();
  return py_repr(id);
}

// A null pointer and a JSON null both give "None", so an absent field and a null one look the same
// in a refusal text.
std::string py_repr(const Json* value) {
  if (!value || value->is_null()) return "None";
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  if (value->is_string()) return text::python_repr(value->get_ref<const std::string&>());
  return json_text::compact_dumps(*value, false);
}

// Accepts a band in any ASCII case with blanks around it: " High " gives "high", and "urgent"
// gives nothing.
std::optional<std::string> normalize_difficulty(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t = lower_ascii(std::string(text::trim(v.get_ref<const std::string&>(), text::Blanks::Unicode)));
  if (t == "low" || t == "medium" || t == "high") return t;
  return std::nullopt;
}

// ---- legacy p0 ----

bool migration_marker(const Json& row) {
  // One entry must match all three fields. The marker stays in the history after a rollback, so it
  // says that the row was moved once, not that it is at p1 now.
  const Json* h = member(row, "priority_history");
  if (!h || !h->is_array()) return false;
  for (const auto& e : *h)
    if (is_string(member(e, "source"), "migrate-priorities") && is_string(member(e, "from"), "p0") &&
        is_string(member(e, "to"), "p1"))
      return true;
  return false;
}

Outcome migrate_legacy_p0(LiveRows& rows, bool apply, const std::string& ts) {
  std::vector<Json*> candidates;
  std::int64_t already = 0;
  for (Json* r : rows) {
    // p0 belongs only to rows that block everything; the comparison is exact.
    if (is_string(member(*r, "priority"), "p0") && is_unset(*r, "blocks_everything")) candidates.push_back(r);
    // Counted apart from the candidates: a row that was moved and rolled back is at p0 with a
    // marker, and adds to both counts.
    if (migration_marker(*r)) ++already;
  }
  auto n = static_cast<std::int64_t>(candidates.size());
  Json receipt = Json::object();
  receipt["already_migrated"] = already;
  receipt["legacy_p0"] = n;
  receipt["rebanded_to_p1"] = n;
  // On a dry run all candidates still remain; the value drops to 0 only after the edits below.
  receipt["remaining_unacknowledged_p0"] = n;
  if (!apply) return receipt;
  for (Json* r : candidates) {
    // Once at p1 the row is no longer a candidate, so a second apply adds no further entry.
    push_history(*r, "priority_history", p0_entry(false, ts));
    set(*r, "priority", "p1");
  }
  receipt["remaining_unacknowledged_p0"] = 0;
  return receipt;
}

Outcome rollback_legacy_p0(LiveRows& rows, const std::string& ts) {
  std::int64_t restored = 0;
  for (Json* r : rows) {
    // Needs both the marker and a current p1: a row set to p2 since the migration keeps that
    // choice, and a row that was p1 from the start has no marker.
    if (!is_string(member(*r, "priority"), "p1") || !migration_marker(*r)) continue;
    push_history(*r, "priority_history", p0_entry(true, ts));
    set(*r, "priority", "p0");
    ++restored;
  }
  Json receipt = Json::object();
  receipt["restored_to_p0"] = restored;
  return receipt;
}

// ---- model_tier to difficulty ----

Outcome migrate_model_tier(LiveRows& rows, bool apply, const std::string& ts) {
  struct Candidate {
    Json* row;
    std::optional<std::string> band;
  };
  std::vector<Candidate> candidates;
  // Any entry here refuses the whole migration before the first edit, so rows are never left half
  // migrated.
  std::set<std::string> hand_picked;
  for (Json* r : rows) {
    if (!present_not_null(*r, "model_tier")) continue;
    Candidate c{r, normalize_difficulty(*member(*r, "model_tier"))};
    const Json* d = member(*r, "difficulty");
    // With a model_tier of "high", the row is ready if difficulty is missing or also high, and not
    // if it is "low". An unknown model_tier is ready only if difficulty is already a valid band,
    // and a non-null difficulty that is no band is never ready.
    bool ready;
    if (!d || d->is_null()) {
      ready = c.band.has_value();
    } else if (auto have = normalize_difficulty(*d)) {
      // Without a model band the row already has its band; only the retired key goes.
      ready = !c.band || *c.band == *have;
    } else {
      ready = false;
    }
    if (!ready) hand_picked.insert(id_text(*r));
    candidates.push_back(c);
  }
  if (!hand_picked.empty()) {
    std::vector<std::string> listed;
    for (const auto& c : candidates)
      if (hand_picked.count(id_text(*c.row)))
        listed.push_back(fmt::format("{} model_tier={} difficulty={}", id_text(*c.row),
                                     py_repr(member(*c.row, "model_tier")), py_repr(member(*c.row, "difficulty"))));
    std::string text;
    // Lists at most eight rows: eleven would show eight and then "(+3 more)".
    for (size_t i = 0; i < listed.size() && i < 8; ++i) text += (i ? ", " : "") + listed[i];
    if (listed.size() > 8) text += fmt::format(" ... (+{} more)", listed.size() - 8);
    return Err(
        "rows need a hand-picked band before migrating; pick it with `jiv backlog update <id> --difficulty <band>` "
        "(which also clears the retired key): " +
        text);
  }
  Json ids = Json::array();
  for (const auto& c : candidates) ids.push_back(id_value(*c.row));
  Json receipt = Json::object();
  receipt["apply"] = apply;
  receipt["candidate_count"] = static_cast<std::int64_t>(candidates.size());
  receipt["candidates"] = std::move(ids);
  if (!apply) return receipt;
  for (const auto& c : candidates) {
    // The band was copied into the candidate beforehand, so erasing the key loses nothing needed
    // below.
    erase(*c.row, "model_tier");
    if (!c.band) continue;
    // An existing difficulty is left as it stands, since the check above proved it to be the same
    // band. The history entry is added in either case.
    if (!present_not_null(*c.row, "difficulty")) set(*c.row, "difficulty", *c.band);
    push_history(*c.row, "difficulty_history", band_entry(*c.band, "migration", ts));
  }
  receipt["migrated"] = static_cast<std::int64_t>(candidates.size());
  return receipt;
}

// ---- difficulty backfill ----

Outcome backfill_difficulty(LiveRows& rows, bool apply, const std::string& ts) {
  std::int64_t already = 0;
  Json candidates = Json::array(), skipped = Json::array();
  std::vector<std::pair<Json*, std::string>> planned;
  for (Json* r : rows) {
    // Any non-null value counts as a band already set, even one that is not a known word, so the
    // backfill never overwrites it.
    if (present_not_null(*r, "difficulty")) {
      ++already;
      continue;
    }
    auto band = derived_band(*r);
    // A row still carrying the retired key waits for the model_tier migration.
    if (!band || present_not_null(*r, "model_tier")) {
      skipped.push_back(id_text(*r));
      continue;
    }
    // The band is fixed during this pass, so the rows listed in the receipt are exactly those
    // edited below.
    planned.emplace_back(r, *band);
    candidates.push_back(id_text(*r));
  }
  Json receipt = Json::object();
  receipt["already_band"] = already;
  receipt["apply"] = apply;
  receipt["candidates"] = candidates;
  receipt["skipped"] = std::move(skipped);
  // On a dry run this stays empty although candidates are listed; on apply the two lists are
  // equal.
  receipt["written"] = apply ? candidates : Json::array();
  if (!apply) return receipt;
  for (auto& [r, band] : planned) {
    set(*r, "difficulty", band);
    push_history(*r, "difficulty_history", band_entry(band, "backfill", ts));
  }
  return receipt;
}

// ---- __updated_at residue ----

Outcome migrate_updated_at(LiveRows& rows, bool apply) {
  // Tests only that the key exists, so a row whose `__updated_at` is null is a candidate too.
  std::vector<Json*> candidates;
  for (Json* r : rows)
    if (member(*r, "__updated_at")) candidates.push_back(r);
  Json ids = Json::array();
  for (Json* r : candidates) ids.push_back(id_value(*r));
  Json receipt = Json::object();
  receipt["apply"] = apply;
  receipt["candidate_count"] = static_cast<std::int64_t>(candidates.size());
  receipt["candidates"] = std::move(ids);
  receipt["removed"] = 0;
  if (!apply) return receipt;
  // Erasing a key changes the row in place and moves no row, so the other candidate pointers
  // remain valid.
  for (Json* r : candidates) erase(*r, "__updated_at");
  receipt["removed"] = static_cast<std::int64_t>(candidates.size());
  return receipt;
}

}  // namespace jiv::backlog::migrations
