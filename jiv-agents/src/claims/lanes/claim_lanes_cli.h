#pragma once
// The claim operations over lane slots: lane-acquire, lane-release, lane-count and
// lane-reconcile. Each takes the words after its operation word and returns the
// exit status, printing its answer itself.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::claim_lanes_cli {

/// The three usage lines every refusal of these operations prints.
extern const char* const kUsage;

/// `claim lane-acquire`: 0 acquired, 1 cap full, 2 refused, 3 the store failed.
int run_lane_acquire(std::span<const std::string> args);
int run_lane_acquire(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// `claim lane-release`: 0 released (also when nothing was held), 1 failed, 2 refused.
int run_lane_release(std::span<const std::string> args);
int run_lane_release(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// `claim lane-count`: 0 with the count, 3 when the slots cannot be listed.
int run_lane_count(std::span<const std::string> args);
int run_lane_count(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// `claim lane-reconcile`: 0 re-bound or nothing to do, 1 failed, 2 refused.
int run_lane_reconcile(std::span<const std::string> args);
int run_lane_reconcile(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_lanes_cli
