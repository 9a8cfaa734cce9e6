#pragma once
// roster-progress.json: per agent name, its checkout's last commit, how far its
// branch is ahead of upstream and its pull request, as of the pass that computed
// it. Only the daemon writes it; entries of other names survive each refresh.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::roster_progress {

/// One agent's summary.
struct RosterProgress {
  std::optional<std::string> last_commit_sha;
  std::optional<std::string> last_commit_at;
  std::optional<uint64_t> branch_ahead_of_origin;
  std::optional<uint64_t> pr_number;
  std::string computed_at;
  bool operator==(const RosterProgress&) const = default;
};

/// The whole file: agent name to summary, in byte order of the names.
struct RosterProgressStore {
  std::map<std::string, RosterProgress> rows;
};

/// A refresh that could not write the store.
struct IoError {
  std::string text;
  std::string message() const { return text; }
};

/// The store on disk; anything unreadable or of the wrong shape is the empty store.
RosterProgressStore load(const std::filesystem::path& store);

/// How long each git run and the pull-request query may take.
inline constexpr uint64_t kChildSecs = 10;

/// The summary of the checkout at `cwd`; what cannot be learned stays absent.
/// Each child program is bounded by `child_secs`.
RosterProgress compute(const std::filesystem::path& cwd, const std::string& computed_at,
                       uint64_t child_secs = kChildSecs);

/// Recomputes one agent's entry and rewrites the store atomically.
Result<void, IoError> refresh_row(const std::filesystem::path& store, const std::string& name,
                                  const std::filesystem::path& cwd, const std::string& computed_at);

/// A batch whose store could not be written: the rows it was computing for.
struct BatchError {
  std::vector<std::string> names;
  std::string text;
  std::string message() const { return text; }
};

/// Recomputes the entries of (name, cwd) rows in order, stopping before a row
/// once `spent` answers true, and rewrites the store once. A pass refreshes
/// every row it plans; one rewrite (and one sync) per row would cost more than
/// the checkout reads themselves.
Result<void, BatchError> refresh_rows(const std::filesystem::path& store,
                                      const std::vector<std::pair<std::string, std::filesystem::path>>& rows,
                                      const std::string& computed_at, const std::function<bool()>& spent);

/// The store's text: two-space indent, absent values left out, no final newline.
std::string encode(const RosterProgressStore& s);

}  // namespace jiv::roster_progress
