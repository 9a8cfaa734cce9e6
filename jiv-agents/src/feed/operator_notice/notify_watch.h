#pragma once
// The notify watch: one look at the configured operator signals (the org
// board's queues and the main-branch CI of given repositories), a notice
// through `jiv inbox notify` for each one whose state changed, at most one per
// signal per run and never two within the minimum interval, remembered in the
// notice store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::operator_notice {

using json_text::Json;

/// One queue signal of the org board: the command the operator acts with and
/// what its rows are.
struct QueueSignal {
  std::string_view name, pointer, description;
};

inline constexpr std::array<QueueSignal, 4> kQueueSignals = {{
    {"operator_question", "jiv inbox outstanding", "open operator question(s)"},
    {"mergeable_pr", "jiv inbox board", "mergeable PR(s) with no live driver"},
    {"undriven_pr", "jiv inbox board", "PR(s) undriven across checks"},
    {"failed_verdict", "jiv inbox outstanding", "prove-it FAIL verdict(s) with no ruling"},
}};

/// Where the main CI notice points: the repository's Actions page there.
inline constexpr std::string_view kGithubWebHost = "https://github.com";

/// The queue signals named in `requested`, in table order, each once.
std::vector<QueueSignal> chosen_signals(const std::vector<std::string>& requested);

/// The board's queues by their string `name`, in first-seen order, a repeated
/// name's later queue taking the earlier one's place.
std::vector<std::pair<std::string, Json>> queues_by_name(const Json& board);

/// One identity per object row: its string `id`, else its integer `number` in
/// decimal, else empty; other elements give none.
std::vector<std::string> row_identities(const Json& rows);

/// SHA-256 (hex) over the sorted identities, each followed by a line feed: the
/// same set of rows gives the same token whatever its order or count.
std::string rows_token(const Json& rows);

/// The names of the runs whose bucket is exactly "fail" or "cancel", in order.
std::vector<std::string> failed_check_names(const Json& runs);

/// owner/repo of an origin address (URL or scp-like), or none unless the path
/// has exactly one "/" and neither side holds a space, NUL or control byte.
std::optional<std::string> origin_slug(std::string_view origin);

/// The branch with every byte other than ASCII letters, digits and "-._~"
/// written as "%XX".
std::string encode_branch(std::string_view branch);

/// The first `max_chars` characters of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

/// The result of one run.
struct WatchOutcome {
  std::string detail;                      ///< the entries joined with "; ", cut at 200 characters
  std::optional<std::string> skip_reason;  ///< "board_unreadable" or "gh_absent"
  std::uint64_t acted = 0;                 ///< notices sent
};

/// What a run reaches outside: the org board and the notice (title, body,
/// pointer; true when it landed). Tests give fixed answers.
struct WatchSeams {
  std::function<Json()> read_board;
  std::function<bool(const std::string&, const std::string&, const std::string&)> notify;
};

/// The seams of the real world: the org board of the current directory (30 s,
/// at most 50 PR reads) and the confirmed notice.
WatchSeams real_seams();

/// One run over the configured signal names: the queue pass when a queue
/// signal is named, then the main CI pass of `roots` when `main_ci` is.
WatchOutcome run_notify_watch(const std::vector<std::string>& signals, const std::vector<std::filesystem::path>& roots,
                              std::int64_t min_interval_s, const WatchSeams& seams);
/// The same through the real seams.
WatchOutcome run_notify_watch(const std::vector<std::string>& signals, const std::vector<std::filesystem::path>& roots,
                              std::int64_t min_interval_s);

/// {"acted":…,"skip_reason":…,"detail":…} compact.
std::string summary_line(const WatchOutcome& o);

/// The `notify-watch` verb; the exit code.
int run_notify_watch_verb(const std::vector<std::string>& args);

}  // namespace jiv::operator_notice
