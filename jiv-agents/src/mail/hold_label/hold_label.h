#pragma once
// The one-line label of a session's mail hold, for pages that put it in front
// of the lead: a conversation hold first, then do-not-disturb.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::hold_label {

/// The label of a self-hold value (its `conversation`, `clock_live` and
/// `delivery_policy` members), or nothing when mail flows normally.
std::optional<std::string> hold_attention(const json_text::Json& self_hold);

}  // namespace jiv::hold_label
