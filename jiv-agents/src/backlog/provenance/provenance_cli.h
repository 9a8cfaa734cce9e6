#pragma once
// `backlog provenance`: which session launched the agent session that worked a
// node. `--stamp-launch` names it for one node; `--backfill MAP [--apply]`
// rebuilds past edges from a launch map, logging each edge it writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::store_conn {
class Conn;
}

namespace jiv::backlog::provenance_cli {

/// One launch of the map.
struct MapRow {
  std::string launched;  ///< as written; the ordering key
  std::string lead;      ///< a prefix of the launching session's id
  std::string worker;    ///< the worker's label
  std::vector<std::string> worker_sessions;  ///< prefixes of the worker's session ids
  bool operator==(const MapRow&) const = default;
};

/// The map's table rows (first cell beginning with a digit, at least four
/// cells), stably sorted by `launched` byte by byte.
std::vector<MapRow> parse_map(std::string_view text);

/// The one value a prefix matched.
struct Single {
  std::string value;
};
/// No usable match, and why.
struct Skip {
  std::string reason;
};
/// The database failed.
struct MatchError {
  std::string message;
};
using PrefixMatch = std::variant<Single, Skip, MatchError>;

/// Runs `query` (one text parameter ?1, first column text) with `prefix` + "%".
PrefixMatch one_match(store_conn::Conn& conn, std::string_view query, std::string_view prefix);

/// One log line's values.
struct LogLine {
  std::string node, spawned_by_session;
  std::optional<std::string> spawned_by_harness;
  std::string worker, worker_session, launched, source;
};
/// The compact JSON text of a log line (no line feed), stamped `written_at_ms`.
std::string log_text(const LogLine& line, std::int64_t written_at_ms);
/// Appends one line to `log` (its directories created owner-only) in one write.
Result<void, std::string> append_log(const std::filesystem::path& log, const LogLine& line);

/// True when the words hold "--backfill", "--stamp-launch" or "--backfill=...".
bool owns(const std::vector<std::string>& words);
/// The verb with the words after `provenance`; the exit code.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::provenance_cli
