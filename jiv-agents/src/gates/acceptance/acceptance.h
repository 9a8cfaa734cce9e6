#pragma once
// The acceptance probe runner, called in process with verb-style words
// ("--plan", a plan path, "--key", a front-matter key, optionally "--cwd" and a
// directory). Its return code is 0 when nothing under the key fails, 1 when a
// probe fails, 2 when the run cannot be made; the output is a JSON object with
// a `reason` on refusals. Not built into this jiv-agents yet: every run answers
// 2, so a plan that declares probes is refused, never closed unchecked.

#include <string>
#include <vector>

namespace jiv::acceptance_evidence {

/// What one run answered.
struct ProbeRun {
  int code = 2;
  std::string output;
};

/// Runs the probes the words name.
ProbeRun decide_probe_run(const std::vector<std::string>& args);

}  // namespace jiv::acceptance_evidence
