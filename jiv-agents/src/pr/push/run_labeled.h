#pragma once
// One outside read run under the bounded runner with a label of its caller's
// choosing, so every failure to run reads as the same one-line diagnostic.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::pr_push {

/// What a program that ran to its end left, decoded leniently.
struct LabeledOutput {
  std::string out;
  std::string err;
  bool success = false;
  int exit_code = -1;  ///< -1 when a signal ended it
};

/// Runs `program` with `args` in `cwd` for at most `timeout`. A program that could
/// not run, overran or was refused gives "{label}: external read '{command}'
/// outcome={failed|unrunnable|timeout|budget_refused} elapsed_s={s} stderr_tail={tail}".
Result<LabeledOutput, std::string> run_labeled(std::string_view label, const std::string& program,
                                               const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                               std::chrono::nanoseconds timeout);

/// As `run_labeled`, with `env` added to the child's environment only (never to
/// this process's), for outside text handed to a script that later children
/// must not see. The diagnostic names the program and its arguments, not `env`.
Result<LabeledOutput, std::string> run_labeled_env(std::string_view label, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& cwd, std::chrono::nanoseconds timeout,
                                                   const std::map<std::string, std::string>& env);

}  // namespace jiv::pr_push
