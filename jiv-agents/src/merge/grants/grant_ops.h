#pragma once
// The durable merge grant's door: the "grant-..." operations of the
// authorized-merge verb.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::merge_grant {

/// One operation and its request, answered as one compact JSON text; every
/// error is told inside it. "grant-verdict" reads "pr" and "cwd",
/// "grant-queue" "rotate" and "cwd"; both "deadline_ms", the milliseconds
/// their git reads may take in all. Any other op is {"error":"unknown op {op}"}.
std::string run_op(std::string_view op, const json_text::Json& args);

}  // namespace jiv::merge_grant
