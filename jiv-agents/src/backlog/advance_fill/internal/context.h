#pragma once
// What both planners read once per call besides the claims: the clock, the
// staleness threshold and the held questions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::advance_fill::internal {

/// The inputs of one planning call.
struct PlanContext {
  std::int64_t now_ms = 0;
  std::uint64_t staleness_days = 21;
  std::map<std::string, std::string> held;
};
/// The text at `key` of a row, when it is one.
const std::string* text_at(const json_text::Json& row, const char* key);
/// The context for a call over `working_root`.
PlanContext plan_context(const std::filesystem::path& working_root);
/// The repository's main checkout of the current directory.
std::filesystem::path verb_root();
/// The verb handed to the front end when the backlog is not the graph's; true when handed.
bool hand_over(const char* verb, const std::vector<std::string>& words);
/// `value` as pretty JSON and a newline on standard output, or `fallback` when it cannot be rendered.
void print_json(const json_text::Json& value, const char* fallback);

}  // namespace jiv::backlog::advance_fill::internal
