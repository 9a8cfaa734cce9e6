#pragma once
// The fleet load page: one self-contained HTML page that carries the fleet
// report as JSON and draws its charts and tables in the browser (load, busy
// share, sessions, runs, refusals, memory, the capacity curve, the holders,
// stages, shape, slowdowns and coverage), reloading itself on a timer.

#include <cstdint>
#include <string>
#include <string_view>

#include "fleet/report/fleet_report.h"

namespace jiv::fleet_page {

/// The page for `report`, stamped `generated` (shown HTML-escaped), reloading
/// every `reload_s` seconds (never when 0 or less). Every "<" of the embedded
/// JSON is written "\u003c", so no report text can close the script that
/// holds it. Never fails.
std::string render(const fleet_load::FleetReport& report, std::string_view generated, std::int64_t reload_s);

/// As `render` over the report's JSON text as given (its "<" escaped the same
/// way): what the page does with any data it is handed.
std::string render_json(std::string_view report_json, std::string_view generated, std::int64_t reload_s);

}  // namespace jiv::fleet_page
