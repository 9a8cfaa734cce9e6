#pragma once
// Whether a plugin stage still matches what the source repository has
// committed: file contents compared by git blob ids (timestamps and modes play
// no part), the staged marketplace against the staged form of the working
// tree's one. The check only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::plugin_install {

struct StageCheck {
  std::string status;  ///< "fresh", "stale", "absent" or "unknown"
  std::string stage;
  std::string source;
  std::string source_head;
  uint64_t differing_count = 0;
  uint64_t missing_count = 0;
  std::vector<std::string> sample;  ///< at most ten problem paths, in byte order
  std::string remedy;
  std::optional<std::string> detail;  ///< only for "unknown"

  /// The members in their fixed order, `detail` null when absent.
  json_text::Json to_json() const;
};

/// Compares `stage` with HEAD of the repository holding `source`; never fails.
StageCheck check_stage_report(const std::filesystem::path& stage, const std::filesystem::path& source);

/// The "unknown" record carrying `message`.
StageCheck unknown_check(const std::filesystem::path& stage, const std::filesystem::path& source, std::string message);

/// The one-line text of a record ("plugin stage: …").
std::string check_line(const StageCheck& c);

/// Prints the record as one compact JSON object, or as its text line.
void print_check(const StageCheck& c, bool json);

}  // namespace jiv::plugin_install
