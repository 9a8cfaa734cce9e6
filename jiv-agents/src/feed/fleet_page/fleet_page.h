#pragma once
// The fleet capacity page. Its least form is a self-contained page that holds
// the report's JSON and the reload interval, and says the page itself is not
// built yet.

#include <cstdint>
#include <string>
#include <string_view>

#include "fleet/report/fleet_report.h"

namespace jiv::fleet_page {

/// The page's HTML for `report`, generated at `generated` (RFC 3339), reloading
/// every `reload_s` seconds. Every "<" of the embedded JSON is escaped, so no
/// report text can close the script that holds it. Never fails.
std::string render(const fleet_load::FleetReport& report, std::string_view generated, std::int64_t reload_s);

}  // namespace jiv::fleet_page
