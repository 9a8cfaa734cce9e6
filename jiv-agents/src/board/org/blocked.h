#pragma once
// Worker sessions that journaled a `blocked` event, stayed blocked past the
// grace window on a node still claimed and open, and got no mail since.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/budget/source_read.h"
#include "board/org/records.h"

namespace jiv::org_board {

/// One `blocked` event of the journal.
struct BlockedRow {
  std::string ts, run, reason;
  std::optional<std::string> node, evidence;
  bool operator==(const BlockedRow&) const = default;
};

/// A blocked row and its age in whole minutes.
struct BlockedCandidate {
  BlockedRow row;
  std::int64_t age_minutes = 0;
};

/// A child the mail scan looks for answers to: its session, the session of its
/// node's claim holder, and the time it blocked.
struct BlockedChild {
  std::string session;
  std::optional<std::string> holder_session;
  std::string blocked_at;
};

/// The journal's `blocked` events (with text `ts` and `run`), in journal order;
/// "cannot read {path}: {error}" when the journal cannot be read.
Result<std::vector<BlockedRow>, std::string> read_blocked_rows(const std::filesystem::path& journal);

/// One event per session (the earliest), kept while its node is claimed (not
/// stale or corrupted), open, not claimed again since the block, and blocked
/// for at least `grace_minutes` at `now` (Unix seconds). Ordered by session.
std::vector<BlockedCandidate> resolve_blocked_child_candidates(
    const std::vector<BlockedRow>& rows, const std::map<std::string, std::string>& claim_state,
    const std::map<std::string, std::int64_t>& acquired_at, const std::map<std::string, std::string>& node_status,
    std::int64_t grace_minutes, std::int64_t now);

/// The rotated generations of the bus file (largest number, the oldest, first),
/// then the bus file itself when it exists.
std::vector<std::filesystem::path> bus_segments_oldest_first(const std::filesystem::path& bus_file);

/// Each child's session to whether a later message to it (or to its holder's
/// session), not from itself, stands on the bus. None when `deadline` passed
/// before the scan was through.
std::optional<std::map<std::string, bool>> mail_answered_since(
    const std::filesystem::path& bus_file, const std::vector<BlockedChild>& children,
    std::optional<BoardClock::time_point> deadline = std::nullopt);

/// The blocked-child rows of the candidates no message answered:
/// id, session, reason, evidence, age_minutes, watchdog_verdict.
std::vector<json_text::Json> filter_unanswered_by_mail(const std::vector<BlockedCandidate>& candidates,
                                                       const std::map<std::string, bool>& answered,
                                                       const std::map<std::string, std::string>& verdicts);

/// The mail bus file: `JIV_BUS_DIR`, else `.bus` under `JIV_INBOX_ROOT`, else
/// `bus` beside the agents home, each holding `messages.jsonl`.
std::filesystem::path bus_file_path();

/// The blocked-child read of a board: the source as the queue reads it.
/// `deadline` is its admission; none: not admitted (the not-read text).
SourceRead read_blocked_children(const std::filesystem::path& project, const SourceRead& claims,
                                 const std::optional<std::vector<json_text::Json>>& graph_rows,
                                 std::optional<BoardClock::time_point> deadline, const std::string& not_read_text);

}  // namespace jiv::org_board
