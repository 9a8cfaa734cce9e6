#pragma once
// One session row of the intel fold: what one transcript of one harness session
// showed, and the mail-bus rows addressed to it as that session saw them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "feed/operator_witness/operator_witness.h"
#include "session/truth/session_activity.h"

namespace jiv::intel {

/// One mail-bus row addressed to a session, with how the session took it.
struct RelayFacet {
  std::string id;
  std::optional<std::string> from_session;
  std::string ts;  ///< as stored on the bus
  std::uint64_t words = 0;
  bool delivered = false;
  bool answered = false;
  bool within_contract = false;
  bool control = false;
  bool duplicate = false;
  bool operator==(const RelayFacet&) const = default;
};

/// The lines an agent's edits added and removed.
struct Lines {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool operator==(const Lines&) const = default;
};

/// One transcript file of one harness session, folded.
struct SessionRow {
  std::string harness;
  std::string session;
  std::string path;                    ///< as displayed
  std::optional<std::string> started;  ///< RFC 3339, whole seconds, "Z"
  std::optional<std::int64_t> duration_s;
  std::string kind = "unattended";     ///< "attended" or "unattended"
  std::map<std::string, std::uint64_t> counters;  ///< every turn label
  std::vector<std::string> operator_turns;        ///< the operator turns' `timestamp` texts
  std::uint64_t tool_use = 0;
  std::uint64_t commits = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::optional<std::string> node;
  std::optional<std::uint64_t> pr_number;
  std::vector<RelayFacet> relay;
  // The four activity members are present together or absent together.
  std::optional<session_activity::Tokens> tokens;
  std::optional<Lines> lines;
  std::optional<std::map<std::string, std::uint64_t>> tool_errors;
  std::optional<std::map<std::string, std::uint64_t>> languages;
  std::uint64_t interruptions = 0;
  std::vector<std::uint64_t> response_s;
  bool substantive = false;
  bool idle = false;
  bool sampled = false;
};

/// What one fold covered.
struct Scope {
  std::vector<std::string> harnesses;  ///< in the fixed harness order
  bool all_projects = false;
  std::vector<std::string> projects;  ///< as given
  std::vector<std::string> roots;     ///< display texts; empty for the whole machine
};

/// Sums over the kept rows.
struct Totals {
  std::uint64_t sessions = 0;
  std::uint64_t operator_sessions = 0;  ///< rows of kind "attended"
  std::map<std::string, std::uint64_t> counters;
  std::uint64_t relay_rows = 0;
  std::uint64_t undelivered = 0;
  std::uint64_t unanswered = 0;
};

/// One backlog node's mail between its attended sessions.
struct NodeRow {
  std::string node;
  std::uint64_t sessions = 0;
  std::map<std::string, std::uint64_t> pairs;  ///< "<from> > <to>" by short ids
  std::uint64_t unanswered = 0;
  std::optional<std::uint64_t> median_reply_s;
  std::optional<std::uint64_t> longest_silence_s;
};

/// The result of one intel fold.
struct Report {
  std::uint64_t days = 0;
  Scope scope;
  std::vector<SessionRow> sessions;
  std::vector<NodeRow> nodes;
  std::map<std::string, std::string> skipped;
  Totals totals;
  operator_witness::WitnessReceipt witness;
  std::map<std::string, std::uint64_t> events;
  std::string events_scope;
  // The insight blocks, as their builders made them.
  json_text::Json populations = json_text::Json::object();
  json_text::Json activity = json_text::Json::object();
  json_text::Json hours = json_text::Json::object();
  json_text::Json response_time = json_text::Json::object();
  json_text::Json parallel = json_text::Json::object();
  json_text::Json daily = json_text::Json::array();
  std::uint64_t daily_undated = 0;
  json_text::Json sample;  ///< null without a requested sample
};

json_text::Json relay_facet_json(const RelayFacet& facet);
json_text::Json lines_json(const Lines& lines);
/// The row's 24 members in their fixed order, null for what is absent. Texts
/// that are not UTF-8 are written with replacement characters.
json_text::Json session_row_json(const SessionRow& row);
json_text::Json scope_json(const Scope& scope);
json_text::Json totals_json(const Totals& totals);
json_text::Json node_row_json(const NodeRow& node);
/// The report's 17 members in their fixed order.
json_text::Json report_json(const Report& report);

/// Unix seconds of a journal or bus timestamp: exactly "YYYY-MM-DDTHH:MM:SSZ",
/// else its first 19 bytes read that way (a fraction or offset after them is
/// ignored, the clock time taken as UTC) when byte 19 ends the text or starts a
/// character; none otherwise.
std::optional<std::uint64_t> ts_secs(std::string_view text);

/// The mail bus log a state directory's readers use (the bus directory or inbox
/// root from the environment first); only builds the path.
std::filesystem::path bus_log_path(const std::filesystem::path& root);

}  // namespace jiv::intel
