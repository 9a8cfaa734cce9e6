#pragma once
// Context compaction of harness sessions. A boundary is the transcript line a
// harness writes where it compacted (a Claude line with `subtype`
// "compact_boundary", a Codex line with `type` "compacted"); a mark is the small
// record `compaction mark` leaves under the agents home when the pre-compact hook
// fires. A Claude session counts as compacting from its mark until its transcript
// shows a newer boundary or the mark passes the ceiling.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::compaction {

/// How long a mark counts without a later boundary: a compaction that has not
/// finished in 45 minutes has failed or was never recorded.
inline constexpr std::int64_t kCeilingSecs = 2700;
/// The writer every mark names.
inline constexpr std::string_view kMarkedBy = "precompact-hook";
/// The reason of an Unknown state whose mark is past the ceiling.
inline constexpr std::string_view kPastCeiling = "stamp-past-ceiling";

/// One mark file: `compacting/{session}.json` under the agents home.
struct CompactionStamp {
  std::string session;
  std::int64_t since_epoch = 0;  ///< UTC epoch seconds of the mark
  std::string since;             ///< the same instant, "YYYY-MM-DDTHH:MM:SSZ"
  std::string marked_by;
};

/// A live mark and no later boundary; both fields copied from the mark.
struct Compacting {
  std::int64_t since_epoch = 0;
  std::string since;
  bool operator==(const Compacting&) const = default;
};
/// No mark, or a boundary newer than it: the boundary's timestamp as written.
struct NotCompacting {
  std::optional<std::string> last_boundary;
  bool operator==(const NotCompacting&) const = default;
};
/// The state cannot be told, for `reason`.
struct Unknown {
  std::string reason;
  bool operator==(const Unknown&) const = default;
};
/// The answer of `compaction_state`.
using CompactionState = std::variant<Compacting, NotCompacting, Unknown>;

/// The one-line JSON form: {"state":"Compacting","since_epoch":…,"since":…},
/// {"state":"NotCompacting","last_boundary":…|null} or {"state":"Unknown","reason":…}.
std::string state_json(const CompactionState& state);

/// The line a `status` prints for `state`, newline included.
std::string state_text(const CompactionState& state);

/// The line's `timestamp` when the parsed line is a compaction boundary and
/// carries one as a string; none otherwise.
std::optional<std::string> boundary_ts(const nlohmann::ordered_json& line);

/// The boundaries of `transcript` at or after `since` (all without one), or
/// "transcript unreadable: {error}".
Result<std::uint64_t, std::string> count_boundaries_since(const std::filesystem::path& transcript,
                                                          std::optional<std::int64_t> since);

/// The epoch seconds of the newest boundary of `transcript`; none without one or
/// when the file cannot be read to its end.
std::optional<std::int64_t> newest_boundary_epoch(const std::filesystem::path& transcript);

/// True for a session id that can name a file in `compacting`: no "/", "\" or "..".
bool is_bare_id(std::string_view session);

/// Whether the Claude session `session` is compacting at `now` (epoch seconds);
/// never fails, trouble comes back as Unknown with its reason.
CompactionState compaction_state(const std::filesystem::path& agents_home, std::string_view harness,
                                 std::string_view session, const std::optional<std::filesystem::path>& transcript,
                                 std::int64_t now);

/// `compacting/{session}.json` under `agents_home`.
std::filesystem::path mark_path(const std::filesystem::path& agents_home, std::string_view session);

/// Records that `session` began compacting at `now`, replacing its mark whole;
/// the mark's path, or why it could not be written.
Result<std::filesystem::path, std::string> mark(const std::filesystem::path& agents_home, std::string_view session,
                                                std::int64_t now);

/// The argument after the first `flag`, trimmed; none when there is none or it is blank.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag);

/// The `compaction` verb with the words after it; the exit code.
int run_compaction(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_compaction(std::span<const std::string> args);

}  // namespace jiv::compaction
