#pragma once
// The health report document, the `health` and `trend` verbs of the triage
// group, and the group's entry that serves them beside the triage desk's verbs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::triage_health {

/// The report of one scope (an empty project counts as none), ready nodes older
/// than `stale_days` counted stale; the error is the backlog's, unchanged.
Result<json_text::Json, std::string> health_report(const std::optional<std::string>& project, bool all,
                                                   int64_t stale_days);

/// The text view of a report whose stale age was `stale_days`.
std::string health_text(const json_text::Json& report, int64_t stale_days);

/// `health`: the report shown, or with `--check` judged, recorded and notified; the exit code.
int run_health(const std::vector<std::string>& words);
/// `trend`: the headline metrics over the history's last days; the exit code.
int run_trend(const std::vector<std::string>& words);

/// `backlog triage WORDS`: `health` and `trend` here, every other verb the triage desk's.
int run_triage(const std::vector<std::string>& words);

}  // namespace jiv::backlog::triage_health
