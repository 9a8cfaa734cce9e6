#pragma once
// The spawn-gate verb: one JSON request on stdin, one JSON answer on stdout.

#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::spawn_gate_verb {

/// Runs the verb with the words after "spawn-gate"; the process exit code.
int run_spawn_gate(std::span<const std::string> words);

/// The gate answer of a "gate" payload: admitted with the held keys, or refused.
json_text::Json gate_answer(const json_text::Json& payload);

}  // namespace jiv::spawn_gate_verb
