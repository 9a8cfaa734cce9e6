#pragma once
// Calls for help in a stopping turn. The stop decision hands every turn here
// before it decides; what is found is journaled, never decided on. The scan of
// a turn for help markers reads nothing yet; a distress the decision makes
// itself (a session that cancelled itself) is journaled, pushed to the parent
// and routed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "journal/event_rows/event_rows.h"

namespace jiv::distress {

/// What a scan found: the help class and how many markers.
struct Found {
  std::string help_class;
  std::uint64_t count = 0;
};

/// The class a help tag names; "unclassified" stands for a tag without one.
using HelpClass = event_rows::HelpClass;

enum class DistressKind { help, result_blocked };

/// One call for help.
struct HelpDistress {
  std::string reason;
  std::optional<std::string> evidence;
  DistressKind kind = DistressKind::help;
  HelpClass help_class = HelpClass::unclassified;
};

/// Reads the stopping turn for help and result-blocked markers and journals each
/// content once; none found in this build.
std::optional<Found> scan_and_emit(const std::filesystem::path& events, const std::filesystem::path& global_events,
                                   const std::filesystem::path& cwd, std::string_view session_id,
                                   const std::optional<std::string>& node, const std::optional<std::string>& harness,
                                   const std::filesystem::path& transcript,
                                   const std::optional<std::string>& last_message);

/// Journals `d` as a "blocked" row of the run in `events` (and in `global`
/// when that is another file), once per run, class and turn; pushes it to the
/// parent and routes it. The rung written (earlier rows of the run and class),
/// or none for a duplicate or a failed write. Never fails the caller.
std::optional<std::uint64_t> emit_help_distress_blocked(const std::filesystem::path& events,
                                                        const std::filesystem::path& global,
                                                        const std::filesystem::path& cwd, std::string_view run_id,
                                                        const std::optional<std::string>& node,
                                                        const std::optional<std::string>& harness,
                                                        const HelpDistress& d, std::string_view turn_key);

/// The key of the transcript's stopping turn (its turn id, else the newest
/// assistant entry's id, else a hash of the turn's assistant texts); none when
/// the tail holds no entry of the turn.
std::optional<std::string> stopping_turn_key(const std::filesystem::path& transcript);

/// "hash-" and the 16 hex digits of a text's hash, the key of a turn known
/// only by its text.
std::string text_turn_key(std::string_view text);

/// True when the newest user entry of the transcript's tail starts with the
/// cancel command, so a cancel the user typed is told from one the session
/// wrote itself.
bool newest_user_entry_carries_cancel(const std::filesystem::path& transcript);

}  // namespace jiv::distress
