#pragma once
// Whether a release qualifies: the eval history rows folded against the
// release's manifest of scenarios, a short text report of that projection and
// the exit code a qualification run ends with. Everything here is pure: the
// caller reads the manifest and the history and prints the result.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::evals_qualification {

using json_text::Json;

/// The {"qualification": {...}} document of `rows` (history rows in history
/// order) against `manifest`. It never fails: a defective manifest shows as
/// "manifest_error" and a false "conformance_complete".
Json projection(const std::vector<Json>& rows, const Json& manifest);

/// Adds one to the counter `key` of the object `counters`: a missing key or a
/// value that is not a whole number becomes 1.
void bump(Json& counters, std::string_view key);

/// The report text of a projection document (or of its "qualification" value
/// given directly); every line ends with a newline.
std::string render_text(const Json& document);

/// 0 when the release qualifies, 4 when it does not.
int exit_code(const Json& document);

}  // namespace jiv::evals_qualification
