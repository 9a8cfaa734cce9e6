#pragma once
// The end of a reconcile pass: the human summary (stdout and stderr lines) or
// one pretty JSON object, and the exit status; with the dry run's preview rows
// and the receipt and held-block texts the summary prints.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backlog/reconcile/pass_state.h"

namespace jiv::backlog::reconcile {

/// What a dry run would have done to containment.
struct Preview {
  std::vector<Json> rows;
  std::vector<std::string> carried;
  std::optional<Rows> simulated_rows;
};

/// Everything a pass hands its report.
struct ReportInputs {
  bool dry_run = false;
  bool json = false;
  Sweep sweep;
  std::optional<CloseResult> close_result;
  std::vector<Json> closed_rows;
  std::optional<Preview> preview;
  std::vector<Held> held;
  std::vector<Json> promise_warnings;
  std::vector<std::string> closure_claims;
  std::vector<std::string> closure_bound;
  std::optional<std::string> closure_refused;
  std::vector<Json> open_pr_bound;
  std::vector<std::string> open_binding_advisories;
  std::vector<Json> supersession_unverified;
  LegOutcomes outcomes;
};

/// The lines a report prints, before they are printed.
struct Rendered {
  std::vector<std::string> out, err;
  int status = 0;
};

/// The human summary; its status is the pass's.
Rendered render_human(const ReportInputs& in);
/// The JSON report's object.
Json report_object(const ReportInputs& in);
/// 4 with unresolved records or failed supersession evidence reads, else 0.
int report_status(const Sweep& sweep);
/// Prints the report and answers the exit status.
int report_leg(const ReportInputs& in);

using Reparents = std::vector<std::pair<std::string, std::optional<std::string>>>;
/// The dry run's rows, each input sorted and without repeats.
std::vector<Json> preview_rows(const std::vector<std::string>& epics, const std::vector<std::string>& contained,
                               const std::vector<std::string>& released, const Reparents& reparented);
/// "{prefix}re-parent(ed) {n} stranded child(ren) under terminal parents: a -> b, ...".
std::string reparent_receipt_line(const Reparents& moves, const std::string& prefix);
/// The held block, grouped by kind; none when nothing was held.
std::optional<std::string> summarize_promise_held(const std::vector<Held>& held, bool dry_run);

}  // namespace jiv::backlog::reconcile
