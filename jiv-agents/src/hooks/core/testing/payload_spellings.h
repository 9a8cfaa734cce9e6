#pragma once
// The ways one tool call's payload can reach a hook on standard input. A guard
// must give every spelling that still says the same call the verdict it gives the
// plain form, and every spelling that cannot be read the verdict its rules give an
// unreadable payload, with the reason said.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {

/// One payload text and what it is.
struct Spelling {
  std::string name;  ///< what the case shows, for a failure's trace
  std::string text;  ///< the payload as standard input carries it
  bool judged;       ///< it reads as the plain form; else it cannot be read
};

/// Spellings of `plain`, a tool call object whose `tool_input` holds a string
/// `command` or `file_path` (the judged field). The judged ones change only how
/// the call is written, or fields no guard judges; the others break the text or
/// the form of the call.
std::vector<Spelling> spellings_of(const nlohmann::ordered_json& plain);

/// Runs `jiv-agents hook {verb}` with `opts` on `plain`, then on each of its
/// spellings: a judged one must give the plain run's output and standard error,
/// any other "{}" after the line that names its payload unreadable. Returns the
/// plain run, for the caller to check its verdict.
ProcResult expect_hook_answers_spellings(const std::string& verb, const nlohmann::ordered_json& plain, RunOptions opts);

}  // namespace jiv::testing
