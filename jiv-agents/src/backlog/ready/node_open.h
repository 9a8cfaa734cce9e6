#pragma once
// Whether a backlog node row still stands open: neither completed nor
// superseded by a supersession that was verified.

#include "base/json_text/json_text.h"

namespace jiv::backlog_ready {

/// False when `completed_at` is truthy (true, a non-zero number, a non-empty
/// text, array or object), and false when `superseded_by` is truthy unless
/// `supersession` is an object whose `verified_at` is not truthy; else true.
bool node_is_open(const json_text::Json& row);

}  // namespace jiv::backlog_ready
