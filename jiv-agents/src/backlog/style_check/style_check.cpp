/*
 * Joins a list of violations into a single string headed by the given scope, and returns an empty
 * string for an empty list, so that a caller can test for emptiness.
 */
#include "backlog/style_check/style_check.h"

namespace jiv::backlog::style_check {

std::vector<Violation> check(std::string_view, std::string_view, std::optional<std::int64_t>) { return {}; }

std::string format_violations(const std::vector<Violation>& violations, std::string_view scope) {
  if (violations.empty()) return {};
  std::string out = "style check (" + std::string(scope) + "):";
  for (const auto& v : violations) out += " " + v.rule + ": " + v.excerpt + ";";
  return out;
}

bool has_exception(std::string_view) { return false; }

}  // namespace jiv::backlog::style_check
