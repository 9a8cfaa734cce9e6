/*
 * Notices when the registry store comes up without rows it held before, and keeps a mark of the
 * loss until they are back. reset_evidence compares the imported rows with the newest snapshot or
 * the agents journal and builds the mark, a JSON object whose missing list holds row keys. The
 * mark lives under the key reset in registry_meta, where later opens read it, and it is also
 * journaled and announced. mark_restored tells whether the missing keys are all present again, and
 * clear_reset deletes the mark. Both forms of reset_row_key must agree, since stored keys are
 * compared as text.
 */
#include "registry/state/store_reset.h"
#include "registry/state/internal/process_state.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "journal/events/events.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/row_helpers.h"
#include "registry/state/journal_held.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::registry_store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kSnapshotPrefix = "registry.json.";

// The first of the two names that exists decides: if agents is there but is not an array, the
// result is null and entries is not tried. The pointer leads into `doc` and lives as long as it
// does.
const Json* rows_of(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  for (const char* k : {"agents", "entries"}) {
    auto it = doc.find(k);
    if (it != doc.end()) return it->is_array() ? &*it : nullptr;
  }
  return nullptr;
}

// The newest rolling snapshot: their stamps sort as their times do.
std::optional<fs::path> newest_snapshot(const fs::path& registry) {
  // Errors are taken as codes, so a missing snapshot directory simply means there is no snapshot.
  std::error_code ec;
  fs::directory_iterator it(registry.parent_path() / "registry-snapshots", ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A name that is the prefix and nothing more has no stamp to sort by.
    if (name.rfind(kSnapshotPrefix, 0) != 0 || name.size() <= std::string_view(kSnapshotPrefix).size()) continue;
    if (!best || name > best->filename().string()) best = it->path();
  }
  return best;
}

}  // namespace

// The session id comes before the name: a row with name w1 and session s1 gives "session:s1", and
// with an empty session id "name:w1". The prefixes keep a name from matching an equal session id.
// A row with neither gives an empty key.
std::string reset_row_key(const Json& row) {
  if (!row.is_object()) return {};
  auto sid = row.find("harness_session_id");
  if (sid != row.end() && sid->is_string() && !sid->get<std::string>().empty())
    return "session:" + sid->get<std::string>();
  auto name = row.find("name");
  if (name != row.end() && name->is_string()) return "name:" + name->get<std::string>();
  return {};
}

// The same key from a decoded row. If it drifted from the JSON form, a row put back would not be
// recognised as one of the missing.
std::string reset_row_key(const state::RegistryEntry& row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) return "session:" + *row.harness_session_id;
  return "name:" + row.name;
}

namespace {

// The keys of the rows a document holds.
std::unordered_set<std::string> row_keys(const Json* rows) {
  // No rows at all give an empty set, so everything held elsewhere counts as missing.
  std::unordered_set<std::string> keys;
  if (rows)
    for (const auto& r : *rows) keys.insert(reset_row_key(r));
  return keys;
}

// Each failure on the way, from no snapshot to text that does not parse, means no evidence and not
// an error, which lets reset_evidence go on to the journal.
std::optional<Json> snapshot_evidence(const fs::path& registry, const Json* now) {
  auto snap = newest_snapshot(registry);
  if (!snap) return std::nullopt;
  auto text = safe_read::read_regular(*snap, safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  const Json* held = rows_of(*doc);
  if (!held || held->empty()) return std::nullopt;
  auto present = row_keys(now);
  Json missing = Json::array();
  for (const auto& r : *held) {
    std::string key = reset_row_key(r);
    // A row without a key cannot be looked for, so it is not listed, though it still counts in
    // snapshot_rows. If the snapshot holds a, b and c and the import has b, missing lists a and c,
    // snapshot_rows is 3 and rows is 1.
    if (!key.empty() && !present.count(key)) missing.push_back(key);
  }
  if (missing.empty()) return std::nullopt;
  Json mark = Json::object();
  mark["detected_at"] = time_text::now_rfc3339_ms();
  mark["snapshot"] = snap->string();
  mark["snapshot_rows"] = held->size();
  mark["rows"] = now ? now->size() : 0;
  mark["missing"] = std::move(missing);
  return mark;
}

// The same comparison against the keys the journal shows as held. The mark then has journal in
// place of snapshot, which reset_warning uses to choose its wording.
std::optional<Json> journal_evidence(const fs::path& registry, const Json* now) {
  auto held = journal_held_rows(registry.parent_path() / "events.jsonl");
  if (!held || held->keys.empty()) return std::nullopt;
  auto present = row_keys(now);
  Json missing = Json::array();
  for (const auto& key : held->keys)
    if (!present.count(key)) missing.push_back(key);
  if (missing.empty()) return std::nullopt;
  Json mark = Json::object();
  mark["detected_at"] = time_text::now_rfc3339_ms();
  mark["journal"] = held->store.string();
  mark["journal_rows"] = held->keys.size();
  mark["rows"] = now ? now->size() : 0;
  mark["missing"] = std::move(missing);
  return mark;
}

}  // namespace

std::optional<Json> reset_evidence(const fs::path& registry, const Json& imported, bool tables_lost) {
  if (!registry.has_parent_path()) return std::nullopt;
  const Json* now = rows_of(imported);
  // Snapshots are kept only once the tables hold the registry, so they speak
  // for a lost store alone; the journal also speaks for a store that came up
  // empty in a home whose agents it recorded.
  if (tables_lost)
    if (auto mark = snapshot_evidence(registry, now)) return mark;
  // When the tables were not lost, an import with rows ends the matter here. When they were, even
  // a partly filled import is checked against the journal.
  if (!tables_lost && now && !now->empty()) return std::nullopt;
  return journal_evidence(registry, now);
}

Result<void, state::StateError> record_reset(store_conn::Conn& c, const fs::path& registry, const Json& mark) {
  // There is one mark per store: a newer one replaces the older.
  auto r = c.run(
      "INSERT INTO registry_meta(key,value) VALUES ('reset',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      json_text::compact_dumps(mark, false));
  if (!r) return Err(failure(registry, r.error().message()));
  return {};
}

std::optional<Json> reset_mark(store_conn::Conn& c) {
  // Asked on every open of the registry: compiled once per connection.
  auto st = c.cached("SELECT value FROM registry_meta WHERE key='reset'");
  if (!st) return std::nullopt;
  // The cached statement stays with the connection, so it has to be rewound on every way out for
  // the next call to start afresh.
  store_conn::Rewind rewind(*st);
  auto row = (*st)->step();
  // A failed step, no row and a null value all read as no mark.
  if (!row || !*row || (*st)->is_null(0)) return std::nullopt;
  // The view belongs to the current row, so it is parsed while building the return value, before
  // the rewind runs.
  return reset_mark_of((*st)->col_view(0));
}

std::optional<Json> reset_mark_of(std::string_view stored) {
  auto mark = json_text::parse(stored);
  if (!mark || !mark->is_object()) return std::nullopt;
  return mark;
}

void journal_reset(const fs::path& registry, const Json& mark) {
  if (!registry.has_parent_path() || registry.parent_path().empty()) return;
  events::EventEmitter emitter(registry.parent_path() / "events.jsonl", "daemon");
  Json data = Json::object();
  data["kind"] = "registry_store_reset";
  data["pid"] = static_cast<int64_t>(::getpid());
  data["verb"] = state::invocation_verb();
  // Copies whichever fields the mark has, so one loop serves snapshot and journal marks.
  for (const char* k : {"detected_at", "snapshot", "snapshot_rows", "journal", "journal_rows", "rows"})
    if (auto it = mark.find(k); it != mark.end()) data[k] = *it;
  // Only the number of missing keys goes into the event, not the keys.
  if (auto it = mark.find("missing"); it != mark.end() && it->is_array()) data["missing"] = it->size();
  (void)emitter.emit("integrity_warning", data);
}

std::string reset_warning(const fs::path& database, const Json& mark) {
  auto text = [&](const char* k) {
    auto it = mark.find(k);
    return it != mark.end() && it->is_string() ? it->get<std::string>() : std::string("?");
  };
  // A list counts by its length and an unsigned number as itself; anything else gives 0, so an
  // incomplete mark still makes a warning.
  auto count = [&](const char* k) -> size_t {
    auto it = mark.find(k);
    if (it == mark.end()) return 0;
    if (it->is_array()) return it->size();
    return it->is_number_unsigned() ? it->get<size_t>() : 0;
  };
  // A mark that names neither source takes the snapshot wording, with "?" where the path would be.
  std::string line =
      mark.contains("snapshot") || !mark.contains("journal")
          ? fmt::format(
                "jiv agents: registry store {} came up without {} of the {} rows its snapshot {} holds (reset found "
                "{}); restore them with `jiv-agents registry-commit` from that snapshot",
                database.string(), count("missing"), count("snapshot_rows"), text("snapshot"), text("detected_at"))
          : fmt::format(
                "jiv agents: registry store {} came up without {} of the {} rows the agents journal {} shows held "
                "(reset found {}); restore them with `jiv-agents registry-commit`",
                database.string(), count("missing"), count("journal_rows"), text("journal"), text("detected_at"));
  // Paths may hold control characters or line feeds; escaping them keeps the warning on one line.
  return text::visible_controls(line, text::LineFeeds::Escape);
}

void announce_reset(const fs::path& database, const Json& mark) {
  std::string line = reset_warning(database, mark);
  // The note is set even when the line is not printed because a warning was already shown in this
  // process.
  state::internal::reset_note() = line;
  announce_warning(line);
}

void announce_warning(std::string_view line) {
  // The exchange sets the flag and reads its old value in one step, so a process prints one such
  // line at most, whichever caller comes first.
  if (state::internal::reset_announced().exchange(true)) return;
  std::string shown = text::visible_controls(line, text::LineFeeds::Escape);
  std::fprintf(stderr, "%s\n", shown.c_str());
}

// Passing nullopt clears the note.
void note_reset(std::optional<std::string> line) { state::internal::reset_note() = std::move(line); }

std::optional<std::string> take_reset_note() {
  auto& note = state::internal::reset_note();
  std::optional<std::string> out = std::move(note);
  // A moved-from optional still counts as holding a value, so without this reset the next call
  // would return a note again.
  note.reset();
  return out;
}

// The keys passed to `has` are in the form reset_row_key gives. A mark without a missing list
// counts as restored, while an entry that is not a string can never be matched and keeps the
// answer false.
bool mark_restored(const Json& mark, const std::function<bool(const std::string&)>& has) {
  auto it = mark.find("missing");
  if (it == mark.end() || !it->is_array()) return true;
  for (const auto& k : *it)
    if (!k.is_string() || !has(k.get<std::string>())) return false;
  return true;
}

// Succeeds as well when there is no mark to delete.
Result<void, state::StateError> clear_reset(store_conn::Conn& c, const fs::path& registry) {
  if (auto r = c.exec("DELETE FROM registry_meta WHERE key='reset'"); !r)
    return Err(failure(registry, r.error().message()));
  return {};
}

}  // namespace jiv::registry_store
