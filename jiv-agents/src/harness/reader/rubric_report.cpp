/*
 * Builds the JSON report of a rubric run. A dry run fills every table line as skipped and tries to
 * compose a command line from the contract. A live run first establishes an isolated root, then
 * checks that a program starts inside it, and only then runs the rubric and adds a record and
 * isolation facts. Each step that cannot go on returns a shorter report instead of an error, so
 * the keys present depend on how far the run got.
 */
#include "harness/reader/rubric_report.h"

#include "base/json_text/json_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/reader/isolated_root.h"
#include "harness/reader/live_rubric.h"
#include "harness/reader/rubric_lines.h"

namespace jiv::harness_reader {

namespace hc = harness_capabilities;

namespace {

Json lines_json(const std::vector<LineVerdict>& lines) {
  Json a = Json::array();
  for (const auto& l : lines) a.push_back(l.to_json());
  return a;
}

// Why no pane command line can be composed for the harness, or its argv.
Result<std::vector<std::string>, std::string> create_argv(const hc::HarnessContract& contract, std::string_view harness) {
  // Picks one supported form, then renders it. A form whose name contains "create" is preferred;
  // failing that, the first supported one in name order is used. With "a_create" unsupported and
  // "resume" supported, "resume" is chosen.
  auto row = contract.capabilities(harness);
  if (!row) return Err(row.error().message());
  const auto& forms = row->get().resume_strategy.forms;  // ascending by name
  const std::string* chosen = nullptr;
  for (const auto& [name, form] : forms)
    if (form.kind != "unsupported" && name.find("create") != std::string::npos) {
      // The binding refers to the key inside the contract's map, so the pointer outlives the loop.
      // Binding by value would leave it dangling.
      chosen = &name;
      break;
    }
  if (!chosen)
    for (const auto& [name, form] : forms)
      if (form.kind != "unsupported") {
        chosen = &name;
        break;
      }
  // Reached when there are no forms or each one is unsupported.
  if (!chosen) return Err("harness " + hc::quoted(harness) + " declares no create lane");
  auto argv = contract.render_session_argv_composed(harness, *chosen, std::nullopt, std::nullopt, true);
  if (!argv) return Err(argv.error().message());
  return *argv;
}

// Leaves the verdicts in the caller's vector as well as in the report, so that dry_rubric_report
// can reword them.
Json skipped_report(std::string_view harness, std::vector<LineVerdict>& lines) {
  Json report = Json::object();
  report["harness"] = std::string(harness);
  report["live"] = false;
  report["argv"] = Json::array();
  report["argv_detail"] = "";
  const std::string dry = "dry run for " + std::string(harness) + "; no process spawned";
  for (const auto& e : kRubric) lines.push_back(LineVerdict::make(std::string(e.line), "skip", std::string(e.marker), 1, dry));
  report["lines"] = lines_json(lines);
  return report;
}

}  // namespace

Json dry_rubric_report(const hc::HarnessContract& contract, std::string_view harness) {
  std::vector<LineVerdict> lines;
  Json report = skipped_report(harness, lines);
  auto argv = create_argv(contract, harness);
  if (argv) {
    report["argv"] = *argv;
    return report;
  }
  const std::string why = "unsupported: cannot compose pane argv (" + argv.error() + ")";
  report["argv_detail"] = why;
  // The report already holds a JSON copy of the lines, so changing the details here has no effect
  // on it until "lines" is assigned again below.
  for (auto& l : lines) l.detail = why;
  report["lines"] = lines_json(lines);
  return report;
}

Json rubric_report(std::string_view harness, bool live) {
  if (!live) {
    auto contract = hc::HarnessContract::packaged();
    if (contract) return dry_rubric_report(*contract, harness);
    // Without a contract nothing can be composed, and nothing is said about why.
    std::vector<LineVerdict> lines;
    return skipped_report(harness, lines);
  }
  Json report = Json::object();
  report["harness"] = std::string(harness);
  report["live"] = true;
  auto root = IsolatedRoot::establish(harness);
  if (!root) {
    // A refused root ends the run with an empty "lines" array and the reason under "refused"; no
    // rubric line is judged.
    report["refused"] = root.error();
    report["lines"] = Json::array();
    return report;
  }
  // Only whether the umbrella program runs at all inside the root counts here.
  if (!root->jiv({"--version"}).code) {
    std::vector<LineVerdict> lines;
    lines.push_back(LineVerdict::make("SPAWN", "fail", "harness binary", 1, std::string(harness) + " binary is not on PATH"));
    // Called between the SPAWN line and the last three so that the lines keep the table's order.
    append_blocked(lines, "the missing harness binary");
    for (std::string_view l : {"ROW MATCHES", "MANIFEST PINNED", "CLEANUP"})
      lines.push_back(LineVerdict::make(std::string(l), "skip", std::string(rubric_marker(l)), 1, "blocked"));
    report["lines"] = lines_json(lines);
    return report;
  }
  LiveRubricOutcome outcome = run_live_rubric(harness, *root);
  report["lines"] = lines_json(outcome.lines);
  MeasurementRecord record;
  record.harness = std::string(harness);
  // The record's fields are fixed text apart from the harness name; nothing from the outcome goes
  // into them.
  record.version_status = "unreadable";
  record.tier = "live";
  record.reader = "live rubric";
  report["record"] = record.to_json();
  Json isolation = Json::object();
  isolation["positive_read"] = outcome.positive_read;
  // Null keeps "not determined" distinct from a measured false.
  isolation["real_root_absent"] = outcome.real_root_absent ? Json(*outcome.real_root_absent) : Json(nullptr);
  report["isolation"] = isolation;
  return report;
}

}  // namespace jiv::harness_reader
