#pragma once
// The lead beat of one harness and where it came from: the configured
// `agents.<harness>.beat` when it names a beat, else the harness row's.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::harness_beat {

/// A resolved beat and the source that named it.
struct Beat {
  std::string beat;    ///< "daemon", "loop", "goal" or "schedule"
  std::string source;  ///< "config", "capability row", or why the setting was passed over
};

/// The beat of `harness` for the configuration seen from `cwd`, or the error text.
Result<Beat, std::string> resolve(std::string_view harness, const std::filesystem::path& cwd);

/// The `harness-beat` verb over the words after it; prints its answer and returns 0 or 2.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
/// `run` on the process's standard streams.
int run(const std::vector<std::string>& args);

}  // namespace jiv::harness_beat
