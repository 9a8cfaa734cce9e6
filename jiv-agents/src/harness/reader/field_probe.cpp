/*
 * Measures each probe declaration of the packaged contract and gathers the verdicts in one JSON
 * report. Control starts in probe_fields, which loads the contract, looks up the row, records the
 * program's version and then walks the declarations; only those that are neither "behavioral" nor
 * "unprobeable" run their authority as a child process. Child runs share the time limit held in
 * seams(). A failed step becomes text in the report, either an "error" or a field's detail. The
 * stanza comes last because it is derived from the finished field list.
 */
#include "harness/reader/field_probe.h"

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/reader/isolated_root.h"
#include "harness/reader/seams.h"

namespace jiv::harness_reader {

namespace hc = harness_capabilities;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }


// The record starts as "unreadable" and turns to "read" only when the program exits with 0 and its
// first output line is not blank. Output is stdout followed by stderr, so a version printed on
// stderr alone is still found.
MeasurementRecord version_record(std::string_view harness) {
  MeasurementRecord r;
  r.harness = std::string(harness);
  r.tier = "declared";
  r.reader = "capability probe";
  r.version_status = "unreadable";
  auto outcome = run_command_bounded(bounded_cmd::Command(std::string(harness), {"--version"}), seams().field_bound_secs);
  std::string_view first = outcome.output;
  // Without a newline the whole output counts as the first line. The view points into
  // outcome.output, so outcome has to stay alive until the line is copied.
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  std::string line = trimmed(first);
  if (outcome.ok() && !line.empty()) {
    r.version = std::move(line);
    r.version_status = "read";
  }
  return r;
}

struct AuthorityRun {
  int code = 0;
  std::string text;
};

// Reads argv[0], so argv must not be empty; declared_field checks that first. A program that
// cannot be started gets 127, the code shells use for a command not found.
AuthorityRun run_authority(const std::vector<std::string>& argv) {
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), seams().field_bound_secs);
  if (!run) return {127, "could not run " + argv[0] + ": " + run.error().message()};
  // A child that was signalled or stopped at the bound has no exit code; -1 keeps it apart from
  // success, so declared_field leaves the field unknown.
  return {run->exit_code().value_or(-1), text::utf8_lossy(run->out) + text::utf8_lossy(run->err)};
}

FieldReport declared_field(const std::string& key, const hc::ProbeDecl& decl, std::string_view harness,
                           const hc::HarnessCapabilities* row) {
  FieldReport r{key, decl.kind, Verdict::unknown, {}, {}};
  auto argv = authority_argv(decl.authority, harness);
  if (argv.empty()) {
    // The contract refuses such a declaration when it loads; one that got through settles nothing.
    r.detail = "the declared authority names no program to run";
    return r;
  }
  AuthorityRun run = run_authority(argv);
  if (run.code != 0) {
    // The cut counts code points, not bytes, so a long message is never split inside a UTF-8
    // sequence.
    r.detail = "authority exited " + std::to_string(run.code) + ": " + std::string(text::first_code_points(trimmed(run.text), 200));
    return r;
  }
  std::optional<std::string> whole;
  if (auto re = regex::Regex::compile(decl.pattern))
    if (auto found = re->find(run.text); found && *found) whole = std::string((*found)->str());
  if (key != "model_switch_strategy") {
    r.verdict = Verdict::disagrees;
    r.detail = "no comparison rule registered for this declared field; the probe refuses to guess one";
  } else {
    // Without a row the strategy counts as "unsupported"; probe_fields returns before this point
    // when the row is missing.
    const std::string row_kind = row ? row->model_switch_strategy.kind : "unsupported";
    const bool unsupported = row_kind == "unsupported";
    if (whole) {
      std::string surface = *whole;
      // Keeps what follows the last opening parenthesis and drops the closing ones: "--effort
      // <level> (low, high)" becomes "low, high". A match without parentheses is shown whole.
      if (auto open = surface.rfind('('); open != std::string::npos) surface = surface.substr(open + 1);
      while (!surface.empty() && surface.back() == ')') surface.pop_back();
      // Only the presence of a surface is compared with the row, not its labels. Surface and
      // strategy agree, as do no surface and "unsupported"; the two mixed cases disagree.
      if (!unsupported) {
        r.verdict = Verdict::agrees;
        r.detail = "the row (" + row_kind + ") and the declared surface (" + surface + ") agree";
      } else {
        r.verdict = Verdict::disagrees;
        r.detail = "the binary declares a reasoning-effort surface (" + surface + ") but the row says kind = unsupported";
      }
    } else if (!unsupported) {
      r.verdict = Verdict::disagrees;
      r.detail = "the row declares " + row_kind + " but the authority declares no reasoning-effort surface";
    } else {
      r.verdict = Verdict::agrees;
      r.detail = "no declared effort surface and the row says unsupported";
    }
  }
  // An empty match still counts as a surface above but leaves no evidence, and the stanza in
  // probe_fields depends on evidence being there.
  if (whole && !whole->empty()) {
    r.evidence = *whole;
    r.detail += " (evidence: " + *whole + ")";
  }
  return r;
}

}  // namespace

// Each line starts with "#", so the pasted text changes nothing until a person uncomments it.
std::vector<std::string> model_switch_template(std::string_view harness) {
  return {
      "# The derived half is real (the --help surface above); the",
      "# status pair is the retask surface and stays UNMEASURED -",
      "# complete it from a live pane before relying on retask.",
      "# [harness." + std::string(harness) + ".model_switch_strategy]",
      "# kind = \"direct\"",
      "# tokens = [\"--model {model}\", \"--effort {effort}\"]",
      "# effort_labels = {}",
      "# status_command = \"/status\"   # UNMEASURED",
      "# status_pattern = \"\"          # UNMEASURED",
  };
}

// The early returns carry the same "fields", "stanza" and "warnings" keys as a full report, so
// readers need no special case for them. "map_version" appears only in a full report, and "record"
// is absent when the contract did not load. The live flag changes only the detail text of
// behavioral fields.
Json probe_fields(std::string_view harness, bool live, bool write) {
  Json report = Json::object();
  report["harness"] = std::string(harness);
  auto contract = hc::HarnessContract::packaged();
  if (!contract) {
    report["error"] = contract.error().message();
    report["fields"] = Json::array();
    report["stanza"] = nullptr;
    report["warnings"] = Json::array();
    return report;
  }
  auto found = contract->capabilities(harness);
  const hc::HarnessCapabilities* row = found ? &found->get() : nullptr;
  // Taken before the row is checked, so that the report on an unknown harness has a record too.
  MeasurementRecord record = version_record(harness);
  if (!row) {
    report["error"] = "unknown harness " + hc::quoted(harness) + " in capability contract";
    report["fields"] = Json::array();
    report["stanza"] = nullptr;
    report["warnings"] = Json::array();
    report["record"] = record.to_json();
    return report;
  }
  std::vector<FieldReport> fields;
  for (const auto& [key, decl] : contract->probe) {  // ascending key order
    if (decl.kind == "behavioral") {
      fields.push_back({key, decl.kind, Verdict::unknown,
                        live ? "no vendor-store instrument implemented for this harness"
                             : "behavioral probe needs --live (a scratch session is spawned); read-only run spawns nothing",
                        {}});
    } else if (decl.kind == "unprobeable") {
      fields.push_back({key, decl.kind, Verdict::unprobeable, decl.reason, {}});
    } else {
      fields.push_back(declared_field(key, decl, harness, row));
    }
  }
  // These pointers refer to elements of fields, which must not grow from here on, since a
  // reallocation would leave them dangling.
  std::vector<const FieldReport*> disagreements;
  for (const auto& f : fields)
    if (f.verdict == Verdict::disagrees) disagreements.push_back(&f);
  Json stanza = nullptr;
  if (write && !disagreements.empty()) {
    std::vector<std::string> lines;
    // The first ten characters of an RFC 3339 time are its date, YYYY-MM-DD.
    lines.push_back("# capability probe: " + std::to_string(disagreements.size()) + " disagreement(s) on " +
                    std::string(harness) + ", measured " + time_text::rfc3339_seconds(time_text::now()).substr(0, 10));
    for (const FieldReport* d : disagreements) {
      lines.push_back("# DISAGREES: " + d->detail);
      // The template needs evidence. A row that names a strategy while the authority shows no
      // surface disagrees without any, and gets the by-hand line instead.
      if (d->field == "model_switch_strategy" && !d->evidence.empty()) {
        for (auto& l : model_switch_template(harness)) lines.push_back(std::move(l));
      } else {
        lines.push_back("# no stanza template for " + d->field + "; correct it by hand");
      }
    }
    stanza = text::join(lines, "\n");
  }
  report["map_version"] = contract->map_version;
  Json list = Json::array();
  for (const auto& f : fields) list.push_back(f.to_json());
  report["fields"] = list;
  report["stanza"] = stanza;
  report["warnings"] = Json::array();
  report["record"] = record.to_json();
  return report;
}

}  // namespace jiv::harness_reader
