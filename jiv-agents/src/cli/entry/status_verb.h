#pragma once
// The `status` verb: the control plane's one-screen health view. It never starts
// the daemon; with the daemon down it prints a degraded report from local files.

#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::status_verb {

/// Runs `status` with the words after the verb; returns the exit code.
int run(std::span<const std::string> rest);

/// The payload printed when the daemon cannot answer.
json_text::Json degraded_status_payload(const json_text::Json& arms, const json_text::Json& attention);

/// Prints a status payload and the arm list as text on stdout.
void print_status_human(const json_text::Json& payload, const json_text::Json& arms);

}  // namespace jiv::status_verb
