#pragma once
// `intel --categories <run> --fold <saved fold JSON> [--score-prior <prior>]`:
// a saved fold scored against a categorisation run. The run must agree with the
// judged facets, each suggestion with the facets, the backlog and the fold; each
// category gets its metrics, and a prior scored fold its verdicts. The fold is
// printed back enriched, without its session rows, so that it can serve as a
// later run's prior. No transcript is read.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intel/categories/records.h"

namespace jiv::intel_insights {

/// The facets of a fold's sampled rows: the current ones by session id, and the
/// sessions whose facet failed, once each with their first reason.
struct Facets {
  std::map<std::string, Facet> current;
  /// `{"session", "reason"}` objects, in the order of first failure, without
  /// the ids that got a current facet from another row.
  Json unjudged = Json::array();
};

/// Reads the facet of every row from `dir` (the file named by its session id
/// plus ".json"). A facet is current when its key's mtime and size are the
/// row's; otherwise "missing", "invalid: {error}" or "stale key". An id that is
/// not one plain file-name component is never looked up: "missing".
Facets load_facets(const std::vector<FoldRow>& rows, const std::filesystem::path& dir);

/// The category items of a run, sorted by sessions (most first), then name:
/// each with its metrics over the sampled rows its names find, shares taken in
/// `denominator` (subcategories in their parent's name count).
Json category_metrics(const std::vector<RunCategory>& categories, const std::map<std::string, FoldRow>& rows,
                      const std::map<std::string, bool>& merged, const std::map<std::string, Facet>& facets,
                      std::uint64_t denominator);

/// The count a suggestion's metric name reads in a fold; none for a name that
/// is not known or whose block is not there.
std::optional<std::uint64_t> resolve_metric(const std::string& name, const Json& fold);

/// One verdict per suggestion of the prior scored fold against the current one:
/// moved, unchanged, worse or unmeasured (every one when the two folds measure
/// different populations, with the reason).
Json scorecard(const Json& prior, const Json& current);

/// Sets `key` of the object `doc`: an existing member is replaced where it
/// stands, a new one goes at the end.
void store_member(Json& doc, const std::string& key, Json value);

/// Drops `key` from the object `doc`, the last member taking its place.
void remove_member(Json& doc, const std::string& key);

/// Scores the saved fold against the run file with the judged facets of
/// `facets_dir` and the backlog graph at `graph`; prints the enriched fold on
/// `out` and returns 0, or one refusal line on `err` and 2.
int run_categories_to(const std::string& run, const std::string& fold, const std::filesystem::path& facets_dir,
                      const std::optional<std::string>& score_prior, const std::filesystem::path& graph,
                      std::ostream& out, std::ostream& err);

/// The same on standard output and error, with the default backlog graph.
int run_categories(const std::string& run, const std::string& fold, const std::filesystem::path& facets_dir,
                   const std::optional<std::string>& score_prior);

}  // namespace jiv::intel_insights
