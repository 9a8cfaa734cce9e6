#pragma once
// One task's pass shares on two sides (two windows, or the baseline and a
// variant), as the trend and the comparison both report them.

#include <string>

#include "evals/trend/trend.h"

namespace jiv::evals_trend::internal {

/// {first: {"runs", "pass_at_1"}, second: {...}, "delta", "verdict"}, the
/// delta the second share minus the first.
Json pair_entry(const char* first, const RowRefs& a, const char* second, const RowRefs& b);

/// "  {task}  {first_label} {p}% ({runs})  {second_label} {q}% ({runs})  delta={±d.dd}  {verdict}\n".
std::string pair_line(const std::string& task, const Json& entry, const char* first, const std::string& first_label,
                      const char* second, const std::string& second_label);

}  // namespace jiv::evals_trend::internal
