/*
 * Moves the legacy notes of node rows into the note journal and puts a short digest in their
 * place. A first pass reads the store and sorts rows into unchanged, unresolved or planned;
 * without `apply` the receipt is made from that plan alone. With `apply`, planned rows go one at a
 * time: a hook judges the stored row again and appends the journal records, the candidate rows are
 * written, and a fresh read confirms the result. The journal must be filled before the write,
 * because the write drops the notes from the row. One unresolved row is enough to make the exit
 * code 1.
 */
#include "backlog/note_migrate/note_migrate.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/note_migrate/internal/process_state.h"
#include "base/time_text/time_text.h"
#include "graph/db/note_history.h"
#include "graph/store/node_state.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::note_migrate {

namespace fs = std::filesystem;
using graph_store::Rows;
using graph_store::StoreError;

namespace {

// A manifest is a prepared list of a few thousand entries at most; anything
// larger (or a FIFO or device in its place) is refused unread.
constexpr std::size_t kManifestCap = 16 * 1024 * 1024;
// The digest that replaces a node's notes must stay readable at a glance.
constexpr std::size_t kDigestBudget = 5000;

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A member of the wrong type reads the same as an absent one, so `"state": 5` in a manifest counts
// as no state.
std::optional<std::string> str_member(const Json& obj, const char* key) {
  auto v = obj.find(key);
  if (v == obj.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The first entry with the id wins. The pointer reaches into `manifest`, so it holds only while
// that vector is left alone; `judge` copies the entry into its verdict for this reason.
const ManifestEntry* entry_for(const std::vector<ManifestEntry>& manifest, std::string_view id) {
  for (const auto& e : manifest)
    if (e.node_id == id) return &e;
  return nullptr;
}

std::string now_isoformat() { return time_text::isoformat(time_text::now()); }

// An absent author becomes JSON null, so the state's source keys are present either way.
Json author_value(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Totals of the apply loop, raised only after a row passes its readback. `digested` and `verified`
// rise together.
struct Counters {
  std::uint64_t archived = 0, digested = 0, details = 0, verified = 0;
};

// Both forms put exactly one line on stdout. The JSON form carries the unresolved reasons inside
// the object; the text form sends them to stderr and prints only their number.
void print_receipt(bool json, std::size_t scanned, std::uint64_t archived, std::uint64_t digested,
                   std::uint64_t details, std::uint64_t unchanged,
                   const std::vector<std::pair<std::string, std::string>>& unresolved, std::uint64_t verified) {
  if (json) {
    Json r = Json::object();
    r["scanned"] = scanned;
    r["archived_notes"] = archived;
    r["digested_nodes"] = digested;
    r["legacy_details_archived"] = details;
    r["unchanged"] = unchanged;
    r["unresolved"] = Json::array();
    for (const auto& [id, reason] : unresolved) r["unresolved"].push_back(Json{{"node_id", id}, {"reason", reason}});
    r["history_verified"] = verified;
    std::string line = json_text::compact_dumps(r, false) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return;
  }
  for (const auto& [id, reason] : unresolved) say(fmt::format("unresolved {}: {}\n", id, reason));
  std::string line = fmt::format(
      "scanned={} archived_notes={} digested_nodes={} legacy_details_archived={} unchanged={} unresolved={} "
      "history_verified={}\n",
      scanned, archived, digested, details, unchanged, unresolved.size(), verified);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

// Stops at the first bad entry, so a caller gets the whole list or none of it. The index in a
// message counts from 0: a third entry without a hash gives "manifest[2] missing source_hash".
Result<std::vector<ManifestEntry>, std::string> load_manifest(const fs::path& path) {
  auto text = safe_read::read_regular(path, kManifestCap);
  if (!text) return Err(fmt::format("manifest read: {}", text.error().reason));
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err(fmt::format("manifest json: {}", error));
  const Json* list = nullptr;
  if (doc->is_array())
    list = &*doc;
  else if (doc->is_object())
    if (auto e = doc->find("entries"); e != doc->end() && e->is_array()) list = &*e;
  if (!list) return Err(std::string(R"(manifest must be an array or {"entries": [...]})"));
  std::vector<ManifestEntry> entries;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    ManifestEntry m;
    // An element that is no object, such as 7, is reported as missing its node_id.
    auto id = e.is_object() ? str_member(e, "node_id") : std::nullopt;
    if (!id) return Err(fmt::format("manifest[{}] missing node_id", i));
    auto hash = str_member(e, "source_hash");
    if (!hash) return Err(fmt::format("manifest[{}] missing source_hash", i));
    m.node_id = *id;
    m.source_hash = *hash;
    // State and details are optional: where one is absent, the row keeps its own value and `judge`
    // counts that value against the budget.
    m.state = str_member(e, "state");
    m.details = str_member(e, "details");
    if (auto a = e.find("author"); a != e.end() && a->is_object()) {
      m.author_session = str_member(*a, "session_id");
      m.author_harness = str_member(*a, "harness");
    }
    entries.push_back(std::move(m));
  }
  return entries;
}

// Depends on the row and the manifest alone, so the plan and the hook under the lock can ask the
// same question of different reads. The order of the checks matters: a marked row that still has
// notes is refused before any entry is looked up, and a manifest entry outranks a terminal status,
// so a done node with an entry is digested, not evacuated.
RowVerdict judge(const Json& row, const std::vector<ManifestEntry>& manifest) {
  const std::vector<Json> notes = notes_of(row);
  const bool marked = row.is_object() && row.contains("note_history");
  const std::string* id = graph_store::entry_id_ref(row);
  if (!notes.empty() && marked) return Refuse{"row is migrated but still carries progress_notes"};
  if (!notes.empty()) {
    if (const ManifestEntry* e = id ? entry_for(manifest, *id) : nullptr) {
      // The hash covers the legacy notes only, so a new comment or reply does not make the
      // manifest stale, while an added progress note does.
      if (notes_hash(Json(notes)) != e->source_hash) return Refuse{"source_hash mismatch (stale manifest)"};
      auto own_details = row.find("details");
      // What counts is the text the node would show afterwards: the entry's details if given, else
      // the row's own, and likewise for the state. Details of 3000 and a state of 2000 fit the
      // limit exactly; a state of 2001 makes 5001 and is refused.
      std::uint64_t details = e->details ? node_state::count_prose(*e->details)
                                         : char_len(own_details == row.end() ? nullptr : &*own_details);
      std::uint64_t state = 0;
      if (e->state) {
        state = node_state::count_prose(*e->state);
      } else if (auto cs = row.find("current_state"); cs != row.end() && cs->is_object()) {
        if (auto body = cs->find("body"); body != cs->end()) state = char_len(&*body);
      }
      if (details + state <= kDigestBudget) return Migrate{*e};
      return Refuse{fmt::format("digest over budget: details={} state={} total={} limit={}", details, state,
                                details + state, kDigestBudget)};
    }
    // Finished nodes need no digest, so they can go without a manifest entry; any other status
    // needs one.
    auto status = row.find("status");
    if (status != row.end() && status->is_string() && (*status == "done" || *status == "superseded")) return Evacuate{};
    return Refuse{"open node has no manifest entry"};
  }
  if (marked) return AlreadyMigrated{};
  // In a run this is reached by a row that the manifest names although it has neither legacy notes
  // nor the marker.
  return Refuse{"no notes to migrate but row is not marked migrated"};
}

// Works on the full row set because the step replaces all rows at once; rows with another id pass
// through untouched, and an unknown id changes nothing.
Rows build_candidate(Rows rows, const std::string& id, const ManifestEntry* entry, bool evacuate) {
  for (Json& row : rows) {
    const std::string* rid = graph_store::entry_id_ref(row);
    if (!rid || *rid != id || !row.is_object()) continue;
    // Must be read before `current_state` is replaced. In the tests a row without a state counts
    // as revision 0, so its first digest gets revision 1.
    const std::uint64_t revision = node_state::row_revision(row);
    row.erase("progress_notes");
    if (entry && entry->state) {
      // Built from an empty object, so no member of the former state is carried over.
      Json state = Json::object();
      state["body"] = *entry->state;
      state["revision"] = revision + 1;
      state["updated_at"] = now_isoformat();
      state["source_session_id"] = author_value(entry->author_session);
      state["source_harness"] = author_value(entry->author_harness);
      row["current_state"] = std::move(state);
    }
    if (entry && entry->details) row["details"] = *entry->details;
    if (evacuate) row.erase("current_state");
    row["note_history"] = Json{{"migrated_at", now_isoformat()}};
  }
  return rows;
}

// The returned step owns `build`, but whatever `build` captured by reference must still outlive
// the step's run.
graph_store::MutationStep migrate_step(BuildCandidate build) {
  return [build = std::move(build)](Rows& rows) -> Result<graph_store::StepAnswer, StoreError> {
    rows = build(std::move(rows));
    return graph_store::StepAnswer::write;
  };
}

// Whatever the hook or the store reported, the caller gets one fixed text, which becomes the
// reason in the receipt.
std::optional<std::string> run_entry(const fs::path& graph_path, BuildCandidate build, const graph_store::Hook* hook) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, hook,
                                      migrate_step(std::move(build)));
  if (out) return std::nullopt;
  return std::string("apply failed; row left intact");
}

// Exit code 2 is kept for `apply` without a manifest; an unreadable store or manifest gives 1
// before any row is judged.
int run_migrate(const fs::path& graph, const std::optional<fs::path>& manifest_path, bool apply, bool json) {
  auto rows = graph_store::read_rows(graph);
  if (!rows) {
    say(fmt::format("jiv-agents backlog-notes: {}\n", rows.error().message()));
    return 1;
  }
  std::vector<ManifestEntry> manifest;
  if (manifest_path) {
    auto loaded = load_manifest(*manifest_path);
    if (!loaded) {
      say(fmt::format("jiv-agents backlog-notes: {}\n", loaded.error()));
      return 1;
    }
    manifest = std::move(*loaded);
  } else if (apply) {
    say("jiv-agents backlog-notes: --apply needs --manifest <file>\n");
    return 2;
  }
  std::vector<std::pair<std::string, RowVerdict>> plan;
  std::vector<std::pair<std::string, std::string>> unresolved;
  std::uint64_t unchanged = 0, all_notes = 0;
  for (const Json& row : *rows) {
    const std::vector<Json> notes = notes_of(row);
    all_notes += notes.size();
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id) continue;
    const bool marked = row.contains("note_history");
    // A row with no notes, no entry and no marker is skipped and shows up only in `scanned`.
    const bool work = !notes.empty() || entry_for(manifest, *id);
    if (!work && !marked) continue;
    RowVerdict v = judge(row, manifest);
    if (std::holds_alternative<AlreadyMigrated>(v))
      ++unchanged;
    else if (auto* r = std::get_if<Refuse>(&v))
      unresolved.emplace_back(*id, r->reason);
    else
      plan.emplace_back(*id, std::move(v));
  }
  if (!apply) {
    // The dry run's note total covers every row, refused ones included, and the planned rows stand
    // for the digested ones. Archived details and verified rows are 0 because nothing was written.
    print_receipt(json, rows->size(), all_notes, plan.size(), 0, unchanged, unresolved, 0);
    return unresolved.empty() ? 0 : 1;
  }
  Counters c;
  for (const auto& [id, verdict] : plan) {
    // Lives outside the hook so that the readback can see it; it stays 0 unless the hook got
    // through all its appends.
    std::uint64_t records = 0;
    const Migrate* migrate = std::get_if<Migrate>(&verdict);
    const ManifestEntry* entry = migrate ? &migrate->entry : nullptr;
    const bool evacuate = std::holds_alternative<Evacuate>(verdict);
    const std::string node = id;
    // Under the graph lock, with the rows as stored: judged again, so a row
    // another writer changed or migrated meanwhile is never written stale.
    graph_store::Hook hook = [&, node](const Rows& stored) -> Result<void, StoreError> {
      const Json* row = nullptr;
      for (const Json& r : stored)
        if (const std::string* rid = graph_store::entry_id_ref(r); rid && *rid == node) {
          row = &r;
          break;
        }
      // The row was removed between the plan and the lock; refusing keeps its notes out of the
      // journal.
      if (!row) return Err(StoreError::refused(fmt::format("{} vanished", node)));
      RowVerdict again = judge(*row, manifest);
      if (std::holds_alternative<AlreadyMigrated>(again))
        return Err(StoreError::refused(fmt::format("{} already migrated", node)));
      if (auto* r = std::get_if<Refuse>(&again)) return Err(StoreError::refused(fmt::format("{}: {}", node, r->reason)));
      const std::string reason = evacuate ? "terminal_evacuated" : "note_migrated";
      const std::optional<std::string> session = entry ? entry->author_session : std::nullopt;
      const std::optional<std::string> harness = entry ? entry->author_harness : std::nullopt;
      const std::uint64_t prior = node_state::row_revision(*row);
      // Taken from the stored row, not from the planning read, so the journal gets what the write
      // is about to remove.
      const std::vector<Json> notes = notes_of(*row);
      for (std::size_t i = 0; i < notes.size(); ++i)
        if (auto a = note_history::append(graph, node, reason, prior, i, notes[i], session, harness); !a)
          return Err(StoreError::refused(fmt::format("history write failed: {}", a.error().message())));
      std::uint64_t count = notes.size();
      auto stored_details = row->find("details");
      // The old details are kept in the journal only when the new text is shorter, for example 5
      // characters replacing 21. The record has no position because it is not an item of the notes
      // list.
      if (migrate && entry->details && stored_details != row->end() && stored_details->is_string() &&
          node_state::count_prose(*entry->details) < char_len(&*stored_details)) {
        if (auto a = note_history::append(graph, node, "details_archived", prior, std::nullopt,
                                          Json{{"details", *stored_details}}, session, harness);
            !a)
          return Err(StoreError::refused(fmt::format("history write failed: {}", a.error().message())));
        ++count;
      }
      records = count;
      return {};
    };
    // Called before `run_entry` takes the lock, so a test's own write can get in here.
    if (auto& before = internal::before_write_hook()) before(node);
    auto failed = run_entry(
        graph, [&](Rows r) { return build_candidate(std::move(r), node, entry, evacuate); }, &hook);
    if (failed) {
      unresolved.emplace_back(node, *failed);
      continue;
    }
    // Success is judged from a new read, not from the write's answer. A failed read leaves
    // `marked` false, and the row ends up unresolved.
    auto after = graph_store::read_rows(graph);
    bool marked = false;
    if (after)
      for (const Json& r : *after)
        if (const std::string* rid = graph_store::entry_id_ref(r); rid && *rid == node) {
          marked = notes_of(r).empty() && r.contains("note_history");
          break;
        }
    std::size_t journal = 0;
    if (auto page = note_history::read(graph, node, 0, std::numeric_limits<std::size_t>::max())) journal = page->total;
    // All three must hold: the journal has records for the node, the row is marked and free of
    // legacy notes, and this run's hook recorded something.
    if (journal > 0 && marked && records > 0) {
      ++c.digested;
      ++c.verified;
      c.archived += records;
      if (migrate && entry->details) ++c.details;
    } else {
      unresolved.emplace_back(node, "readback verification failed");
    }
  }
  print_receipt(json, rows->size(), c.archived, c.digested, c.details, unchanged, unresolved, c.verified);
  return unresolved.empty() ? 0 : 1;
}

}  // namespace jiv::backlog::note_migrate
