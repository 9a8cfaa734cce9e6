#pragma once
// Dispatch holds: a `dispatch_hold` block on a node stops it and everything
// contained in it or below it from being dispatched until the block is removed.
// A malformed block is not ignored: it holds just the same and says what is
// wrong with it. A hold written in the node's plan front matter masks the
// row's own block, even when the plan's hold is the invalid one.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backlog/ready/plan_rung.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready {

namespace row_record {
class Reader;
}

enum class HoldState { none, active, invalid };

/// One hold block read: its state, its texts when active, and its note (the
/// review notice of an active hold, what is wrong with an invalid one).
struct HoldRead {
  HoldState hold_state = HoldState::none;
  std::string reason, release_when, set_by, review_on, hold_note;
};

/// The nearest hold over a node, its containers and ancestors.
struct HoldVerdictReceipt {
  std::string holder_id;  ///< "unknown" when the holding row has no string id
  std::string receipt;    ///< "dispatch-hold:ID" or "dispatch-hold-invalid:ID"
  std::string reason, release_when, review_on, set_by, hold_note;
  bool is_active = false;
};

/// Validates one block against today's UTC date.
HoldRead hold_block_read(const json_text::Json& block, std::chrono::year_month_day today);

/// The hold written in the front matter of the node's plan: none without a
/// plan path or under a plan directory that does not exist; invalid for a file
/// missing in an existing directory or front matter that cannot be read.
HoldRead plan_hold_read(const json_text::Json& row, std::chrono::year_month_day today, PlanReads* reads = nullptr);

/// The hold of the node itself: its plan's hold when there is one, else its
/// row's non-null `dispatch_hold`, else none.
HoldState dispatch_hold(const json_text::Json& row);

/// The holds of the rows a pass's walks reach above their first row, each read
/// once: the rows must outlive it unchanged. They are kept for one UTC day.
class RowHolds {
 public:
  const HoldRead& of(const json_text::Json& row, std::chrono::year_month_day today, PlanReads* reads);
  /// As above, the row's members read through `rd`.
  const HoldRead& of(const json_text::Json& row, std::chrono::year_month_day today, PlanReads* reads,
                     const row_record::Reader& rd);

 private:
  std::optional<std::chrono::year_month_day> day_;
  std::unordered_map<const json_text::Json*, HoldRead> read_;
};

/// The walk from the node through `contained_in` then `parent`, breadth first,
/// the nearest hold winning; none past 64 rows taken.
std::optional<HoldVerdictReceipt> hold_verdict_receipt(const json_text::Json& row,
                                                       const std::map<std::string, json_text::Json>& index,
                                                       PlanReads* reads = nullptr);
std::optional<HoldVerdictReceipt> hold_verdict_receipt(
    const json_text::Json& row, const std::map<std::string_view, const json_text::Json*, std::less<>>& index,
    PlanReads* reads = nullptr);

/// The receipt text and whether the hold is in force (false for an invalid one).
std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(const json_text::Json& row,
                                                                  const std::map<std::string, json_text::Json>& index,
                                                                  PlanReads* reads = nullptr);
std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(
    const json_text::Json& row, const std::map<std::string_view, const json_text::Json*, std::less<>>& index,
    PlanReads* reads = nullptr);
/// As above, the holds of the rows above the node taken from `holds`.
std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(
    const json_text::Json& row, const std::map<std::string_view, const json_text::Json*, std::less<>>& index,
    PlanReads* reads, RowHolds& holds);

}  // namespace jiv::backlog_ready
