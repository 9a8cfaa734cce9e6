#pragma once
// `backlog decisions`: the read side of the decision store, as a listing for
// one subject (or every subject) or as the review list of the store's faults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backlog/decisions/report.h"
#include "base/result/result.h"

namespace jiv::backlog::decisions_cli {

/// The verb's usage line.
extern const char* const kUsage;

/// The parsed words, each as typed.
struct Options {
  std::optional<std::string> subject;
  std::optional<std::string> subject_flag;
  std::int64_t limit = 20;
  std::optional<std::string> lane;
  std::optional<std::string> state;
  std::optional<std::string> output;
  std::optional<std::string> format;
  bool review_list = false;
  bool json = false;
  bool help = false;
};

/// The words after `backlog decisions`, or the parse error.
Result<Options, std::string> parse_options(const std::vector<std::string>& words);

/// Subjects recorded under texts that nearly match `subject` (one contains the
/// other) without matching it: each with its count of distinct ids, most first, at most 10.
std::vector<NearMiss> near_miss_subjects(const std::string& subject, const GraphCache& graph);

/// The review object (`groups`, `data_quality`, `damaged`) over a listing of
/// every row, unsplit, with the graph rows to group subjects by node.
Json review_over_entries(const ListOut& listing, const GraphCache& graph);

/// Runs the verb; the exit status.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::decisions_cli
