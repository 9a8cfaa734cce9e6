#pragma once
// Whether GitHub Actions itself is down: the open incidents of GitHub's public
// status page that concern Actions, shown beside a red CI so an outage is not
// read as the PR's fault.

#include "base/json_text/json_text.h"

namespace jiv::pr_status_facts {

/// The incidents document of GitHub's status page.
inline constexpr const char* kIncidentFeed = "https://www.githubstatus.com/api/v2/incidents.json";

/// Up to three open Actions incidents ({name, status, created_at, updated_at}),
/// in feed order; null when there is none or the feed cannot be read.
json_text::Json platform_incident();

}  // namespace jiv::pr_status_facts
