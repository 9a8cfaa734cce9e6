#pragma once
// The graph patch doors of one node: `--set field=value` for its settable
// fields, `--status` to move it and `--leave` to leave deferral or supersession.
// A status is never written: a move clears or stamps the facts the status is
// derived from, derives again on a private copy of every row, and proves the
// node now derives what was asked, or names the fact that still holds it and
// the door that frees it. Fields that another door owns are refused with that
// door. The write is optimistic: the rows are read without the lock and written
// only if the store's version is still the one read, with a fresh plan on each
// of up to three attempts.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/update_args/update_args.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::patch {

using json_text::Json;
using graph_store::PlanRungs;
using graph_store::Rows;
using update_cli::Refusal;

/// What the doors ask of one node.
struct PatchRequest {
  std::string node;  ///< an id or a slug
  std::vector<std::pair<std::string, std::string>> sets;
  std::optional<std::string> status;
  std::optional<std::string> leave;
};

/// One key of one node that really changed.
struct Change {
  std::string id;  ///< the node whose key changed (a successor's own id for its `supersedes`)
  std::string field;
  Json old_value;  ///< null when the key was absent
  Json new_value;
  bool operator==(const Change&) const = default;
};

struct StatusPair {
  std::string from, to;
};

/// The verb's receipt.
struct PatchReceipt {
  std::string node;
  std::vector<Change> changes;
  StatusPair status;
  std::string version;
  bool unchanged = false;
  /// Warning lines of the field checks, for standard error; not part of the receipt's JSON.
  std::vector<std::string> notes;
};

/// {"node", "changes": [{"id", "field", "old", "new"}], "status": {"from", "to"}, "version", "unchanged"}.
Json receipt_json(const PatchReceipt& receipt);

/// A successful plan.
struct Plan {
  std::string node;  ///< the resolved id ("" for a row without one)
  std::vector<Change> changes;
  std::string status_before;  ///< the node's derived status before any change
  Rows rows;                  ///< every row, changed and derived again
  PlanRungs plan_rungs;
  /// Warning lines of the field checks, for standard error.
  std::vector<std::string> notes;
};

/// What one field is to the doors.
struct Policy {
  enum class Form { settable, read_only, other_door };
  enum class Kind { text, priority, type, size, rank, flag, deferred_kind, merge_status };
  Form form = Form::settable;
  Kind kind = Kind::text;  ///< settable fields
  std::string text;        ///< why a read-only field is, or the door that owns it
};

/// The policy of `field` (letter case counts); nothing for an unknown field.
/// The claim reasons name `id`.
std::optional<Policy> policy_of(std::string_view field, std::string_view id);

/// The settable fields, in their table order.
std::vector<std::string_view> settable_names();

/// The plan rung of every row with a text id (a later row of an id wins).
PlanRungs rungs_of(const Rows& rows);

/// Plans the request on `rows` (taken over: they become the plan's rows).
Result<Plan, Refusal> plan(Rows rows, const PatchRequest& request);

/// Moves node `id` (ASCII case ignored, first match) to `status` on `rows`:
/// a superseded node is refused; otherwise the planned rows replace `rows`.
/// On a refusal `rows` may not be written.
Result<void, Refusal> plan_status_on_rows(Rows& rows, std::string_view id, std::string_view status);

/// The one row `reference` names: by id ignoring ASCII letter case, else by slug.
Result<std::size_t, Refusal> resolve_index(const Rows& rows, std::string_view reference);

/// Applies the sets to the node row in order, recording each change; the first
/// refused pair ends them. Warnings of the field checks go to `notes`.
Result<void, Refusal> apply_sets(Json& row, std::string_view id,
                                 const std::vector<std::pair<std::string, std::string>>& sets,
                                 std::vector<Change>& changes, std::vector<std::string>* notes = nullptr);

// ---- Status facts ------------------------------------------------------------

/// Sets `key` (a null stays as a null key) and records the change, unless the
/// value is what the key already holds.
void put_key(Json& row, std::vector<Change>& changes, std::string_view id, std::string_view key, Json value);

/// The first fact that holds the node in a status, with the door that frees it.
std::optional<std::string> holding_fact(const Json& row, std::string_view id);

/// Stamps a deferral: refused to the session that holds the node and without a
/// `deferred_reason`; clears the claim projection and completion first.
Result<void, Refusal> stamp_deferred(Json& row, std::string_view id, std::vector<Change>& changes);

/// Why the node derives `derived` and not `target`.
Refusal status_mismatch(const Json& row, std::string_view id, std::string_view target, std::string_view derived,
                        const PlanRungs& plan_rungs);

/// Clears the deferral and the supersession of the node at `index`.
void clear_park_facts(Rows& rows, std::size_t index, std::vector<Change>& changes);

/// Clears the node's supersession and drops it from its successor's `supersedes`.
void clear_supersession_facts(Rows& rows, std::size_t index, std::vector<Change>& changes);

// ---- The verb ----------------------------------------------------------------

/// `backlog update --graph G <id> ...` and the doors of the update verb: the
/// process exit code.
int run_update(const std::vector<std::string>& args);

/// How attempts are spaced and what runs between an attempt's plan and its
/// write (nothing in the verb; a rival writer in tests).
struct Pacing {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(int attempt)> before_write;
};

/// Plans and writes the request, up to three attempts 50 ms apart while the
/// lock stays busy or the graph changes under the write.
Result<PatchReceipt, Refusal> apply_with_timeout(const std::filesystem::path& graph_path, const PatchRequest& request,
                                                 std::chrono::nanoseconds lock_wait);
Result<PatchReceipt, Refusal> apply_with_timeout(const std::filesystem::path& graph_path, const PatchRequest& request,
                                                 std::chrono::nanoseconds lock_wait, const Pacing& pacing);

/// One line per change ("id field: old -> new", text without quotes), then the
/// status line when it moved; "id unchanged" for an unchanged receipt.
std::string render_text(const PatchReceipt& receipt);

}  // namespace jiv::backlog::patch
