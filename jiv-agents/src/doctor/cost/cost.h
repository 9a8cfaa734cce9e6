#pragma once
// The cost doctor's telemetry health: where it reads (the agents home), the
// health document of the intake, and the one line the bare `jiv doctor` prints
// before its routing goes on.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::doctor_cost {

/// The agents home: JIV_AGENTS_HOME when set, else .jiv/agents under HOME (or
/// under the working directory without HOME).
std::filesystem::path home();

/// The health document of the telemetry intake under `home()` now, with Claude's
/// export switched on or off by `telemetry.claude_otel` as seen from the working
/// directory; or the failure text.
Result<json_text::Json, std::string> read_health();

/// For exactly `doctor` or `doctor --json`, the telemetry health line (always the
/// plain line) on standard error; nothing for any other argument list.
void default_report(std::span<const std::string> args);

/// The words after "doctor cost" when the argument list starts with them (every
/// word valid UTF-8); nothing otherwise.
std::optional<std::vector<std::string>> classify(std::span<const std::string> args);

/// `jiv doctor cost [status [--json] | export [--csv] [--output FILE]]`: the exit code.
int run(const std::vector<std::string>& args);

}  // namespace jiv::doctor_cost
