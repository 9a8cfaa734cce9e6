#pragma once
// A door verb reads one JSON request: from the file named by the first argument
// that begins with "--payload-file=", else from standard input to its end; either
// is refused past the request cap (16 MiB).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::door {

/// The payload text, or why it cannot be read.
Result<std::string, std::string> read_payload(std::span<const std::string> args);

/// The payload parsed. When it cannot be read or is not JSON, prints
/// "<verb>: cannot read payload: …" or "<verb>: bad payload: …" on standard
/// error and gives nothing; the verb then exits 2.
std::optional<json_text::Json> read_json_payload(std::string_view verb, std::span<const std::string> args);

/// Prints one compact JSON line on standard output and flushes it.
void print_answer(const json_text::Json& answer);

}  // namespace jiv::door
