#pragma once
// The registry document (`Registry`): its JSON form both ways, the lookups that
// find one row by name, alias or full session id, the row tests and selections
// the registry persistence code applies to lists of rows, and `StateError`.
// Rows are always walked in document order; that order decides between rows
// that match alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::state {

/// The registry schema level this build reads and writes.
inline constexpr uint32_t kRegistrySchemaVersion = 40;

/// The registry document. Unknown members (`extra`, a JSON object or null) are
/// written after `writer_rev` and before `agents`; they keep their read order.
struct Registry {
  uint32_t schema_version = kRegistrySchemaVersion;  ///< required on read
  std::optional<uint32_t> min_writer_version;        ///< lowest level a writer must understand
  std::optional<std::string> writer_rev;             ///< build revision of the last writer
  JsonBox extra;                                     ///< unknown members, in read order
  std::vector<RegistryEntry> agents;                 ///< the rows, in stored order

  /// The row named by `key` (name or alias, byte-exact), else the first row that
  /// holds `key` as a full session id. Two rows named by the key: nothing.
  const RegistryEntry* find(std::string_view key) const;
  /// The same row as `find`, for changing in place.
  RegistryEntry* find_mut(std::string_view key);
  /// The first row of `harness` (its `harness`, else `legacy_provider`) that holds `session_id` in full.
  const RegistryEntry* find_by_session(std::string_view harness, std::string_view session_id) const;
  /// The same row as `find_by_session`, for changing in place.
  RegistryEntry* find_by_session_mut(std::string_view harness, std::string_view session_id);
  /// The first row whose name is `key` or that holds `key` in full (aliases do not count).
  const RegistryEntry* find_name_or_full_session_id(std::string_view key) const;

  bool operator==(const Registry&) const = default;
};

/// The index of the row `Registry::find(key)` finds, among rows given by reference.
std::optional<size_t> find_row(const std::vector<const RegistryEntry*>& rows, std::string_view key);

/// Reads a document from a parsed JSON value (one bad row fails the document).
Result<Registry, DecodeError> decode_registry(const Json& value);
/// Reads a document from JSON text (a repeated named key is refused).
Result<Registry, DecodeError> decode_registry_text(std::string_view text);
/// The document as an ordered JSON object.
Json encode_registry(const Registry& doc);
/// The document as compact JSON text (UTF-8 written as is).
std::string encode_registry_text(const Registry& doc);

/// The error of registry reads and writes; `message()` is its fixed text.
struct StateError {
  enum class Kind {
    Io,
    Json,
    UnsupportedSchema,
    WriterTooOld,
    Invariant,
    SourceAheadBump,
    WriteGuard,
    Cancelled,
    Busy,  ///< another writer held the store past the wait; the registry itself is fine
  };
  Kind kind = Kind::Invariant;
  std::string text;                       ///< Io, Json, Invariant, WriteGuard, Cancelled, Busy: the carried text
  std::string location;                   ///< WriterTooOld, SourceAheadBump: the registry location
  std::optional<std::string> writer_rev;  ///< WriterTooOld: the document's writer revision
  std::string reader_rev;                 ///< WriterTooOld: this program's revision
  std::string source_location;            ///< SourceAheadBump: where this program runs from
  uint32_t found =
      0;  ///< UnsupportedSchema: found level; WriterTooOld: required writer level; SourceAheadBump: current level
  uint32_t understood = 0;  ///< UnsupportedSchema, WriterTooOld: level understood; SourceAheadBump: new level

  static StateError io(std::string text);
  static StateError json(std::string text);
  static StateError unsupported_schema(uint32_t found, uint32_t understood);
  static StateError writer_too_old(std::string location, std::optional<std::string> writer_rev, uint32_t min_writer,
                                   std::string reader_rev, uint32_t understood);
  static StateError invariant(std::string text);
  static StateError source_ahead_bump(std::string location, uint32_t current, uint32_t next,
                                      std::string source_location);
  static StateError write_guard(std::string text);
  static StateError cancelled(std::string text);
  static StateError busy(std::string text);

  /// The one-line message of the variant.
  std::string message() const;
};

// ---------------------------------------------------------------------------
// Row tests

/// The row's session id that `handle` names in full (tier 0), trying
/// `harness_session_id`, `related_session_id`, then the predecessors; else nothing.
std::optional<std::string> full_session_id_held(const RegistryEntry& row, std::string_view handle);
/// True when the row holds `handle` as a full session id.
bool holds_full_session_id(const RegistryEntry& row, std::string_view handle);

/// Identity triple test: true when no row of `rows` has the same (name,
/// harness_session_id, jiv_id), absent values equal only absent ones.
bool identity_absent_from(const RegistryEntry& row, const std::vector<RegistryEntry>& rows);

/// Rename candidate test: name, non-empty short id or an alias equals `source`,
/// or a session id matches it at any handle tier.
bool is_rename_candidate(const RegistryEntry& row, std::string_view source);

/// The key sets that tell whether an earlier row survives in a later list.
struct AccountingKeys {
  std::set<std::string, std::less<>> session_ids;  ///< non-empty `harness_session_id` values
  std::set<std::string, std::less<>> short_ids;    ///< non-empty `short_id` values
  std::set<std::string, std::less<>> names;        ///< every name and alias
  /// Builds the sets from the later rows.
  static AccountingKeys of(const std::vector<RegistryEntry>& later);
};

/// Unaccounted row test: true when none of the row's session id, short id or name is in `keys`.
bool is_unaccounted(const RegistryEntry& row, const AccountingKeys& keys);

// ---------------------------------------------------------------------------
// Selections over the rows before and after a write

/// Indices (in before order) of the before-rows that the after-rows do not account for.
std::vector<size_t> removed_rows(const std::vector<RegistryEntry>& before, const std::vector<RegistryEntry>& after);
/// The lost-rows object of one removed row: {"harness_session_id": id or "", "name": name}.
Json lost_row_object(const RegistryEntry& row);

/// Why a rename source names no single row.
struct RenameError {
  std::string text;

  std::string message() const { return text; }
};

/// The index of the one row a rename starts from: full session ids first, then
/// names, short ids, aliases and handles. Errors: "no such agent: {}" and
/// "{} is ambiguous - use its full session id".
Result<size_t, RenameError> resolve_rename_source(const std::vector<RegistryEntry>& rows, std::string_view source);
/// The candidate rows (indices) a rename source names, before counting them.
std::vector<size_t> rename_source_candidates(const std::vector<RegistryEntry>& rows, std::string_view source);

/// Indices of the rows other than `source_index` whose name or an alias equals `new_name`.
std::vector<size_t> rename_displaced_rows(const std::vector<RegistryEntry>& rows, size_t source_index,
                                          std::string_view new_name);

/// Indices (in after order) of the after-rows whose identity triple is new
/// (every after-row when there are no before-rows).
std::vector<size_t> rows_with_new_identity(const std::vector<RegistryEntry>& before,
                                           const std::vector<RegistryEntry>& after);

}  // namespace jiv::state
