#pragma once
// One-shot repairs of fields inside backlog node rows. Each migration works on
// the live rows (those not archived), is a dry run unless applied, and returns
// a receipt (a JSON object of counts and lists) or a refusal text. The verbs
// run the dry run over a plain read and the apply inside the guarded row
// mutation of the graph store.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::migrations {

using Json = json_text::Json;
/// The live rows a migration sees, pointing into the whole row list so edits land in place.
using LiveRows = std::vector<Json*>;
/// A receipt, or the refusal text of a migration that will not run.
using Outcome = Result<Json, std::string>;
/// A migration over the live rows; `apply` off changes no row.
using Migration = std::function<Outcome(LiveRows& rows, bool apply)>;

// ---- row rules and text forms ----

/// Absent, null, false, a zero number, or an empty string, array or object.
bool is_unset(const Json& row, std::string_view key);
/// The rows whose `archived_at` is unset, in row order.
LiveRows live_of(std::vector<Json>& rows);
/// A deep copy with every object's keys in ascending byte order.
Json sorted_json(const Json& v);
/// Appends `entry` to the array at `key`, or makes it a one-element array.
void push_history(Json& row, std::string_view key, Json entry);
/// Sets `key` when the row is an object.
void set(Json& row, std::string_view key, Json value);
/// The row's string id, another id value's `py_repr`, or "?".
std::string id_text(const Json& row);
/// A value written as Python's repr writes it; "None" for nothing.
std::string py_repr(const Json* value);
/// Trimmed and lower-cased, when that is "low", "medium" or "high".
std::optional<std::string> normalize_difficulty(const Json& v);

// ---- the migrations ----

/// Whether the row was moved from p0 to p1 by the re-band.
bool migration_marker(const Json& row);
/// Moves legacy p0 rows (p0 without `blocks_everything`) to p1 with a history entry.
Outcome migrate_legacy_p0(LiveRows& rows, bool apply, const std::string& ts);
/// Puts re-banded rows that are still p1 back to p0 (always edits).
Outcome rollback_legacy_p0(LiveRows& rows, const std::string& ts);
/// Moves `model_tier` bands onto `difficulty`; refuses when a row needs a hand-picked band.
Outcome migrate_model_tier(LiveRows& rows, bool apply, const std::string& ts);
/// Gives rows without `difficulty` the highest band their size, priority and type give.
Outcome backfill_difficulty(LiveRows& rows, bool apply, const std::string& ts);
/// Removes the unread `__updated_at` key.
Outcome migrate_updated_at(LiveRows& rows, bool apply);

// ---- the verb frame ----

/// The given flags, or the exit code after printing help (0) or a usage error (2).
std::variant<std::vector<std::string>, int> parse_flags(std::string_view verb, const std::vector<std::string>& args,
                                                        const std::vector<std::string>& accepted,
                                                        std::string_view help);
/// Prints the sorted receipt (exit 0), a store failure (exit 1) or a refusal (exit 2).
int finish(std::string_view verb, const Outcome& outcome);

/// `backlog migrate-priorities [--apply | --rollback]`.
int run_migrate_priorities(const std::vector<std::string>& args);
/// `backlog migrate-difficulty [--apply] [--backfill]`.
int run_migrate_difficulty(const std::vector<std::string>& args);
/// `backlog migrate-updated-at [--apply]`.
int run_migrate_updated_at(const std::vector<std::string>& args);

/// The name of the active backlog backend: `JIV_TRACKER_BACKEND` when set and not blank, else "graph".
std::string active_backend_name();

}  // namespace jiv::backlog::migrations
