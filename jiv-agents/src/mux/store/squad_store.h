#pragma once
// The workspace store, `squads.json`: every workspace the mux opened (a "squad"
// in identifiers and files) with its origins, members, tab templates and tab
// snapshots, the counter that keeps pane ids unique across server restarts, and
// the records of outside stops and removals of agents.
//
// The whole store is one JSON document, read whole and rewritten whole. Readers
// take no lock and rely on writers replacing the file by rename; writers hold the
// flock of `squads.json.lock` from before their read until after the rename, so
// their read-modify-write cycles never interleave. Each workspace identity has a
// generation counter; a writer passes the generations it last saw and learns
// which workspaces another writer moved on in the meantime.
//
// A damaged file is never overwritten: writers refuse it, and `load` moves text
// that does not parse aside. A document of a newer format version is left where
// it is, read as empty and refused to writers, so an older build sharing the
// agents home with a newer one loses nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::squad_store {

namespace fs = std::filesystem;

// ---- Records ----------------------------------------------------------------

/// Where an outside stop or removal of an agent stands.
enum class ExternalState { stopping, stopped, removing, failed, unknown };

/// The lowercase text of a state, as the file holds it.
std::string_view spelling(ExternalState s);

/// One agent or worker pane that belongs to a workspace.
struct StoredMember {
  std::string attach_id;
  bool tombstone = false;
  std::optional<std::string> tombstone_reason;
  bool detached = false;
  std::optional<std::string> tab_name;
  std::optional<std::string> cwd;
  std::optional<std::string> worker;
  std::optional<std::string> harness;
  std::optional<std::string> harness_session_id;
  std::optional<uint64_t> pane_id;
  bool operator==(const StoredMember&) const = default;
};

/// The template last applied to one tab.
struct StoredTabSpec {
  std::string tab_name;
  proto::LayoutSpec spec;
  bool operator==(const StoredTabSpec&) const = default;
};

/// The snapshot of one tab's pane layout.
struct StoredTabTree {
  std::optional<std::string> tab_name;
  proto::LayoutTreeSpec tree;
  std::vector<proto::LayoutSlot> slots;
  std::optional<std::string> focus;
  bool operator==(const StoredTabTree&) const = default;
};

/// One workspace. It carries a name or a durable key, not both.
struct StoredSquad {
  std::string name;
  std::string key;
  std::vector<std::string> origins;
  std::vector<StoredMember> members;
  std::string created_at;
  std::vector<StoredTabSpec> tab_specs;
  std::vector<StoredTabTree> tab_trees;
  std::optional<uint64_t> active_tab;
  bool operator==(const StoredSquad&) const = default;
};

/// An outside stop or removal of one agent, in progress or settled.
struct ExternalLifecycle {
  std::string attach_id;
  std::string name;
  std::string cwd;
  ExternalState state = ExternalState::stopping;
  uint64_t generation = 0;
  std::string updated_at;
  std::optional<std::string> reason;
  bool operator==(const ExternalLifecycle&) const = default;
};

/// Workspace identity ("name:…" or "key:…") to its change counter.
using Generations = std::map<std::string, uint64_t>;

/// The whole document.
struct StoreFile {
  uint32_t version = 1;
  Generations generations;
  uint64_t next_pane_id = 0;
  std::vector<StoredSquad> squads;
  std::vector<ExternalLifecycle> external_lifecycle;
  bool operator==(const StoreFile&) const = default;
};

/// The document from the whole text of the file; the error is one message with
/// the line and column where reading stopped. A version other than 1 reads here;
/// it is the store that refuses it.
Result<StoreFile, std::string> read_document(std::string_view text);

/// The file's text: two-space indented JSON, keys in record order, no final
/// newline; an error for text that is not UTF-8.
Result<std::string, std::string> write_document(const StoreFile& file);

/// "name:{name}" when the name is not empty, else "key:{key}" when the key is not
/// empty; none for a row with neither.
std::optional<std::string> identity(std::string_view name, std::string_view key);

/// The rows by identity, a later row replacing an earlier one; rows without an
/// identity are left out.
std::map<std::string, StoredSquad> squads_by_identity(const std::vector<StoredSquad>& squads);

// ---- The file ---------------------------------------------------------------

/// An I/O-style failure: the category callers test and the text shown.
struct StoreError {
  enum class Kind { not_found, permission_denied, would_block, invalid_data, invalid_input, io } kind = Kind::io;
  std::string text;

  std::string message() const { return text; }
};

/// What reading the store gave: never a failure, an operator notice instead.
struct Loaded {
  std::vector<StoredSquad> squads;
  std::vector<ExternalLifecycle> external_lifecycle;
  std::optional<std::string> notice;
  Generations generations;
  uint64_t next_pane_id = 0;
};

/// `squads.json` in JIV_AGENTS_HOME when it is set and not empty, else the mux
/// state file of that name.
fs::path squads_path();

/// Nothing, or the permission-denied refusal of a writer whose program sits in a
/// build tree while JIV_AGENTS_HOME is unset (or empty).
Result<void, StoreError> assert_writable();

/// The same judgement for a program at `exe`, with JIV_AGENTS_HOME unset.
bool in_build_tree(const fs::path& exe);

/// Reads, repairs and (when it cannot be parsed) quarantines the store.
Loaded load();

/// The stored rows only, from the primary file, without repairs or quarantine.
Loaded peek();

/// The parsing, quarantine and repair step of `load`, for text read from `path`.
Loaded loaded_from_raw(const fs::path& path, std::string_view text);

/// The strict reader of every writer: an empty document for no text or white
/// space; a text that does not parse or has another version is refused (read as
/// empty when it came from the legacy place).
Result<StoreFile, StoreError> parse_seed(std::optional<std::string_view> text, bool from_legacy);

/// 16 lowercase hex digits: 64-bit FNV-1a of the distinct sorted origins joined by 0x1F.
std::string origin_key(const std::vector<std::string>& origins);

/// A new durable key: 8 random bytes in hex, or "t" and the Unix time in hex.
std::string mint_key();

/// Now as "YYYY-MM-DDTHH:MM:SSZ" (the epoch before 1970).
std::string now_iso();

/// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string epoch_to_iso_public(uint64_t secs);

/// The Unix seconds of a stamp's first 19 bytes; none when they are not one.
std::optional<int64_t> parse_stamp_epoch(std::string_view stamp);

/// Exactly 8 ASCII hexadecimal digits.
bool valid_attach_id(std::string_view text);

/// A pruned workspace as prune reports name it.
struct PrunedSquad {
  std::string name;
  std::string key;
  std::vector<std::string> origins;
  size_t member_count = 0;
  static PrunedSquad from(const StoredSquad& row);
  bool operator==(const PrunedSquad&) const = default;
};

/// Folds every group of two or more rows into its keeper; the indices folded away.
std::vector<size_t> collapse_groups(std::vector<StoredSquad>& squads,
                                    const std::map<std::string, std::vector<size_t>>& groups, bool created_only);

// ---- Generation-checked writes ----------------------------------------------

/// What a generation-checked write found and did.
struct SnapshotBatch {
  std::vector<std::string> stale;  ///< identities whose stored generation was not the expected one
  Generations generations;         ///< new generations of the identities this write changed
  bool operator==(const SnapshotBatch&) const = default;
};

/// One workspace's snapshot as the server takes it.
struct SquadSnapshot {
  std::optional<uint64_t> active_tab;
  std::string name;
  std::string key;
  std::vector<std::string> origins;
  std::vector<StoredMember> members;
  std::vector<StoredTabTree> tab_trees;
};

// Each writer holds the store lock from before its read until after its rename.
// `expected` null: nothing is checked and nothing reported stale. An error means
// the file was not changed.

Result<SnapshotBatch, StoreError> upsert_with_generations(const Generations* expected, std::string_view name,
                                                          std::string_view key, const std::vector<std::string>& origins,
                                                          const std::vector<StoredMember>& members);

Result<SnapshotBatch, StoreError> rename_with_generations(const Generations* expected, std::string_view old_name,
                                                          std::string_view new_name,
                                                          const std::vector<std::string>& origins,
                                                          const std::vector<StoredMember>& members);

Result<SnapshotBatch, StoreError> remove_with_generations(const Generations* expected, std::string_view name,
                                                          std::string_view key);

Result<SnapshotBatch, StoreError> set_tab_specs_with_generations(const Generations* expected, std::string_view name,
                                                                 const std::vector<StoredTabSpec>& specs);

Result<SnapshotBatch, StoreError> set_snapshots_if_generations(const Generations& expected,
                                                               const std::vector<SquadSnapshot>& snapshots);

/// Tombstones, with "session retired by harness", every member of the harness
/// session not tombstoned yet; how many, and the batch (a changed workspace
/// another writer moved on is stale, its change written all the same).
struct RetiredMembers {
  uint64_t retired = 0;
  SnapshotBatch batch;
};
Result<RetiredMembers, StoreError> retire_session_members_with_generations(const Generations* expected,
                                                                           std::string_view harness,
                                                                           std::string_view harness_session_id);

// ---- Outside stops and removals ----------------------------------------------

/// How beginning an outside stop or removal went: the entry's new generation, or
/// the sentence that refused it (a refusal still rewrites the store as read).
struct BeginExternal {
  std::optional<uint64_t> started;
  std::string refused;
  bool operator==(const BeginExternal&) const = default;
};

/// A stop of the agent `attach_id`: a new entry (generation 1), or a failed or
/// unknown one re-armed (generation raised, name and cwd replaced); refused while
/// one is stopping, stopped or being removed, the refusal naming `name`.
Result<BeginExternal, StoreError> begin_external_stop(std::string_view attach_id, std::string_view name,
                                                      std::string_view cwd);

/// A removal of a stopped agent's entry (generation raised); refused for any
/// other state and for an attach id without an entry.
Result<BeginExternal, StoreError> begin_external_rm(std::string_view attach_id);

/// Settles the action begun as `phase` (stopping or removing) with `generation`:
/// only the first entry with that attach id, generation and state changes, so an
/// outcome of a superseded attempt changes nothing.
Result<void, StoreError> complete_external(std::string_view attach_id, uint64_t generation, ExternalState phase,
                                           bool success, const std::optional<std::string>& reason);

/// Attach id to the generation the caller loaded.
using LifecycleSnapshot = std::map<std::string, uint64_t>;
/// Settles the entries it is given, keeping, changing or dropping each, with the
/// notes the operator should see.
using LifecycleJudge = std::function<std::pair<std::vector<ExternalLifecycle>, std::vector<std::string>>(
    std::vector<ExternalLifecycle>)>;

/// Hands `judge` the entries whose attach id and generation are still the
/// snapshot's; the others stay as another writer left them. The list becomes the
/// untouched entries, then the judged survivors, each in stored order; the notes.
Result<std::vector<std::string>, StoreError> reconcile_lifecycle(const LifecycleSnapshot& snapshot,
                                                                 const LifecycleJudge& judge);

/// Takes the larger of the stored counter and `floor` (0 becoming 1), stores it
/// plus one and gives it: pane ids never repeat across server restarts.
Result<uint64_t, StoreError> reserve_next_pane_id(uint64_t floor);

}  // namespace jiv::squad_store
