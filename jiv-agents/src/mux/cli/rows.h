#pragma once
// `jiv mux rows`: which agent rows a running server would paint in the
// sideline, asked with one control round trip and printed as text or JSON. A
// diagnostic: it never starts a server and changes nothing.

#include <optional>
#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::mux_cli::mux_rows {

/// `jiv mux rows [--json] [--server S]`; the exit code.
int rows(std::span<const std::string> words, const std::optional<std::string>& env);

/// The receipt list as the verb prints it: one compact JSON array, or one line a row and the summary.
std::string receipt_text(const json_text::Json& receipts, bool json);

/// Prints `receipt_text` on standard output.
void render_receipt(const json_text::Json& receipts, bool json);

}  // namespace jiv::mux_cli::mux_rows
