#pragma once
// The receipt line of a removal or a stop, built from the daemon's answer. A
// survivor is named as one, never counted among the surfaces removed.

#include <string>

#include "base/json_text/json_text.h"

namespace jiv::rm_receipt {

/// "removed: {name}" with the claims moved when only the registry row went;
/// else "removed: {name} ({surfaces}; {notes}){resume note}{claims}".
std::string receipt(const std::string& name, const json_text::Json& answer);

/// The tail of a stop line: the pids the stop ended by pid, then the claims moved.
std::string stop_receipt_suffix(const json_text::Json& answer);

/// "; released {n} claim(s)" and one "; kept {key} ({observed})" per kept claim;
/// empty when no claim moved or the answer carries no claims lists.
std::string claims_release_suffix(const json_text::Json& answer);

}  // namespace jiv::rm_receipt
