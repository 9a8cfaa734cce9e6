#pragma once
// The honesty sweep's audits of one population: fields with one value on every
// row (1) or on every row that declares them (1b), the negative values each row
// declares (2), negative values beside a public declaration named after the row
// (3) and source lines that list row ids in a literal list (4). Passes 3 and 4
// scan the repository's sources and run only for harness-named rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "review/honesty/populations.h"

namespace jiv::honesty_sweep {

/// One source file: its path relative to the repository root and its text.
struct Source {
  std::string rel;
  std::string text;
};

/// The repository root and its sources (below "cli/src" and "crates"), sorted by path.
struct Sources {
  std::string root;
  std::vector<Source> files;
};

/// The sources of the current directory's repository; none outside one.
std::optional<Sources> load_sources();

struct UniformAmongDeclarers {
  std::string field, value;
  std::size_t declared = 0;
};

struct NamedPair {
  std::string row, field, value;
  std::vector<std::string> hits;  ///< at most 6
};

/// The result of one sweep.
struct Report {
  std::size_t rows = 0;
  std::size_t fields = 0;
  std::vector<std::pair<std::string, std::string>> uniform;
  std::vector<UniformAmongDeclarers> uniform_among_declarers;
  std::map<std::string, std::size_t> negative_counts;
  std::vector<NamedPair> named_pairs;
  std::vector<std::string> name_lists;
  bool pass34_skipped = false;
};

/// Whether a canonical value text declares an absence.
bool negative(const std::string& text);

/// Each name escaped so that every character matches itself, joined by "|".
std::string name_lists(const std::vector<std::string>& names);

/// The five passes over `rows`; passes 3 and 4 only with `sources`.
Report sweep(const std::vector<Row>& rows, const std::vector<Source>* sources);

/// The measured population's object of the JSON document.
json_text::Json population_json(const std::string& label, const Report& report);

/// The measured population's text report.
std::string report_text(const std::string& label, const Report& report);

/// `jiv-agents honesty-sweep` on the words after the verb; 0 when every population was measured, else 2.
std::uint8_t run_honesty_sweep(const std::vector<std::string>& args);

}  // namespace jiv::honesty_sweep
