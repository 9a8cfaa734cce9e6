#pragma once
// The issues of one Linear team as work items, read, listed and closed through
// Linear's GraphQL API. Ids are Linear's issue identifiers ("ENG-12").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/core/child_output.h"
#include "tracker/core/tracker.h"

namespace jiv::tracker {

/// Sends one GraphQL request body.
class LinearHttp {
 public:
  virtual ~LinearHttp() = default;
  /// The POST's output whatever its exit code, or the text of why there is none.
  virtual Result<ChildOutput, std::string> post(const std::string& body) const = 0;
};

/// `curl` from PATH, bounded at 30 seconds, posting to the built-in endpoint
/// with the key in an owner-only header file that is removed after the run.
class RealLinear final : public LinearHttp {
 public:
  explicit RealLinear(std::string key) : key_(std::move(key)) {}
  Result<ChildOutput, std::string> post(const std::string& body) const override;

 private:
  std::string key_;
};

/// The GraphQL address this build posts to.
std::string_view linear_endpoint();

/// The Linear team tracker.
class LinearTracker final : public Tracker {
 public:
  /// The key of `JIV_TRACKER_LINEAR_API_KEY` and the team of
  /// `JIV_TRACKER_LINEAR_TEAM` (each when not blank, used untrimmed), and `RealLinear`.
  static std::unique_ptr<LinearTracker> from_env();
  LinearTracker(std::optional<std::string> api_key, std::optional<std::string> team,
                std::unique_ptr<LinearHttp> transport);

  std::string_view name() const override { return "linear"; }
  Result<TrackerNode, TrackerError> read(std::string_view id) const override;
  /// The team's issues that are neither completed nor canceled; without a team a note on stderr and none.
  Result<std::vector<Candidate>, TrackerError> list_open() const override;
  /// The team's issues completed or canceled since the cutoff; none without a team.
  Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t days) const override;
  /// Moves the issue into its team's first completed workflow state.
  Result<void, TrackerError> close(std::string_view id) const override;

  /// One GraphQL exchange: the answer's "data" (null when it has none).
  Result<Json, TrackerError> gql(std::string_view query, const Json& variables, std::string_view label) const;
  /// Every page of a team query (250 a page) until there is no next page or 1000 are held.
  Result<std::vector<Candidate>, TrackerError> team_pages(std::string_view query, const std::string& team,
                                                          const std::optional<std::string>& since,
                                                          std::string_view label) const;

 private:
  std::optional<std::string> api_key_;
  std::optional<std::string> team_;
  std::unique_ptr<LinearHttp> transport_;
};

/// One issue object as a candidate; every item of the closed listing is closed.
Candidate candidate_of(const Json& issue, bool closed);

namespace linear_gql {
/// The issue fields every issue query asks for.
extern const std::string_view kIssueFields;
extern const std::string_view kTeamOpenIssues;
extern const std::string_view kTeamClosedIssues;
extern const std::string_view kIssueById;
extern const std::string_view kCloseState;
extern const std::string_view kIssueClose;
}  // namespace linear_gql

}  // namespace jiv::tracker
