#pragma once
// The harness-native sources of a run: what the harness loads by itself,
// described by the observer (`jiv doctor --context-audit …`) and turned into
// cells beside the producers'.

#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "session/context_hooks/config.h"

namespace jiv::context_hooks {

/// The cells and row errors of a measurement that ran.
struct NativeCells {
  std::vector<json_text::Json> cells;
  std::vector<std::string> row_errors;
};

/// The measurement: its cells and row errors, or the one error of an observer that failed.
using NativeResult = std::variant<NativeCells, std::string>;

/// The observer's default command line for the run.
std::vector<std::string> observer_argv(const CoreInput& input, const std::string& harness, const std::string& entry);

/// The cells and row errors of an observer's answer on stdout; the error names
/// what the answer lacks.
NativeResult native_cells(std::string_view answer, const std::string& harness, const std::string& entry);

/// Runs the observer within the observer time-out and reads its answer.
NativeResult measure_native(const CoreInput& input, const std::string& harness, const std::string& entry);

/// The time-out as the error shows it: the shortest decimal that reads back as the same seconds.
std::string seconds_text(std::chrono::duration<double> timeout);

}  // namespace jiv::context_hooks
