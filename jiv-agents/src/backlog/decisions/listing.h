#pragma once
// The recorded decisions that apply to a subject, each in its lane (who made it)
// and its lifecycle state (in force, or ended and by what), newest first; the
// law in force for a subject; and the small text forms the views share.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::decisions_cli {

using json_text::Json;

/// The node rows a listing reads at most once and hands back to its caller;
/// none (or an empty list) until read.
using GraphCache = std::optional<graph_store::Rows>;

/// One listing: its label (the subject or "(all)", then the scope note), the
/// listed rows in order, and the store rows passed over as damaged.
struct ListOut {
  std::string label;
  std::vector<Json> rows;
  std::size_t damaged = 0;
};

/// What a listing is asked for.
struct ListQuery {
  std::optional<std::string> subject;
  std::optional<std::string> lane;
  std::optional<std::string> state;
  /// Skips the project-scope split (the review list sees every project).
  bool unsplit = false;
};

/// "decisions.jsonl" under the state home: the legacy journal of decisions.
std::filesystem::path decisions_journal();

/// The lane of a decision row: "coord", "grant", "law" or "unattributed".
std::string decision_lane(const Json& row);

/// null as "None", a string as itself, anything else as compact JSON.
std::string python_str(const Json& value);

/// The text of `key` when it is a string, else empty.
std::string text_of(const Json& row, std::string_view key);

/// `decision_id`, `lane`, `ts`, `decision`, `rationale`, `authority_source` and
/// `lifecycle` of a listed row, each only when present and not null.
Json review_row(const Json& row);

/// A deep copy with every object's keys in ascending byte order.
Json sort_keys(const Json& value);

/// True for "d-" and 4 to 32 hex digits (either case).
bool decision_id_shaped(std::string_view text);

/// The listing over the decision store; the state error, or the store's error text.
/// Damaged rows are announced once on standard error.
Result<ListOut, std::string> list_core(const ListQuery& query, GraphCache& graph);

/// The listing over rows already read.
ListOut list_core_over(std::vector<Json> rows, std::size_t damaged, GraphCache& graph, const ListQuery& query);

/// `canonical_subject` and `current_law` (`status` none, single or conflict,
/// `decision_ids`, and `decision_id` when single) over the live laws of the
/// subject; refused while the store holds damaged rows.
Result<Json, std::string> current_law_core(std::string_view subject, GraphCache& graph);

/// The `current_law` verdict over listed rows' ids, newest first.
Json current_law_verdict(const std::vector<std::string>& ids);

/// The skeleton of a plan-rulings answer: `status`, `dir`, `scanned` 0,
/// `skipped` [], `detail` (null when none) and `rulings` [].
Json rulings_result(const std::filesystem::path& dir, std::string_view status, std::optional<std::string> detail);

}  // namespace jiv::backlog::decisions_cli
