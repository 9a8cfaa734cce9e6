#pragma once
// The words after `mux serve`: a snapshot request when any of them is
// "--snapshot", else the web bridge's own options. The web board and the
// snapshot export are reached only through this parse.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "web/bridge/bridge.h"

namespace jiv::front::door {

/// True when some word is exactly "--snapshot".
bool wants_snapshot(std::span<const std::string> words);

/// The web bridge's request: which session, where it listens, and the mode.
using WebArgs = web::WebArgs;

/// The words as a web bridge request; none when a word is unknown, not UTF-8,
/// a value is missing or not a port, or no mode (`--web`, `--stop`, `--status`,
/// `--attention-api`) is given. `--session` warns on standard error as it is read.
std::optional<WebArgs> parse_web_args(std::span<const std::string> words);

}  // namespace jiv::front::door
