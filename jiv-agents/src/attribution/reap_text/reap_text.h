#pragma once
// The pieces of the reap's report the layers below it print too: lengths of
// time as the reap, the release and the sweep's release basis write them, the
// mux tab sweep's outcome read from the mux's prune receipt, and the retired
// sessions (read from reap receipts) in the two forms of the `list` verb.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::reap_render {

/// "42s" under a minute, "3m05s" under an hour, "1h02m" from an hour on; a
/// negative length is 0s.
std::string human_duration(std::int64_t secs);

/// Sets "retired_sessions" (the rows of `retired` when it is an array, else
/// none) and "retired_count" on `listing`; a key already there keeps its place.
/// A listing that is not an object (null) becomes an object of these two keys.
void attach_retired(json_text::Json& listing, const json_text::Json& retired);

/// The table's block of retired sessions: a blank line, the heading and two
/// lines a row; empty when `retired` is not an array or has no rows.
std::string retired_section(const json_text::Json& retired);

/// The mux's prune of empty tabs ran and answered.
struct MuxSweepRan {
  std::uint64_t closed = 0;       ///< tabs closed
  std::uint64_t would_close = 0;  ///< tabs a dry run would close
  std::vector<std::string> tabs_close_named;
  std::vector<std::string> sessions_unreachable;
  std::optional<std::string> notice;
};

/// The prune gave no receipt that could be read.
struct MuxSweepUnread {
  std::optional<std::int32_t> exit_code;
  std::string stderr_first;  ///< the start of its error output, or a reason
};

/// The sweep was not run (`--no-mux`).
struct MuxSweepSkipped {};

/// The outcome of the mux tab sweep.
using MuxSweep = std::variant<MuxSweepRan, MuxSweepUnread, MuxSweepSkipped>;

/// The prune's receipt: the first line that starts with "{" (after blanks),
/// alone, as one JSON object with unsigned "tabs_closed" and "tabs_would_close"
/// and arrays "tabs_close_named" and "sessions_unreachable" (their strings
/// kept). Nothing when there is no such line or it does not hold these.
std::optional<MuxSweep> parse_prune_receipt(std::string_view text);

/// The sweep as a JSON object, "state" first.
json_text::Json mux_sweep_json(const MuxSweep& sweep);

/// The sweep's one line of the text report, ending with a line feed; a dry run
/// says what it would close.
std::string mux_sweep_text_line(const MuxSweep& sweep, bool dry_run);

}  // namespace jiv::reap_render
