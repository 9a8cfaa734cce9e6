#pragma once
// The manifest-eval verb, declared apart from the evaluation so that the verb
// table does not take in the records the verdict is written from.

#include <span>
#include <string>

namespace jiv::manifest {

/// `manifest-eval --harness|-H NAME [--osc-title T] [--osc-progress P]`: the
/// verdict of the built-in manifest on the screen read from standard input, as one
/// line of compact JSON; gives the exit code.
int run_manifest_eval(std::span<const std::string> words);

}  // namespace jiv::manifest
