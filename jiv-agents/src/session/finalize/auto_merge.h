#pragma once
// Whether a session that ended with a green pull request leaves its merge to
// GitHub's native auto-merge, and what holds it back: an operator's opt-out of
// a merge gate, an optional review bot that has not cleared the head, a fleet
// incident that holds merges, or the merge authority itself. Every unreadable
// fact blocks: the arming fails closed, and nothing here fails the session's end.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "review/publish/publish_held.h"

namespace jiv::finalize::arming {

/// How long the coverage adapter's pull-request view may run.
inline constexpr std::chrono::milliseconds kAdapterLimit{60000};

/// True only for an approved session whose reason is a green finish ("DonePRGreen").
bool should_arm_auto_merge(std::string_view reason, bool approved);

/// The block text of the first merge-gate opt-out held as a claim, or of an
/// unreadable claim store; none when no opt-out is in force.
std::optional<std::string> merge_gating_optout_block_reason();

/// "optional-review-stale:{app}", "-usage-limited:", "-outstanding:" for the
/// first configured optional review app that has not cleared the head, or
/// "optional-review-read-failed"; none when every app passed or none is set.
std::optional<std::string> optional_review_block_reason(const std::filesystem::path& dir);

/// Armed, or not armed with the reason.
struct ArmResult {
  bool armed = false;
  std::string reason;
  bool operator==(const ArmResult&) const = default;
};

/// Arms auto-merge through the merge authority unless a fleet incident holds merges.
ArmResult arm_auto_merge(const std::filesystem::path& dir, bool approved,
                         const std::optional<std::string>& auto_merge_source);

/// The held findings of this checkout's pull request posted once, through gh itself.
publish_review::HeldAnswer held_findings_backstop(const std::filesystem::path& dir, const std::filesystem::path& events);

}  // namespace jiv::finalize::arming
