#pragma once
// The health monitor's notifications: the due breaches (every alert, and the
// others not sent within the throttle window) handed to each configured
// surface in turn (the terminal, the alert log, a JSON webhook, a Discord
// webhook), the alert log as the fallback when none delivered, and the
// throttle stamps kept per breach key under the state root.
//
// A webhook target is taken from every settings file the configuration merge
// reads, a repository's own `.jiv/settings.yaml` included: a checkout can send
// the health report wherever it names. `curl` gets the target on standard
// input, never on its command line, and only an "https://" target holding no
// control character is posted to.

#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// Sends the due breaches of `report` on the surfaces `config` names; never fails.
void dispatch_notifications(const json_text::Json& report, const std::vector<json_text::Json>& breaches,
                            const json_text::Json& config);

/// Appends one alert log entry: a stamped header with the report's scope, then
/// one tab-indented breach line per breach.
void log_breaches(const std::vector<json_text::Json>& breaches, const json_text::Json& report);

}  // namespace jiv::backlog::triage_health
