#pragma once
// The prompt-parked reading: the panes of live agents whose screen sits at a
// question only a person can answer, as the harness's readiness manifest reads it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "checkin/records/records.h"
#include "evidence/scrape/scrape.h"
#include "harness/manifest/manifest.h"

namespace jiv::lead_checkin::prompt_parked {

/// What the reading asks outside the registry.
struct ReadingSeams {
  std::function<std::optional<std::vector<scrape::PaneLsRow>>()> list_panes;
  std::function<std::optional<std::string>(std::uint64_t pane_id)> read_pane;
  std::function<Result<std::optional<manifest::Manifest>, manifest::ManifestError>(const std::string& label)> manifest;
};

/// {"server_reachable", "rows"} over the registry at `registry`; fails only when
/// the registry cannot be read. Manifest warnings go to `warn`, once per label.
ValueOrError reading_with(const std::filesystem::path& registry, const ReadingSeams& seams, std::ostream& warn);

/// The reading through `jiv`'s mux verbs and the manifests of the agents home.
ValueOrError reading(const std::filesystem::path& agents_home);

}  // namespace jiv::lead_checkin::prompt_parked
