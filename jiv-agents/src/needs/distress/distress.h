#pragma once
// Calls for help in a stopping turn: a help tag or a blocked return in the
// agent's last assistant texts. The stop decision hands every turn here before
// it decides; what is found is journaled once per run, class and turn, pushed
// to the parent and routed, never decided on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journal/event_rows/event_rows.h"

namespace jiv::distress {

/// The class a help tag names; `unclassified` stands for a distress without one.
using HelpClass = event_rows::HelpClass;

enum class DistressKind { help, result_blocked };

/// One call for help.
struct HelpDistress {
  std::string reason;
  std::optional<std::string> evidence;  ///< only help tags carry it
  DistressKind kind = DistressKind::help;
  HelpClass help_class = HelpClass::unclassified;
};

/// What the tail tells of the transcript's stopping turn.
struct TurnRead {
  std::string key;                  ///< the turn id, else the newest entry id, else a hash of the texts
  std::optional<std::string> text;  ///< the newest assistant text of the turn holding a marker
};

/// A distress that was journaled: its class and the rung it was written with.
struct Emitted {
  HelpClass help_class = HelpClass::unclassified;
  std::uint64_t rung = 0;
};

/// The help tag of a text: "<help" followed by white space, "/" or ">" through
/// the next ">", with its reason, evidence and class attributes.
std::optional<HelpDistress> extract_help_distress(std::string_view text);

/// A "RESULT: BLOCKED" line and the "REASON:" line after it, else a fenced
/// JSON object (or a <result> block) whose `result` is "BLOCKED".
std::optional<HelpDistress> extract_result_blocked(std::string_view text);

/// The role of one transcript entry (empty when it has none) and its text.
std::pair<std::string, std::string> turn_role_and_text(const nlohmann::json& entry);

/// True when one of the lines is a user entry.
bool turn_boundary_in_window(const std::vector<std::string>& lines);

/// The stopping turn of the transcript: the entries after its newest user
/// entry, read from a tail window that grows (1, 4, 16 MiB) until it holds
/// one; none when the tail has no entry at all.
std::optional<TurnRead> read_stopping_turn(const std::filesystem::path& transcript);

/// Finds a distress in `inline_text` (the last assistant message the caller
/// already knows), else in the stopping turn, and emits it under the turn's
/// key; the class and rung when a row was written.
std::optional<Emitted> scan_and_emit(const std::filesystem::path& events, const std::filesystem::path& global_events,
                                     const std::filesystem::path& cwd, std::string_view run_id,
                                     const std::optional<std::string>& node, const std::optional<std::string>& harness,
                                     const std::filesystem::path& transcript,
                                     const std::optional<std::string>& inline_text);

/// Journals `d` as a "blocked" row of the run in `events` (and in `global`
/// when that is another file), once per run, class and turn; pushes it to the
/// parent and routes it only when this call stored the row. The rung written
/// (earlier rows of the run and class), or none for a duplicate or a failed
/// write. Never fails the caller.
std::optional<std::uint64_t> emit_help_distress_blocked(const std::filesystem::path& events,
                                                        const std::filesystem::path& global,
                                                        const std::filesystem::path& cwd, std::string_view run_id,
                                                        const std::optional<std::string>& node,
                                                        const std::optional<std::string>& harness,
                                                        const HelpDistress& d, std::string_view turn_key);

/// The key of the transcript's stopping turn; none when the tail holds no entry.
std::optional<std::string> stopping_turn_key(const std::filesystem::path& transcript);

/// "hash-" and the 16 hex digits of a text's hash, the key of a turn known
/// only by its text.
std::string text_turn_key(std::string_view text);

/// True when the newest user entry of the transcript's tail starts with the
/// cancel command, so a cancel the user typed is told from one the session
/// wrote itself.
bool newest_user_entry_carries_cancel(const std::filesystem::path& transcript);

/// The `distress-scan` verb: scans a transcript that has no loop manifest yet
/// and emits what it finds; prints one line and always exits 0.
int run_distress_scan(std::span<const std::string> args);

}  // namespace jiv::distress
