#pragma once
// Agent state changes and exits from the agents journal, as JSON lines: the
// cursor that starts after what was already journaled, the poll, the
// classification of each event and the line printed for it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "registry/row/registry_doc.h"

namespace jiv::subscribe {

using Json = json_text::Json;

/// Where a subscription stands: the last sequence number seen and the connect
/// time (Unix milliseconds), which fixes the query's lower time bound.
struct Cursor {
  int64_t last_seq = 0;
  int64_t connect_ms = 0;
};

/// One event the stream reports.
struct Classified {
  std::string type;
  std::optional<uint64_t> seq;
  std::string state;
  std::optional<std::string> name, session_id;
  std::string event;      ///< "state" or "exit"
  std::string authority;  ///< "hook" or "screen"
};

/// The filters of one subscription.
struct Options {
  std::optional<std::string> agent;
  bool state = true;
  bool exit = true;
};

/// What a subscription keeps between lines.
struct Memory {
  std::optional<state::Registry> registry;       ///< absent when it could not be read
  std::map<std::string, std::string> last_state;  ///< by agent name: the state printed last
};

/// The query of the four followed types from `connect_ms` minus a minute on,
/// past `after_seq` when given.
event_store::EventQuery transition_query(int64_t connect_ms, std::optional<int64_t> after_seq = std::nullopt);

/// A cursor past the newest followed row of the last minute (0 when none or the query fails).
Cursor connect_cursor(const std::filesystem::path& journal, int64_t now_ms);

/// The stored lines of the followed rows past the cursor, which moves past
/// every one of them (history-only rows included, whose lines are not given).
/// A failed query gives nothing and leaves the cursor.
std::vector<std::string> poll(const std::filesystem::path& journal, Cursor& cursor);

/// The event's classification, or nothing for a type this stream does not follow.
std::optional<Classified> classify(const Json& event);

/// The compact JSON line one journal line prints, or nothing when it is
/// skipped; `memory` takes the printed state. `registry` is reloaded when a
/// session id matches no cached row.
std::optional<std::string> process_line(std::string_view line, const std::filesystem::path& registry,
                                        const Options& options, Memory& memory);

/// The words after `subscribe`, or the usage line.
Result<Options, std::string> parse_subscribe_args(const std::vector<std::string>& words);

/// The verb: exits 2 on an argument error, else streams until killed.
int run_subscribe(const std::vector<std::string>& words, const paths::AgentsHome& home);

}  // namespace jiv::subscribe
