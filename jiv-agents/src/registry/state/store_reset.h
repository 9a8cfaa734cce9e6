#pragma once
// A registry store that comes back without its tables (graph.db deleted or cut
// to nothing) is re-imported from the legacy copy its fence points at, which is
// empty or long out of date. When the newest registry snapshot, or the agents
// journal, shows rows that the re-imported store lacks, the store keeps a reset
// mark in registry_meta until a write brings those rows back; the reset is
// journaled once, and every process that reads the store says so in one line
// on stderr (a daemon passes the line on in its answers).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_doc.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {

/// The mark of a store that came up without rows its newest snapshot holds,
/// {detected_at, snapshot, snapshot_rows, rows, missing}, or else without rows
/// the agents journal shows held, {detected_at, journal, journal_rows, rows,
/// missing}; nothing when neither shows a row that `imported` lacks. Snapshots
/// are looked at only when `tables_lost` (the fence says the tables held the
/// registry before); the journal also when the store came up with no rows.
std::optional<json_text::Json> reset_evidence(const std::filesystem::path& registry, const json_text::Json& imported,
                                              bool tables_lost);

/// Stores the mark inside the caller's transaction.
Result<void, state::StateError> record_reset(store_conn::Conn& c, const std::filesystem::path& registry,
                                             const json_text::Json& mark);

/// The store's reset mark, or nothing (also when it cannot be read).
std::optional<json_text::Json> reset_mark(store_conn::Conn& c);
/// The mark a stored reset value holds: an object, or nothing.
std::optional<json_text::Json> reset_mark_of(std::string_view stored);

/// Journals the reset as an integrity warning in the agents journal beside the registry.
void journal_reset(const std::filesystem::path& registry, const json_text::Json& mark);

/// The one warning line of a reset mark (control characters made visible).
std::string reset_warning(const std::filesystem::path& database, const json_text::Json& mark);

/// Prints the reset warning line on stderr, once per process, and keeps it as
/// this thread's reset note.
void announce_reset(const std::filesystem::path& database, const json_text::Json& mark);

/// Prints a warning line another process found (a daemon's answer), once per
/// process like announce_reset.
void announce_warning(std::string_view line);

/// Sets this thread's reset note: the warning of the store the thread's
/// current request read. A server clears it before a request and passes on
/// what the request left in it.
void note_reset(std::optional<std::string> line);

/// Takes this thread's reset note, leaving none.
std::optional<std::string> take_reset_note();

/// The key a reset mark lists a row under: its session id, else its name.
std::string reset_row_key(const json_text::Json& row);

/// As reset_row_key, for a decoded row.
std::string reset_row_key(const state::RegistryEntry& row);

/// True when `has` finds every row the mark lists as missing.
bool mark_restored(const json_text::Json& mark, const std::function<bool(const std::string&)>& has);

/// Removes the mark inside the caller's transaction.
Result<void, state::StateError> clear_reset(store_conn::Conn& c, const std::filesystem::path& registry);

}  // namespace jiv::registry_store
