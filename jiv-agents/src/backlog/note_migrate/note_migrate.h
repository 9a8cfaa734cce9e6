#pragma once
// The way out of the legacy `progress_notes` lists of node rows: their census
// and fingerprint, the migration of each node's notes into the note journal
// under a prepared manifest, and the `backlog notes` verb that reaches them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::note_migrate {

using json_text::Json;

/// A row's legacy notes: its `progress_notes` without the comment thread's
/// "comment" and "reply" entries.
std::vector<Json> notes_of(const Json& row);

/// "sha256:" and the 64 hex digits of the SHA-256 of the value's compact JSON.
std::string notes_hash(const Json& value);

/// Unicode scalar values of a string value, else 0.
std::uint64_t char_len(const Json* value);

/// The census totals object of the rows: `nodes_scanned`, `nodes_with_notes`,
/// `total_notes`, `total_chars` and one `nodes` entry per node with legacy notes.
Json census(const graph_store::Rows& rows);

/// The `inventory` command: the census of the store at `graph` printed; the exit code.
int run_inventory(const std::filesystem::path& graph, bool json);

/// One manifest entry.
struct ManifestEntry {
  std::string node_id;
  std::string source_hash;
  std::optional<std::string> state;
  std::optional<std::string> details;
  std::optional<std::string> author_session;
  std::optional<std::string> author_harness;
};

/// The manifest's entries, or the load's message.
Result<std::vector<ManifestEntry>, std::string> load_manifest(const std::filesystem::path& path);

/// The judgement of one row.
struct AlreadyMigrated {};
struct Evacuate {};
struct Migrate {
  ManifestEntry entry;
};
struct Refuse {
  std::string reason;
};
using RowVerdict = std::variant<AlreadyMigrated, Evacuate, Migrate, Refuse>;

/// How `row` stands against the manifest.
RowVerdict judge(const Json& row, const std::vector<ManifestEntry>& manifest);

/// Copies of all rows, the row `id` migrated: notes gone, the entry's state and
/// details set (or, evacuating, the state removed) and the migration marker set.
graph_store::Rows build_candidate(graph_store::Rows rows, const std::string& id, const ManifestEntry* entry,
                                  bool evacuate);

/// The migrated rows for one manifest entry.
using BuildCandidate = std::function<graph_store::Rows(graph_store::Rows rows)>;
/// Replaces the rows by the migration's candidate.
graph_store::MutationStep migrate_step(BuildCandidate build);
/// The frame run for one manifest entry, with the migration's own hook;
/// nothing when written, else what the entry records.
std::optional<std::string> run_entry(const std::filesystem::path& graph_path, BuildCandidate build,
                                     const graph_store::Hook* hook);

/// The `migrate` command: a dry run, or with `apply` each planned row written
/// whole under the graph lock with its journal records; the receipt printed; the exit code.
int run_migrate(const std::filesystem::path& graph, const std::optional<std::filesystem::path>& manifest, bool apply,
                bool json);

/// The `backlog notes` verb on the words after `notes`; the exit code.
int run_notes(const std::vector<std::string>& words);

}  // namespace jiv::backlog::note_migrate
