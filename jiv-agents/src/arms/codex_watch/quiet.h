#pragma once
// The quiet worker ladder. A worker holding a node can stop producing
// transcript activity without finishing; each pass reads the tail of its
// transcript and keeps one small episode per session saying how long it has
// been quiet and how far it has been pushed: a nudge, a second nudge, a resume,
// then help from its lead. A rung counts as read only when its marker shows up
// in the worker's own transcript, and any new activity starts the ladder over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::codex_watch::quiet {

/// The last nudge or resume sent and not yet seen read.
struct Pending {
  std::string marker;
  std::int64_t sent_at = 0;
  std::uint8_t stage = 0;  ///< 1 or 2 for a nudge, 3 for a resume
  bool operator==(const Pending&) const = default;
};

/// One worker session's place on the ladder, kept in `quiet-recovery/{session}.json`.
struct Episode {
  std::int64_t activity = 0;     ///< start of the quiet spell; 0 before anything is known
  std::uint8_t read_stage = 0;   ///< the highest rung whose marker the worker has read
  std::optional<Pending> pending;
  bool escalated = false;
  bool recovered = false;
  std::optional<std::string> recovery_reason;
  bool operator==(const Episode&) const = default;
};

/// The compact JSON form, keys in their fixed order.
std::string encode(const Episode& e);
/// Reads an episode file's text: `activity`, `read_stage` and `escalated` are
/// required, unknown keys ignored; the error names what is wrong.
Result<Episode, std::string> decode(std::string_view text);

/// What the tail of a transcript says.
struct Tail {
  std::optional<std::int64_t> started_at;  ///< the last "task_started" with a time
  std::int64_t latest = 0;                 ///< the latest activity line's time
  bool failed = false;                     ///< the last turn ended with an error, nothing active since
  bool read = false;                       ///< the pending marker occurs in a JSON line
  bool operator==(const Tail&) const = default;
};

/// The most of a transcript a pass reads, from its end.
inline constexpr std::uintmax_t kTailBytes = 262'144;

/// The reading of `text`, the tail's bytes; `partial_first` drops its first
/// line (the read began inside it). Nothing when there is nothing to judge.
std::optional<Tail> read_tail_text(std::string_view text, bool partial_first,
                                   const std::optional<std::string>& pending_marker);
/// The reading of the transcript at `path`: at most its last 256 KiB, decoded
/// with replacement. Nothing when it cannot be read or holds nothing to judge.
std::optional<Tail> tail(const std::filesystem::path& path, const std::optional<std::string>& pending_marker);

/// The ladder's decision for one row.
struct Action {
  enum class Kind { None, Nudge, Resume, Escalate };
  Kind kind = Kind::None;
  std::uint8_t stage = 0;  ///< 1 or 2 for a nudge
  bool operator==(const Action&) const = default;
};

inline constexpr std::int64_t kFirstNudgeQuietS = 900;
inline constexpr std::int64_t kSecondNudgeQuietS = 1'800;
inline constexpr std::int64_t kEscalateQuietS = 2'700;

/// Decides the next rung at `now` (seconds), changing `e` as the reading
/// shows: new activity resets the spell, a read marker raises `read_stage`.
/// `eligible`: the worker holds its node's claim live; `gone`: its process or
/// thread is no more.
Action action(Episode& e, const Tail& t, std::int64_t now, bool eligible, bool gone);

/// "quiet-recovery:{session}:{activity}:{stage}", the stage a number or "resume".
std::string marker(std::string_view session, std::int64_t activity, std::string_view stage);

/// The nudge text at `stage` for node `node`; `resume` is the harness resume command.
std::string nudge_text(std::uint8_t stage, bool failed, std::string_view node, std::string_view resume,
                       std::string_view marker);
/// The text a resumed worker gets.
std::string resume_text(std::string_view marker);

}  // namespace jiv::codex_watch::quiet
