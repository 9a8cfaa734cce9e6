#pragma once
// The spawn-axes door: one mechanical spawn question per payload, chosen by the
// first axis key it carries, else the axes decision of the whole payload.

#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::spawn_axes {

/// Runs the verb with the words after "spawn-axes"; 0, or 2 when the payload cannot be read.
int run_spawn_axes(std::span<const std::string> args);

/// The name a wake would respawn the session under: {"name": n} or {"refused": text}.
json_text::Json wake_name_decide(const json_text::Json& value);

/// How the named agent would re-enter on a resume: {"mechanism": word} or {"refused": text}.
json_text::Json reentry_mechanism_decide(const json_text::Json& value);

/// The registry rows lost since `before` was taken: {"removed": n} or {"refused": text}.
json_text::Json removal_accounting_decide(const json_text::Json& value);

}  // namespace jiv::spawn_axes
