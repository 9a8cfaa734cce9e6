#pragma once
// The burn watch's two one-time notes about a watched worker, sent to the lead
// that owns its node: the capability-escalation note (red CI on many heads,
// merges of the base that needed a resolution, a large diff, many hours on the
// node, a long wait at the cargo build door) and the no-first-edit note (no
// commit and a clean tree well after the execute phase opened). A note goes as
// mail to the owner, else it is filed as a fleet task; either way its flag is
// set, so it is never sent twice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "arms/burn_watch/burn_state.h"
#include "fleet/burn_watch/burn_watch.h"

namespace jiv::burn_watch::arm {

/// The sentence every text the arm sends opens with.
inline constexpr std::string_view kNotice =
    "Automatic notice from the jiv daemon burn-watch arm, not a person. Your operator's hold outranks it.";
/// The arm's sender name and fleet-task lane.
inline constexpr std::string_view kLane = "jiv/burn-watch";

/// The last line of `text` that is not blank, trimmed; none when all are.
std::optional<std::string> first_line(std::string_view text);

/// The workflow with the most distinct failing head SHAs among `runs` (a JSON
/// array of workflow runs), with that count; a tie goes to the name sorting last.
std::optional<std::pair<std::string, std::uint64_t>> red_rounds(const nlohmann::ordered_json& runs);

/// The number just before the first `word` of a shortstat line (the whole text
/// without it); 0 without digits or past 64 bits.
std::uint64_t diff_lines(std::string_view text, std::string_view word);

/// `text` as one URL query value: every byte but the unreserved ones
/// (letters, digits, "-", ".", "_", "~") percent-encoded.
std::string query_value(std::string_view text);

/// Who owns each node, read once per pass on first use.
struct OwnerCache {
  std::optional<std::map<std::string, std::string>> owners;
};

/// The owning team of `node`: the live teams' territories over `rows` (the
/// backlog's nodes) and the project map of `config_dir`; none when the teams
/// cannot be read (the cache stays unbuilt, so a later call tries again).
std::optional<std::string> node_owner(const std::filesystem::path& config_dir, const std::filesystem::path& registry,
                                      const std::vector<nlohmann::ordered_json>& rows, OwnerCache& cache,
                                      const std::string& node);

/// Mails the note to the owner's lead; unless it was delivered into a hosted
/// lead (or with no owner) files it as a fleet task on the lane.
void note_owner(const std::filesystem::path& agents_home, const CommandRunner& run,
                const std::optional<std::string>& owner, const std::string& note, const std::string& cwd,
                const std::string& node, const std::string& title, const std::string& command);

/// What the notes know of one watched worker.
struct NoteSubject {
  std::string session;
  std::string node;
  std::optional<std::int64_t> started_at;  ///< the execute phase's start, Unix seconds
  std::optional<std::string> observed_model;
  std::string cwd;
  std::optional<std::string> harness, model, requested_model;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::int64_t> execute_start;
  std::optional<std::string> owner;
  /// When set, asked for the owner (in place of `owner`) only once a note is
  /// about to be sent, so the owner map is built only for a pass that needs it.
  std::function<std::optional<std::string>()> owner_of;
};

/// What the notes reach outside the checkout's git.
struct NoteDeps {
  CommandRunner run = run_command;
  /// Seconds of GitHub request hold left now.
  std::function<std::int64_t(std::int64_t now_ms)> gh_hold_s;
  /// When a cargo build wait began in a directory, ms since the epoch.
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> build_wait_since_ms;
};

/// The running system's.
NoteDeps live_note_deps();

/// The capability check of one worker: true when a note was sent (the caller
/// sets `escalation_noted`).
bool capability_note(const std::filesystem::path& agents_home, const NoteSubject& who, const BurnThresholds& t,
                     std::int64_t now, const NoteDeps& deps);

/// The first-edit check of one worker: true when a note was sent (the caller
/// sets `first_edit_noted`).
bool first_edit_note(const std::filesystem::path& agents_home, const NoteSubject& who, const BurnThresholds& t,
                     std::int64_t now, const NoteDeps& deps);

}  // namespace jiv::burn_watch::arm
