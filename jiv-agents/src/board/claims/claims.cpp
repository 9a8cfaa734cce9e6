/*
 * Finds the claims directories that apply to a project and reads their node claims into one JSON
 * array for the board. read_claims resolves the directories and hands them to read_claims_in,
 * which can also be called with a list of its own. Failures come back as the SourceRead's error
 * text.
 */
#include "board/claims/claims.h"

#include <set>
#include <system_error>

#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/projections.h"
#include "home/paths/paths.h"

namespace jiv::org_board::claims {

namespace fs = std::filesystem;
using json_text::Json;

std::vector<fs::path> claim_directories(const fs::path& project) {
  std::vector<fs::path> candidates;
  // The machine-wide directory goes in first, so its spelling is the one kept when both candidates
  // are the same directory.
  if (auto root = claims_root::global_claims_root()) candidates.push_back(*root / ".jiv" / "claims");
  if (auto repo = paths::canonical_repo_root(project)) candidates.push_back(*repo / ".jiv" / "claims");
  // One directory is listed once, under the first spelling that names it; a
  // directory that does not exist yet is still its own identity.
  std::set<fs::path> seen;
  std::vector<fs::path> dirs;
  for (const auto& c : candidates) {
    std::error_code ec;
    // canonical fails on a path that does not exist; the error_code overload reports that in ec
    // instead of throwing.
    fs::path identity = fs::canonical(c, ec);
    if (ec) identity = c;
    if (seen.insert(identity).second) dirs.push_back(c);
  }
  return dirs;
}

SourceRead read_claims(const fs::path& project) {
  const auto dirs = claim_directories(project);
  // Having no directory to look in is a failure, while a listed directory that is missing on disk
  // just adds no rows.
  if (dirs.empty()) return SourceRead::failed("agents claim list: no claims root resolves");
  return read_claims_in(dirs);
}

SourceRead read_claims_in(const std::vector<fs::path>& dirs) {
  auto listing = jiv::claims::list_in_result_with_policy(dirs, "node:", true, false);
  if (!listing) return SourceRead::failed("claims unreadable: " + listing.error());
  Json rows = Json::array();
  for (auto& row : jiv::claims::org_board_claim_rows(listing->records)) rows.push_back(std::move(row));
  return SourceRead::read(std::move(rows));
}

}  // namespace jiv::org_board::claims
