#pragma once
// Territories seen from the fleet's side: which team holds each, where it
// works, how many of its nodes are being worked now and how many may be; and
// the `territory-rows` verb that prints them.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::territory {

/// What one team rules, or one configured project no team names.
struct Territory {
  std::string scope;  ///< the team's canonical scope; the project name when leadless
  std::vector<std::string> members;
  std::string project;    ///< the territory's project name, empty when none is found
  std::string workspace;  ///< that project's workspace path, empty when unknown
  bool leadless = false;
  std::uint8_t rung = 1;
};

/// The teams' territories in team order, then one leadless territory per
/// workspace project no team of level 0 or 1 names, in name order.
std::vector<Territory> territories_in(const std::vector<Team>& teams, const GraphEntries& entries,
                                      const std::filesystem::path& dir);

/// `territories_in` over the live teams and the graph, or the first read's error text.
Result<std::vector<Territory>, std::string> resolve_territories(const std::filesystem::path& dir,
                                                                const std::filesystem::path& registry);

/// The ids that hold a `node:` claim in the machine-wide claims directory.
Result<std::set<std::string>, std::string> live_node_claims();

/// One row per territory (a JSON array); a failure to read the stores gives the
/// one-object failure list instead.
json_text::Json territory_rows(const std::filesystem::path& dir, const std::filesystem::path& registry);

/// The `territory-rows` verb: the rows as one line of JSON, exit 0; arguments are ignored.
int run_territory_rows(std::span<const std::string> args);

}  // namespace jiv::territory
