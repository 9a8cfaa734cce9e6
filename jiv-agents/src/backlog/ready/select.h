#pragma once
// The one ready selection of the system: which nodes may be handed to an agent
// now, in dispatch order, with the stage and reason of every node left out.
// It reads the rows and options it is given and the nodes' plan documents; no
// configuration, clock or claim store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_ready {

class RowHolds;
namespace row_record {
struct Record;
class Reader;
}

/// The options of one selection.
struct ReadyOpts {
  std::optional<std::int64_t> staleness_days;  ///< 21 when absent or not above zero
  std::optional<std::string> project, roadmap_id, parent, mission_id, cwd;
  std::set<std::string> live_claims;        ///< nodes a live session holds
  std::map<std::string, std::string> held;  ///< nodes held by an open question, with the text to report
  std::int64_t now_ms = 0;
  bool all_projects = false, include_ideas = false, include_deferred = false;
};

/// One row left out: its id, the stage that dropped it and why.
struct Drop {
  std::string id, stage, reason;
  bool operator==(const Drop&) const = default;
};

/// The dispatch summaries of the kept rows in dispatch order, and the drops in
/// the order they happened.
struct ReadyReply {
  std::vector<json_text::Json> rows;
  std::vector<Drop> drops;
};

/// The parent scope named no single node; the text is the reference as given.
struct NoSuchParent {
  std::string reference;
  std::string message() const { return reference; }
};

/// The first reason a candidate is held back (a hold, a question, containment,
/// a dead ancestor, its plan stage, staleness), else none.
std::optional<std::string> selection_guards(const json_text::Json& row, const RowIndex& index, std::int64_t now_ms,
                                            std::int64_t staleness_days, const std::map<std::string, std::string>& held,
                                            PlanReads* reads = nullptr);
std::optional<std::string> selection_guards(const json_text::Json& row, const RowRefs& index, std::int64_t now_ms,
                                            std::int64_t staleness_days, const std::map<std::string, std::string>& held,
                                            PlanReads* reads = nullptr);

/// One term of a sort key; kinds sort in their order (flag, integer, number,
/// text, integer with number).
struct Term {
  enum class Kind { flag, integer, number, text, int_number } kind = Kind::integer;
  bool flag = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;
};
using SortKey = std::vector<Term>;
/// Whether key `a` sorts before key `b`.
bool key_less(const SortKey& a, const SortKey& b);

/// The tables the ordering computed that its callers read again.
struct KeyTables {
  std::map<std::string, std::string> effective_priority;
  IdSet in_progress_epics;
};

/// The rank band: (0, rank) for a finite numeric rank, else (1, 0.0).
std::pair<std::int64_t, double> rank_band(const json_text::Json& row);
/// Who made an encounter: its `voter_key`, else its `session_id`, else "".
std::string voter_key(const json_text::Json& encounter);
/// Each node's own priority, raised to its live epic's when that is stronger.
std::map<std::string, std::string> make_effective_priority(const RowIndex& index, const IdSet& progress);
std::map<std::string, std::string> make_effective_priority(const RowRefs& index, const IdSet& progress);
/// The eleven terms of one row's key.
SortKey selection_sort_key(const json_text::Json& row, const RowIndex& index, const IdSet& progress,
                           const std::map<std::string, std::size_t>& fanout,
                           const std::map<std::string, std::string>& effective_priority, const IdSet& orphans,
                           const IdSet& in_progress_epics, std::int64_t now_ms);
SortKey selection_sort_key(const json_text::Json& row, const RowRefs& index, const IdSet& progress,
                           const std::map<std::string, std::size_t>& fanout,
                           const std::map<std::string, std::string>& effective_priority, const IdSet& orphans,
                           const IdSet& in_progress_epics, std::int64_t now_ms);
/// The candidates sorted stably by key, with the tables computed on the way.
std::pair<std::vector<json_text::Json>, KeyTables> order_by_selection_key(std::vector<json_text::Json> candidates,
                                                                         const std::vector<json_text::Json>& rows,
                                                                         const RowIndex& index,
                                                                         const std::set<std::string>& live_claims,
                                                                         std::int64_t now_ms);

/// What one caller's several passes over the same rows share, so that each is
/// paid once: the by-id table of the rows themselves, each plan read once (one
/// version of a plan for every pass), the container set, and each row's hold
/// verdict and guard reason once worked out. The rows must outlive it, unchanged.
class RowPass {
 public:
  explicit RowPass(const std::vector<json_text::Json>& rows);
  /// Whether these are the rows the pass was made over.
  bool over(const std::vector<json_text::Json>& rows) const {
    return &rows == rows_ && rows.data() == data_ && rows.size() == size_;
  }
  const RowRefs& index() const { return index_; }
  PlanReads& reads() { return reads_; }
  /// Reads the plans of the rows that a pass will ask about, side by side.
  void read_plans_of(const std::vector<const json_text::Json*>& rows);
  /// Node ids some row names as its parent without merely being contained in it.
  const IdSet& containers();
  /// Node ids some row names as its parent.
  const IdSet& parents();
  /// The tables of the selection sort key over all the rows: the epics with
  /// child progress and the dependents fan-out.
  const IdSet& progress();
  const std::map<std::string, std::size_t>& fanout();
  /// `in_progress_epic_ids` over the rows: kept for the worked set of the first
  /// ask (the selection's and the classification's live claims of one run),
  /// worked out afresh for any other.
  const IdSet& in_progress_epics(const IdSet& worked);
  /// `selection_sort_key` of one of the rows over those tables, each row's
  /// effective priority and orphan test worked out for the rows asked about.
  SortKey sort_key(const json_text::Json& row, const IdSet& in_progress_epics, std::int64_t now_ms);
  /// `dispatch_hold_verdict` of one of the rows.
  const std::optional<std::pair<std::string, bool>>& hold_verdict(const json_text::Json& row);
  /// `selection_guards` of one of the rows; worked out once for the now,
  /// threshold and held map of the first ask, afresh for any other.
  std::optional<std::string> guards(const json_text::Json& row, std::int64_t now_ms, std::int64_t staleness_days,
                                    const std::map<std::string, std::string>& held);
  /// The members of one of the rows that the selection reads (a row from
  /// elsewhere: made afresh, kept until the next such ask).
  const row_record::Record& record(const json_text::Json& row);
  /// Reads the members of the pass's rows from their records, of others by name.
  const row_record::Reader& reader() const;

 private:
  struct Asked {
    std::int64_t now_ms, staleness_days;
    std::map<std::string, std::string> held;
  };
  const std::vector<json_text::Json>* rows_;
  const json_text::Json* data_;
  std::size_t size_;
  /// Each row's members that the stages, guards and sort key read, by its place.
  struct Records;
  std::shared_ptr<Records> records_;
  RowRefs index_;
  PlanReads reads_;
  std::shared_ptr<RowHolds> holds_above_;  ///< the holds of rows the hold walks reach above their first
  /// The container set, the fan-out and what they and the progress tables read of
  /// each row, from one walk over the rows (done when the first of them is asked).
  struct Scanned;
  std::shared_ptr<Scanned> scanned_;
  Scanned& scanned();
  std::optional<IdSet> progress_, parents_;
  std::optional<std::pair<IdSet, IdSet>> in_progress_;  ///< the first worked set asked and its answer
  IdSet other_in_progress_;                            ///< the last answer for another worked set
  /// The place of a row among the rows, or none for a row from elsewhere.
  std::optional<std::size_t> place_of(const json_text::Json& row) const;
  // By the row's place: each answer once worked out.
  std::vector<std::optional<std::optional<std::pair<std::string, bool>>>> holds_;
  std::optional<std::pair<std::string, bool>> outside_hold_;  ///< the last answer for a row from elsewhere
  std::optional<Asked> asked_;
  std::vector<std::optional<std::optional<std::string>>> guards_;
};

/// The ready selection over the rows in store order; a pass over the same rows
/// shares its tables and reads with the caller's other passes.
Result<ReadyReply, NoSuchParent> select(const std::vector<json_text::Json>& rows, const ReadyOpts& opts,
                                        RowPass* pass = nullptr);

/// The 23-key view of a node handed to a dispatcher, values copied as they are.
json_text::Json dispatch_node_summary(const json_text::Json& row);

}  // namespace jiv::backlog_ready
