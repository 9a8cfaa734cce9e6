#pragma once
// The records category scoring reads from its three inputs: the rows of a saved
// fold, the facet files a categorisation skill writes per judged session, and
// the skill's run file. They read as a typed decoder reads a struct: unlisted
// members skipped, a required member missing or of another type failing the
// record, a record also given as the array of its values in member order. The
// run and facet files are read straight from their text, where a member given
// twice, trailing text and too deep a nesting fail too and every fault names
// its line and column; fold rows are read from the parsed fold, unplaced.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "session/truth/session_activity.h"

namespace jiv::intel_insights {

using Json = json_text::Json;

/// One relay facet of a fold row: only whether it kept its contract.
struct RelayIn {
  bool within_contract = false;
};

/// The members of one session row of a saved fold that the scoring reads.
struct FoldRow {
  std::string session;
  bool sampled = false;
  std::uint64_t tool_use = 0;
  std::uint64_t commits = 0;
  std::optional<std::int64_t> duration_s;
  std::optional<session_activity::Tokens> tokens;
  std::optional<std::map<std::string, std::uint64_t>> tool_errors;
  std::uint64_t interruptions = 0;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::string> node;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::vector<RelayIn> relay;
};

/// The transcript version a facet was judged on.
struct FacetKey {
  std::string session;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
};

/// One facet file: the friction word judged for a session.
struct Facet {
  FacetKey key;
  std::string friction;
};

/// A subcategory of a run's category.
struct RunSubcategory {
  std::string name;
  std::string description;
  std::vector<std::string> sessions;
};

/// A top-level category of a run.
struct RunCategory {
  std::string name;
  std::string description;
  std::vector<std::string> sessions;
  std::vector<RunSubcategory> subcategories;
};

/// The fix a suggestion proposes.
struct FixIn {
  std::string kind;
  std::string target;
  std::string text;
};

/// One proposed fix of a run, tied to a friction word, a node and a metric.
struct SuggestionIn {
  std::string friction;
  std::string cause;
  std::vector<std::string> example_sessions;
  std::string evidence;
  std::vector<std::string> events;
  FixIn fix;
  std::string node;
  std::string metric;
};

/// The run file of a categorisation skill.
struct Run {
  std::uint64_t schema = 0;
  std::string question;
  std::string question_key;
  std::vector<RunCategory> categories;
  std::vector<SuggestionIn> suggestions;
};

/// One element of a fold's `sessions` array; the decoder's words on a fault.
Result<FoldRow, std::string> read_fold_row(const Json& value);

/// A facet file's text; the fault with its line and column.
Result<Facet, std::string> read_facet(std::string_view text);

/// A run file's text; the fault with its line and column.
Result<Run, std::string> read_run(std::string_view text);

}  // namespace jiv::intel_insights
