#pragma once
// `intel --categories <run> --fold <saved fold JSON> [--score-prior <prior>]`:
// the category scoring of a saved fold. The scoring is not built; the entry
// refuses.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::intel_insights {

/// Scores the saved fold against the run file with the judged facets of
/// `facets_dir`; returns the exit code.
int run_categories(const std::string& run, const std::string& fold, const std::filesystem::path& facets_dir,
                   const std::optional<std::string>& score_prior);

}  // namespace jiv::intel_insights
