#pragma once
// The decision store read as one list of flat rows: the graph store's decision
// table, then the decision journal's envelopes that the graph does not hold
// already, each envelope's `data` with `_event_type` and `ts` set from it; the
// rulings that retractions and later rulings retire; the project scope and the
// law test.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::decision_index {

/// The state home: JIV_HOME when set, else `.jiv` in the home directory, else
/// `.jiv` in the working directory when HOME is unset.
std::filesystem::path default_state_path();

/// The file `name` in the state home.
std::filesystem::path default_state_path(std::string_view name);

/// The flat row of one envelope line: its `data` with `_event_type` and `ts`
/// (null when the envelope has none); none for a line that does not parse,
/// another type, or a decision (or retraction) without its id.
std::optional<nlohmann::ordered_json> flat_row(std::string_view line);

/// The decision store's rows, with the number of damaged rows passed over: a
/// stored decision whose data is not an object, or a journal line of a decision
/// type that is no row.
struct StoreRows {
  std::vector<nlohmann::ordered_json> rows;
  std::size_t damaged = 0;
};

/// The index as the Part's readers name it: the rows, and in `damaged` the
/// journal lines that could not be used.
using Index = StoreRows;

/// The rows of a journal's text, with the number of lines that could not be
/// used: a line that does not parse (a blank one too), an envelope without an
/// object `data` or a text `type`, or a decision (or retraction) without its
/// id. Lines of other event types are passed over uncounted.
StoreRows flatten_envelopes(std::string_view text);

/// A row's identity across the two stores: its `_event_type` (a ruling when
/// it has none) and the first non-empty of `decision_id`, `retraction_id`,
/// `target_decision_id`.
std::pair<std::string, std::string> row_key(const nlohmann::ordered_json& row);

/// Why a ruling no longer stands.
struct Retirement {
  std::string ts;
  std::string cause;  ///< the retraction's reason, or the superseding ruling's id
  std::string state;  ///< "retracted" or "superseded"
  bool operator==(const Retirement&) const = default;
};

/// The retired ruling ids, lower-cased: retractions first, then supersessions,
/// a later offer winning only when its (time stamp, cause) sorts strictly later.
std::map<std::string, Retirement> retirement_map(const std::vector<nlohmann::ordered_json>& rows);

/// As `read_store_rows`, counting the damaged rows it passes over.
Result<StoreRows, std::string> read_store_rows_counted(const std::filesystem::path& decisions);

/// As `read_store_rows_counted`, with the decisions kept in the database of
/// the graph at `graph` in place of the default graph's. Fails with "no
/// decision store: ..." when neither the database nor the journal (its file or
/// its event store) is there; a database that cannot be read is passed over
/// when the journal is there.
Result<StoreRows, std::string> read_store_rows_counted(const std::filesystem::path& graph,
                                                       const std::filesystem::path& decisions);

/// The recall store's rows alone, for a reader whose graph half failed and
/// that still takes what the journal rules.
Result<StoreRows, std::string> read_journal_rows_counted(const std::filesystem::path& decisions);

/// The rows of the default graph store's decision table, then those of the
/// journal at `decisions` that the graph does not hold; the error text of the read.
Result<std::vector<nlohmann::ordered_json>, std::string> read_store_rows(const std::filesystem::path& decisions);

/// The effective rulings among `rows`, in their order: every ruling whose id no
/// retraction or later ruling retires (ids compared in lower case; a ruling
/// without an id is never retired). Retraction rows fall away.
std::vector<nlohmann::ordered_json> derive_rows(const std::vector<nlohmann::ordered_json>& rows);

/// Whether a row applies to the project `project`: its scope is "global" or
/// "project:{project}"; a row without a scope belongs to the project "jiv".
bool row_in_scope(const nlohmann::ordered_json& row, std::string_view project);

/// Drops, in place, the rows not in the project's scope; the rest keep their order.
void retain_in_scope(std::vector<nlohmann::ordered_json>& rows, std::string_view project);

/// A law: ruled with the authority "operator" or "chat_attested", and recorded
/// (its `ts` as text) at or after the law cut-over.
bool is_law(const nlohmann::ordered_json& row);

/// The laws of `rows`, newest `ts` first; rows of one `ts` keep their order.
std::vector<nlohmann::ordered_json> laws_of(const std::vector<nlohmann::ordered_json>& rows);

/// The live rows of the default store (the default graph and `decisions.jsonl`
/// of the state home), with the count of damaged rows passed over.
Result<StoreRows, std::string> default_store_live_counted();

/// As `default_store_live_counted`, the rows alone.
Result<std::vector<nlohmann::ordered_json>, std::string> default_store_live();

}  // namespace jiv::decision_index
