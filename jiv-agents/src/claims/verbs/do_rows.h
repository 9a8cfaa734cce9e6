#pragma once
// The execute do row a node: claim stands for: opened when the claim is taken,
// closed or rolled back when it is given back. Every step is best effort: a
// problem is one line on standard error and never fails the claim operation.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::claim_cli {

/// Where a claim's do row lies and what it says.
struct DoRowCoordinates {
  std::string node_id;
  std::string harness;
  std::string session_id;
  std::string start_stamp;  ///< UTC "%Y-%m-%dT%H:%M:%SZ"; empty outside the calendar
  std::optional<std::string> effort;
};

/// The row's coordinates, or none (with the skip line on stderr when an identity is missing).
std::optional<DoRowCoordinates> do_row_coordinates(std::string_view key, const claims::ClaimRecord& record,
                                                   std::string_view holder, std::string_view label);
/// Opens the node's execute row for a claim just acquired.
void stamp_do_on_acquire(std::string_view key, const claims::ClaimRecord& record, std::string_view holder);
/// Writes the row again with its end stamp, for a claim just released.
void stamp_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder);
/// Removes the still-open execute row, for work that never ran.
void rollback_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder);

/// The same steps with their skip lines written to `err` instead of standard error.
std::optional<DoRowCoordinates> do_row_coordinates(std::string_view key, const claims::ClaimRecord& record,
                                                   std::string_view holder, std::string_view label, std::ostream& err);
void stamp_do_on_acquire(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                         std::ostream& err);
void stamp_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                         std::ostream& err);
void rollback_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                            std::ostream& err);

}  // namespace jiv::claim_cli
