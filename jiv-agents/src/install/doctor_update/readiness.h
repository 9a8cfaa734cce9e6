#pragma once
// The readiness report of `--check`: whether an update is due and what it would
// cost the running work (shells that survive or end, older builds still running,
// the wire versions), with one line of advice. The terminal client's update menu
// reads its keys, so their names, order and shapes are a contract. The report
// never fails as a whole: a probe that cannot answer leaves its key null or empty
// and adds a note, and the notes make it degraded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::doctor_update {

/// "unknown" for no versions, else each as "v{n}" joined with "/".
std::string wire_label(const std::vector<uint32_t>& wires);

/// The rows of `jiv mux ls --json` whose `state` is "live", or nothing when the
/// list could not be had.
std::optional<std::vector<json_text::Json>> live_mux_rows();

/// The live rows of a finished `mux ls` run: known only for exit 0 and a JSON array.
std::optional<std::vector<json_text::Json>> live_rows_from(int code, const std::string& out);

/// At most ten subject lines of a git log: the lines not blank after trimming,
/// each as it stands but for a trailing carriage return.
std::vector<std::string> changelog_subjects(const std::string& log);

/// The object rows of a census answer (a JSON array).
std::vector<json_text::Json> running_components(const json_text::Json& census);

/// The wire version the checkout's mux protocol file declares.
std::optional<uint32_t> proto_version_from(const std::string& text);

/// Everything the report is made of, as the probes found it. Each probe that
/// gave nothing is empty here; the notes and the advice follow from that.
struct ReadinessEvidence {
  std::optional<std::string> installed_rev;
  std::optional<std::filesystem::path> checkout;
  std::optional<json_text::Json> pin;
  std::optional<std::string> pin_error;  ///< set when the pin could not be asked
  std::optional<json_text::Json> last_event;
  std::string installed_version;
  std::optional<std::string> source_rev;
  std::optional<uint32_t> source_wire;
  std::optional<std::vector<json_text::Json>> live_rows;
  std::vector<std::string> changelog;
  std::optional<json_text::Json> release_notes;
  std::optional<uint64_t> prs_ahead;
  std::optional<std::vector<json_text::Json>> census;  ///< nothing when the census failed
  std::optional<std::filesystem::path> python_script;
  std::optional<std::filesystem::path> running_program;
  std::optional<std::string> rust_subtree_rev;
  std::optional<std::filesystem::path> cargo_agents;
  std::optional<std::filesystem::path> cargo_mux;
  std::optional<json_text::Json> components;
  std::vector<std::string> mux_server_stale;
};

/// The report object for the evidence.
json_text::Json readiness_report(const ReadinessEvidence& e);

/// Gathers every probe afresh and builds the report. The readiness report's git
/// questions are each bounded by `git_limit_secs`; a time-out gives nothing.
json_text::Json update_readiness(const std::optional<std::string>& source, uint64_t git_limit_secs = 30);

}  // namespace jiv::doctor_update
