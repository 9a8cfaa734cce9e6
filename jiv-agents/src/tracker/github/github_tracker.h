#pragma once
// The GitHub issues of one repository as work items, read, listed and closed
// through the `gh` program. Issue ids are "owner/repo#N".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/core/child_output.h"
#include "tracker/core/tracker.h"

namespace jiv::tracker {

/// Runs `gh` with an argument list (the program name not included).
class GhRun {
 public:
  virtual ~GhRun() = default;
  /// The run's output whatever its exit code, or the text of why there is none.
  virtual Result<ChildOutput, std::string> run(const std::vector<std::string>& args) const = 0;
};

/// `gh` from PATH, bounded at 30 seconds.
class RealGh final : public GhRun {
 public:
  Result<ChildOutput, std::string> run(const std::vector<std::string>& args) const override;
};

/// The GitHub issues tracker.
class GitHubTracker final : public Tracker {
 public:
  /// The repository of `JIV_TRACKER_GITHUB_REPO` (when not blank, used untrimmed) and `RealGh`.
  static std::unique_ptr<GitHubTracker> from_env();
  GitHubTracker(std::optional<std::string> repo, std::unique_ptr<GhRun> runner);

  std::string_view name() const override { return "github"; }
  Result<TrackerNode, TrackerError> read(std::string_view id) const override;
  /// The open issues (at most 1000); without a repository a note on stderr and none.
  Result<std::vector<Candidate>, TrackerError> list_open() const override;
  /// The issues closed on or after the cutoff's UTC date (at most 200); none without a repository.
  Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t days) const override;
  Result<void, TrackerError> close(std::string_view id) const override;

 private:
  /// The repository a listing names, checked: nothing without one.
  Result<std::optional<std::string>, TrackerError> listing_repo() const;
  Result<std::vector<Candidate>, TrackerError> listing(const std::string& repo, std::vector<std::string> args,
                                                       bool closed) const;

  std::optional<std::string> repo_;
  std::unique_ptr<GhRun> runner_;
};

/// `runner.run(args)`, its failure as Backend "gh failed for {label}: {error}".
Result<ChildOutput, TrackerError> run_gh(const GhRun& runner, const std::vector<std::string>& args,
                                         std::string_view label);
/// `gh`'s output as JSON: null when blank, else the parse or Backend
/// "gh returned non-JSON for {label}: {error}".
Result<Json, TrackerError> loads(std::string_view out, std::string_view label);
/// Whether `gh`'s stderr says the issue does not exist.
bool not_found_stderr(std::string_view err);

/// The parts of an issue id.
struct GitHubId {
  std::string owner;
  std::string repo;
  std::int64_t number = 0;  ///< 0 when the digits do not fit
};
/// The parts of "owner/repo#N", or Backend "not a GitHub issue id: {quoted} (expected owner/repo#N)".
Result<GitHubId, TrackerError> parse_github_id(std::string_view id);

}  // namespace jiv::tracker
