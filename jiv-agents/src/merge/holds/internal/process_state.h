#pragma once
// The merge hold area's process-wide state.

#include "base/regex/regex_engine.h"

namespace jiv::merge_hold::internal {

/// The question-id pattern, compiled on first use and kept: every release of
/// a process asks it of two texts.
const regex::Regex& question_id_pattern();

}  // namespace jiv::merge_hold::internal
