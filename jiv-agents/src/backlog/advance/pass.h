#pragma once
// One advance pass: the head of the ready frontier, checked (walker, claims,
// quota route), claimed and handed to the launch; every pass ends in one
// outcome, one journaled event and one control-plane tick.

#include <filesystem>
#include <optional>
#include <string>

#include "backlog/advance_base/result.h"

namespace jiv::backlog::advance_pass {

/// The input of one pass.
struct AdvanceOptions {
  std::optional<std::string> closed, project;
  std::optional<std::filesystem::path> root, events_path;
  std::optional<std::string> model, provider, source;
  bool verbose = false;
};

/// Runs one pass; never fails (every failure is a skipped or failed outcome).
advance::AdvanceResult advance(const AdvanceOptions& opts);

/// Wakes the daemon's backlog drive: the nudge sentinel's modification time becomes now.
void touch_nudge();

/// The nudge sentinel: `~/.jiv/state/active-backlog-nudge`; none without HOME.
std::optional<std::filesystem::path> nudge_path();

/// Appends one control-plane tick of the auto-continue arm.
void write_tick(bool acted, const std::optional<std::string>& skip_reason, const std::string& detail,
                const std::optional<std::string>& closed);

}  // namespace jiv::backlog::advance_pass
