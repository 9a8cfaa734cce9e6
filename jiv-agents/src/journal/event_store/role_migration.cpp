/*
 * Turns stored text and JSON from an old set of words into a new one, looking up runs of letters
 * in a fixed table and then patching a few compound names. Single texts go through vocabulary(),
 * JSON values through migrate_value(), and stored events through both by way of rewrite_row(). The
 * store upgrade repeats run_batch(), whose transaction commits rewritten rows together with the
 * position reached in events_meta, until the last batch swaps that position for a marker that
 * makes later calls return at once.
 */
#include "journal/event_store/role_migration.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text/equal.h"
#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"

namespace jiv::role_migration {

using Json = nlohmann::ordered_json;
using event_store::StoreError;
using store_conn::Conn;
using store_conn::SqlError;

namespace {

struct Word {
  std::string_view old_word, new_word;
};

// Old words are lower case; a run of letters is looked up whole, never stemmed.
constexpr std::array<Word, 31> kWords{{
    {"king", "lead"},
    {"kings", "leads"},
    {"crown", "role"},
    {"crowns", "roles"},
    {"crowned", "promoted"},
    {"crowning", "promoting"},
    {"uncrowned", "unpromoted"},
    {"crownless", "unassigned"},
    {"heir", "successor"},
    {"heirs", "successors"},
    {"court", "team"},
    {"courts", "teams"},
    {"reign", "term"},
    {"reigns", "terms"},
    {"reigning", "serving"},
    {"regnal", "generation"},
    {"coronation", "promotion"},
    {"coronations", "promotions"},
    {"coronate", "promote"},
    {"coronated", "promoted"},
    {"coronating", "promoting"},
    {"abdicate", "step_down"},
    {"abdicates", "steps_down"},
    {"abdicated", "stepped_down"},
    {"abdicating", "stepping_down"},
    {"abdication", "departure"},
    {"bestow", "grant"},
    {"bestowed", "granted"},
    {"bestows", "grants"},
    {"bestowing", "granting"},
    {"abdicat", "step_down"},
}};

// Compound names the word pass leaves half translated ("reign_armed" becomes
// "term_armed"); applied in this order, case-sensitively, to every text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCompounds{{
    {"term_armed", "lead_armed"},
    {"term_checkin", "lead_checkin"},
    {"term_dispatch_exception", "lead_dispatch_exception"},
    {"role_succession_reverted", "team_succession_reverted"},
    {"role_ledger", "team_ledger"},
    {"term_eval", "lead_eval"},
    {"jiv agents lead", "jiv agents org"},
}};

// The keys whose string values name roles; every other string is free text.
constexpr std::array<std::string_view, 12> kVocabularyKeys{
    "arm",    "type",   "lane",       "kind",        "event",        "phase",
    "driver", "reason", "state_path", "cancel_path", "checkin_text", "manifest_path"};

// Holds the last seq covered by a committed batch; the batch that writes the marker deletes it.
constexpr std::string_view kProgressKey = "role_vocabulary_v1_seq";

// ASCII only: digits, underscores and the bytes of multi-byte UTF-8 characters are no letters, so
// each ends a run.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The replacement of a run of letters, or nothing when the run is no old word.
const Word* lookup(std::string_view run) {
  // The shortest old words have 4 letters ("king"), the longest 11 ("coronations"). A new table
  // entry outside these bounds, or with a first letter missing from the switch below, would never
  // be found.
  if (run.size() < 4 || run.size() > 11) return nullptr;
  // Every old word starts with one of these; most runs end here.
  switch (lower(run[0])) {
    case 'k':
    case 'c':
    case 'u':
    case 'h':
    case 'r':
    case 'a':
    case 'b':
      break;
    default:
      return nullptr;
  }
  for (const auto& w : kWords) {
    if (w.old_word.size() != run.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < run.size(); ++i) same = lower(run[i]) == w.old_word[i];
    if (same) return &w;
  }
  return nullptr;
}

// A run in capitals gives capitals ("ABDICATE" becomes "STEP_DOWN"), otherwise a leading capital
// gives a leading capital ("KIng" becomes "Lead"), and any other mix gives lower case ("kINGS"
// becomes "leads"). The run must not be empty, since its first letter is read.
void append_cased(std::string& out, std::string_view run, std::string_view word) {
  bool all_upper = std::all_of(run.begin(), run.end(), is_upper);
  if (all_upper) {
    for (char c : word) out += upper(c);
  } else if (is_upper(run[0])) {
    out += upper(word[0]);
    out.append(word.substr(1));
  } else {
    out.append(word);
  }
}

// The search resumes in the old text behind each match, so a replacement is not searched again.
// `from` must not be empty, or the search would never move forward.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t last = 0;
  for (; at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// True when vocabulary() would change the text.
bool touches(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_letter(text[j])) ++j;
    if (lookup(text.substr(i, j - i))) return true;
    i = j;
  }
  // Reached only when the word pass would change nothing, so the raw text is exactly what the
  // compound fixes would see.
  for (const auto& [from, to] : kCompounds)
    if (text.find(from) != std::string_view::npos) return true;
  return false;
}

bool is_vocabulary_key(std::string_view key) {
  return std::find(kVocabularyKeys.begin(), kVocabularyKeys.end(), key) != kVocabularyKeys.end();
}

StoreError sql_error(const SqlError& e) { return StoreError{e.message(), e.busy()}; }

struct StoredRow {
  std::int64_t seq = 0;
  std::string type, line;
};

// The row's new type and line; kept (unchanged) when its fields conflict.
struct Rewrite {
  std::string type, line;
  bool changed = false;
  std::optional<std::string> conflict;
};

// The type column and the line are translated separately, so a line that is not JSON keeps its
// bytes while its type may still change. A conflict puts the old type back too.
Rewrite rewrite_row(const StoredRow& row) {
  Rewrite out;
  out.type = vocabulary(row.type);
  out.line = row.line;
  // Without an escape, the decoded keys and strings are byte ranges of the
  // line itself, so a line that holds no retired word cannot change; most rows
  // end here without being parsed.
  bool may_change = row.line.find('\\') != std::string::npos || touches(row.line);
  if (may_change) {
    if (auto parsed = json_text::parse(row.line)) {
      Json migrated = *parsed;
      if (auto r = migrate_value(migrated, ""); !r) {
        out.conflict = r.error().message();
        out.type = row.type;
        return out;
      }
      // migrate_value() sorts members, so this comparison has to ignore their order. Without it, a
      // row that merely mentions an old word in free text would be written back with different
      // bytes.
      if (!json_text::json_equal(migrated, *parsed))
        out.line = json_text::compact_dumps(migrated, /*ensure_ascii=*/false);
    }
  }
  out.changed = out.type != row.type || out.line != row.line;
  return out;
}

// Leaves a row in the journal for a stored row kept in the old words, so the
// operator can find and mend it; the upgrade itself goes on.
Result<void, SqlError> journal_kept_row(Conn& c, std::int64_t seq, const std::string& reason) {
  // Runs in the batch's open transaction: if the batch fails, this row vanishes with it, and a
  // retry does not leave a second one.
  auto now = time_text::now();
  Json env = Json::object();
  env["ts"] = time_text::rfc3339_ms(now);
  env["type"] = std::string(kRowKeptType);
  env["source"] = "migration";
  env["data"] = Json::object();
  env["data"]["seq"] = seq;
  env["data"]["reason"] = reason;
  event_store::RowInput row;
  row.line = json_text::compact_dumps(env, /*ensure_ascii=*/false);
  auto digest = event_store::sha256(row.line);
  row.row_hash.assign(digest.begin(), digest.end());
  row.event_id = "evt:" + event_store::hex(digest);
  row.ts_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  row.type = std::string(kRowKeptType);
  row.source = "migration";
  JIV_TRY(event_store::insert_v2_row(c, event_store::RowTable::events, row));
  return {};
}

// Asked once without the write lock as a cheap exit, and again inside each batch, where the answer
// can no longer change. The key spelled out here must agree with kMarkerKey.
Result<bool, SqlError> has_marker(Conn& c) {
  JIV_ASSIGN_OR_RETURN(auto v,
                       c.query_int("SELECT EXISTS(SELECT 1 FROM events_meta WHERE key = 'role_vocabulary_v1')"));
  return v.value_or(0) != 0;
}

// One batch inside its own transaction. True when the marker is in place
// afterwards (written here or found).
Result<bool, SqlError> run_batch(Conn& c, const UpgradeOptions& opts, UpgradeReport& report) {
  auto started = std::chrono::steady_clock::now();
  JIV_ASSIGN_OR_RETURN(auto tx, store_conn::Txn::begin_immediate(c));
  auto note_hold = [&] {
    auto held = std::chrono::steady_clock::now() - started;
    report.longest_hold = std::max(report.longest_hold, std::chrono::duration_cast<std::chrono::nanoseconds>(held));
  };
  // Another process may have finished while this one waited for the lock.
  JIV_ASSIGN_OR_RETURN(bool done, has_marker(c));
  if (done) {
    tx.rollback();
    note_hold();
    return true;
  }
  JIV_ASSIGN_OR_RETURN(auto from,
                       c.query_int("SELECT CAST(value AS INTEGER) FROM events_meta WHERE key = ?1", kProgressKey));
  std::vector<StoredRow> rows;
  {
    // The rows are copied out first, so the updates and journal inserts below do not write to
    // events while this SELECT is still stepping through it.
    JIV_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT seq, type, line FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
    st.bind(1, from.value_or(0)).bind(2, opts.batch_rows);
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      rows.push_back(StoredRow{st.col_int(0), st.col_text(1), st.col_text(2)});
    }
  }
  std::optional<store_conn::Stmt> update;
  std::int64_t rewritten = 0, kept = 0;
  for (const auto& row : rows) {
    Rewrite rw = rewrite_row(row);
    if (rw.conflict) {
      JIV_TRY(journal_kept_row(c, row.seq, *rw.conflict));
      ++kept;
      continue;
    }
    if (!rw.changed) continue;
    // Prepared at the first changed row and reused after that. When another row already holds the
    // new hash, the row takes its new text but keeps its old row_hash; event_id is left alone
    // either way.
    if (!update) {
      JIV_ASSIGN_OR_RETURN(auto st,
                           c.prepare("UPDATE events SET type = ?1, line = ?2, row_hash = CASE WHEN EXISTS(SELECT 1 "
                                     "FROM events other WHERE other.row_hash = ?3 AND other.seq <> ?4) THEN row_hash "
                                     "ELSE ?3 END WHERE seq = ?4"));
      update = std::move(st);
    }
    auto digest = event_store::sha256(rw.line);
    update->reset();
    update->bind(1, rw.type).bind(2, rw.line).bind_blob(3, std::vector<std::uint8_t>(digest.begin(), digest.end()));
    update->bind(4, row.seq);
    JIV_TRY(update->run());
    ++rewritten;
  }
  // A short read proves the end was reached, as no other writer can append while the lock is held.
  // Six rows in batches of 3 need a third, empty batch to write the marker; seven end with a batch
  // of 1.
  bool last = static_cast<std::int64_t>(rows.size()) < opts.batch_rows;
  if (last) {
    JIV_TRY(c.run("DELETE FROM events_meta WHERE key = ?1", kProgressKey));
    JIV_TRY(c.exec("INSERT INTO events_meta(key, value) VALUES ('role_vocabulary_v1', '1')"));
  } else {
    // rows cannot be empty here: this branch needs a full read, and the caller raises batch_rows
    // to at least 1.
    JIV_TRY(c.run("INSERT INTO events_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                  kProgressKey, std::to_string(rows.back().seq)));
  }
  JIV_TRY(tx.commit());
  note_hold();
  report.rows_rewritten += rewritten;
  report.rows_kept += kept;
  report.batches += 1;
  report.wrote_marker = last;
  return last;
}

}  // namespace

// For "reign_armed" the word pass copies the underscore, finds no entry for "armed" and gives
// "term_armed"; the compound pass makes that "lead_armed". Compounds also catch text without any
// old word, such as "term_eval".
std::string vocabulary(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!is_letter(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_letter(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    if (const Word* w = lookup(run))
      append_cased(out, run, w->new_word);
    else
      out.append(run);
    i = j;
  }
  for (const auto& [from, to] : kCompounds) replace_all(out, from, to);
  return out;
}

// List elements inherit the list's key, so "king" changes in a list under "reason" but not under
// "tags". Members are moved out during the walk, so a refusal leaves the value partly emptied;
// rewrite_row() passes a copy and drops it.
Result<void, MigrationError> migrate_value(Json& value, std::string_view key) {
  if (value.is_string()) {
    if (is_vocabulary_key(key)) value = vocabulary(value.get_ref<const std::string&>());
    return {};
  }
  if (value.is_array()) {
    for (auto& e : value) JIV_TRY(migrate_value(e, key));
    return {};
  }
  if (!value.is_object()) return {};
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string new_key = vocabulary(it.key());
    Json v = std::move(it.value());
    // Children are migrated before the collision check, so two members that differ only in old and
    // new words count as equal.
    JIV_TRY(migrate_value(v, new_key));
    auto have = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == new_key; });
    if (have != members.end()) {
      if (json_text::json_equal(have->second, v)) continue;
      return Err(MigrationError{"conflicting stored fields for " + new_key + "; migration refused"});
    }
    members.emplace_back(std::move(new_key), std::move(v));
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json rebuilt = Json::object();
  for (auto& [k, v] : members) rebuilt[k] = std::move(v);
  value = std::move(rebuilt);
  return {};
}

Result<UpgradeReport, StoreError> upgrade_event_store(Conn& c, const UpgradeOptions& opts) {
  UpgradeReport report;
  auto marked = has_marker(c);
  if (!marked) return Err(sql_error(marked.error()));
  if (*marked) return report;
  UpgradeOptions o = opts;
  // With 0 the SELECT would read nothing, the batch would not count as short, and rows.back()
  // would be called on an empty vector.
  o.batch_rows = std::max<std::int64_t>(1, o.batch_rows);
  while (true) {
    auto r = run_batch(c, o, report);
    // A failed batch is rolled back whole by its transaction; the batches
    // before it stay, and the next open carries on from their progress.
    if (!r) return Err(sql_error(r.error()));
    if (*r) return report;
  }
}

Result<void, StoreError> upgrade_event_store(Conn& c) {
  JIV_TRY(upgrade_event_store(c, UpgradeOptions{}));
  return {};
}

bool upgrade_registry_rows(std::vector<Json>& rows) {
  bool any = false;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    // Keys are gathered first because erasing and adding members during the iteration would
    // invalidate the iterator.
    std::vector<std::string> old_keys;
    for (auto it = row.begin(); it != row.end(); ++it)
      if (it.key().rfind("crown_", 0) == 0) old_keys.push_back(it.key());
    // The old key goes even when its value loses to the one already there. "crown_scope" becomes
    // "role_scope", but "crown_ledger" becomes "team_ledger" through the compound pass.
    for (const auto& k : old_keys) {
      Json v = std::move(row[k]);
      row.erase(k);
      any = true;
      std::string new_key = vocabulary(k);
      auto have = row.find(new_key);
      if (have == row.end() || have->is_null()) row[new_key] = std::move(v);
    }
  }
  return any;
}

// The new name is fixed here because vocabulary() would turn "source_crown" into "source_role".
Result<bool, MigrationError> migrate_node_provenance(Json& node) {
  if (!node.is_object()) return false;
  auto it = node.find("source_crown");
  if (it == node.end()) return false;
  Json v = std::move(*it);
  node.erase("source_crown");
  auto team = node.find("source_team");
  if (team == node.end()) {
    node["source_team"] = std::move(v);
    return true;
  }
  if (*team == v) return true;
  return Err(MigrationError{"conflicting source_team provenance; migration refused"});
}

}  // namespace jiv::role_migration
