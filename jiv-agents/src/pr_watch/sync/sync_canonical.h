#pragma once
// The post-merge catch-up: whether the canonical checkout lags the merged tip,
// and bringing it up when it does.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "pr_watch/canonical_check/match_class.h"

namespace jiv::sync_canonical {

/// The `post_merge` table of the configuration; a key of another type takes its default.
struct PostMergeCfg {
  std::string sync_command;
  std::vector<std::string> sync_paths;
  std::int64_t catchup_window_days = 3;
  double sync_stale_hours = 24.0;
  bool auto_run = false;
};

/// The `post_merge` table as it applies to `cwd` (project over global); never fails.
PostMergeCfg read_config(const std::filesystem::path& cwd);

/// True for exactly 40 ASCII hexadecimal characters: the only merge commit ids
/// that may name a marker, so that no marker path leaves its directory.
bool is_merge_commit_id(std::string_view sha);

/// `<root>/.jiv/post-merge-synced/<sha>`.
std::filesystem::path synced_marker(const std::filesystem::path& root, std::string_view sha);

/// Whether any entry (a file, or even a directory) stands at the synced marker of `sha`.
bool marker_present(const std::filesystem::path& root, std::string_view sha);

/// Appends the marker-write failure line for `error` to `lines`.
void push_marker_err(std::string_view error, std::vector<std::string>& lines);

/// Creates the synced marker of `sha` (and its directory); a failure adds its
/// line to `lines` and never fails the caller. An id that is not a merge commit
/// id is refused the same way.
void stamp_synced_marker(const std::filesystem::path& root, std::string_view sha,
                         std::vector<std::string>& lines);

/// The first 12 characters of a merge commit id (the whole id when shorter).
std::string short_commit(std::string_view sha);

/// `<root>/.jiv/post-merge-sync-chain.json`: the command chain running now.
std::filesystem::path chain_file(const std::filesystem::path& root);

/// Creates the pending marker of `sha` under `<root>/.jiv/post-merge-sync-pending`;
/// a failure adds its line to `lines`.
void write_pending(const std::filesystem::path& root, std::string_view sha, std::vector<std::string>& lines);

/// The pending markers' names that are merge commit ids, in byte order; others are left alone.
std::vector<std::string> drain_pending(const std::filesystem::path& root);

/// An instant in ms since the epoch as "%Y-%m-%dT%H:%M:%SZ"; "no expiry" out of range.
std::string fmt_ts(std::int64_t ms);

/// Nanoseconds since the epoch by the wall clock; 0 before it.
std::uint64_t nanos();

/// A failure's stderr for a receipt: repeated lines folded, past 2000 bytes "..."
/// and the last 2000 at a character boundary.
std::string stderr_tail_of(const std::string& stderr_text);

/// Appends one receipt line to `<root>/.jiv/post-merge-sync-receipt.jsonl` (the
/// directory is not made); a failure adds its line to `lines`.
void append_receipt(const std::function<std::chrono::system_clock::time_point()>& clock,
                    const std::filesystem::path& root, std::uint64_t pr, std::string_view sha, std::int32_t exit,
                    bool timed_out, std::uint64_t re_pulled, const std::optional<std::string>& stderr_text,
                    std::vector<std::string>& lines);

/// Whether the chain file names a command chain that still runs, and its pid.
struct ChainState {
  bool alive = false;
  std::uint32_t pid = 0;
};
ChainState chain_alive(const std::filesystem::path& root);

/// Why `gh` gave no output.
struct GhErr {
  enum class Kind { unavailable, failed };
  Kind kind = Kind::unavailable;
  std::string message;  ///< for `failed`: "exit {code}: {stderr}"
};

/// What a sync command run gave.
struct ShellOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit = 0;
  bool timed_out = false;
};

/// What the sync, the staleness report and the catch-up ask outside themselves.
/// Tests put doubles in the members; copies share the same callables.
struct Deps {
  using Clock = std::chrono::system_clock;
  std::function<Result<std::string, GhErr>(const std::vector<std::string>& args, const std::filesystem::path& dir)> gh;
  std::function<std::optional<std::string>(const std::filesystem::path& dir)> origin;
  std::function<ShellOutcome(const std::string& command, const std::filesystem::path& dir)> shell;
  std::function<Result<std::string, std::string>(const std::filesystem::path& dir)> pull;
  std::function<nlohmann::json(const nlohmann::json& payload)> canonical_answer;
  std::function<Clock::time_point()> clock;

  static Deps real();
};

/// `text` whole up to 2000 bytes, else "..." and its last 2000 bytes, the cut
/// moved earlier to a character boundary: the one bound of every excerpt of a
/// command's output in the sync's messages and receipts.
std::string last_2000(std::string text);

/// A runner's standard error for a message: lossy UTF-8, trimmed, and past 2000
/// bytes "..." and its last 2000 bytes, cut at a character boundary.
std::string bounded_stderr(std::string_view raw);

/// "{owner}/{repo}" of a GitHub origin URL, SSH or HTTPS, with or without ".git"
/// and a trailing "/"; none for another host.
std::optional<std::string> remote_slug(std::string_view url);

/// "{owner}/{repo}" of a GitHub pull request URL ("/pull/" and digits after it).
std::optional<std::string> slug_from_pr_url(std::string_view url);

/// The last 8000 bytes of a file as lossy UTF-8; empty when it cannot be read.
std::string read_tail_text(const std::filesystem::path& path);

/// `bash -lc COMMAND` in `checkout` as its own process group, its streams'
/// tails captured, the chain file written while it runs; at `limit` the group
/// is killed (exit 124). A runner failure is exit 127 with its message.
ShellOutcome run_shell_until(const std::string& command, const std::filesystem::path& checkout,
                             std::chrono::seconds limit);

/// `run_shell_until` with the sync command's 600 s.
ShellOutcome real_shell(const std::string& command, const std::filesystem::path& checkout);

/// `gh ARGS` in `dir` (30 s): its output untrimmed, or why there is none.
Result<std::string, GhErr> real_gh(const std::vector<std::string>& args, const std::filesystem::path& dir);

/// The owner/repo of `dir`'s origin remote (30 s), or none.
std::optional<std::string> real_git_origin(const std::filesystem::path& dir);

/// `git pull --ff-only` in `dir` (120 s): the new head (empty when it cannot be
/// read), or the error text.
Result<std::string, std::string> real_git_pull(const std::filesystem::path& dir);

/// One merged pull request of the window whose merge commit has no synced marker.
struct Markerless {
  std::string sha;
  std::string merged_at;  ///< exactly as GitHub gave it
  std::uint64_t number = 0;
  bool operator==(const Markerless&) const = default;
};

/// How far the canonical checkout lags behind merged work.
struct Staleness {
  std::optional<std::uint64_t> behind;
  std::string state;  ///< "fresh", "stale" or "unknown"
  std::vector<Markerless> markerless;  ///< newest merge first
  std::string detail;
};

/// A merge time: RFC 3339 with an offset (to UTC), else without an offset as UTC.
std::optional<Deps::Clock::time_point> parse_merge_time(std::string_view text);

/// The markerless order: a row with a merge time before one without, a newer
/// time before an older one; for `std::stable_sort`, so ties keep their order.
bool newer_merge(const Markerless& a, const Markerless& b);

/// One markerless row of an answer: "number", "sha", "merged_at", in that order.
nlohmann::ordered_json markerless_json(const Markerless& row);

/// GitHub's closed pulls as rows: the merged ones of the window ending at `now`
/// with a usable number and merge commit id, newest first (stable for equal times).
std::vector<Markerless> merged_rows(const nlohmann::json& pulls, std::int64_t window_days,
                                    Deps::Clock::time_point now);

/// The staleness of the checkout that holds `cwd`; never fails.
Staleness compute_staleness(const Deps& deps, const std::filesystem::path& cwd, bool fetch);

/// What one sync run gave: its progress lines, its exit code and its warnings.
struct SyncOutcome {
  std::vector<std::string> stdout_lines;
  std::int32_t exit = 0;
  std::vector<std::string> stderr_lines;
};

/// The shell runner a sync run uses: the `shell` member, or a wrapper of it.
using ShellRunner = std::function<ShellOutcome(const std::string& command, const std::filesystem::path& dir)>;

/// `sync_command` split at "&&" into trimmed legs: the kept ones (empty legs
/// included) and the update or compile legs a post-merge sync never runs.
struct Legs {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};
Legs split_legs(std::string_view command);

/// Syncs the canonical checkout holding `cwd` for merged pull request `pr`,
/// once per merge commit and one run at a time per checkout, with `shell`.
SyncOutcome run_sync_with_shell(const Deps& deps, const std::filesystem::path& cwd, std::uint64_t pr,
                                const ShellRunner& shell);

/// What one catch-up did. `outcome` is "disabled", "unknown", "fresh",
/// "failed", "skipped", "marked" or "synced".
struct CatchupOut {
  std::optional<std::uint64_t> pr_number;
  std::vector<std::string> stdout_lines;  ///< always empty: everything goes to stderr
  std::vector<std::string> stderr_lines;
  std::string outcome;
  std::string detail;
  std::uint64_t swept = 0;  ///< older merges whose synced marker was stamped
  std::int32_t exit = 0;
  bool stale = false;

  static CatchupOut bare(std::string outcome);
};

/// When `auto_run` is set: syncs the newest merge of the window without a synced
/// marker once and, when that ran the sync command and succeeded, stamps the
/// older ones instead of syncing each. Never fails; its failures are outcomes.
CatchupOut run_catchup(const Deps& deps, const std::filesystem::path& cwd);

/// The answers of the `sync-canonical` door, compact JSON in their key order.
std::string staleness_answer(const Staleness& s);
std::string sync_answer(const SyncOutcome& o);
std::string catchup_answer(const CatchupOut& o);

/// The `sync-canonical` verb: one JSON payload on stdin naming the action
/// ("staleness", "sync" or "catchup"), one answer on stdout. 0 when an answer
/// was printed (also for a failed sync), 2 for a payload it refuses.
int run_sync_canonical_verb();

/// As `run_sync_canonical_verb` with the payload text (none: stdin could not be
/// read), the dependency set and the streams given.
int sync_canonical_door(const std::optional<std::string>& payload, const Deps& deps, std::FILE* out, std::FILE* err);

}  // namespace jiv::sync_canonical
