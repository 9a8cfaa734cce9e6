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

json_text::Json relay_facet_json(const RelayFacet& facet);
json_text::Json lines_json(const Lines& lines);
/// The row's 24 members in their fixed order, null for what is absent. Texts
/// that are not UTF-8 are written with replacement characters.
json_text::Json session_row_json(const SessionRow& row);

/// Unix seconds of a journal or bus timestamp: exactly "YYYY-MM-DDTHH:MM:SSZ",
/// else its first 19 bytes read that way (a fraction or offset after them is
/// ignored, the clock time taken as UTC) when byte 19 ends the text or starts a
/// character; none otherwise.
std::optional<std::uint64_t> ts_secs(std::string_view text);

/// The mail bus log a state directory's readers use (the bus directory or inbox
/// root from the environment first); only builds the path.
std::filesystem::path bus_log_path(const std::filesystem::path& root);

}  // namespace jiv::intel
