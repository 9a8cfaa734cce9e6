#pragma once
// The `resume` verb: finds the agent's registry row, picks the route by which
// its harness brings a session back, runs the gates, and either hands the
// session to a background route or replaces this process with the harness's
// interactive resume in the row's working directory.

#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::client_verbs::resume {

/// The verb with the words after it: the exit code, or no return when the exec succeeds.
int run_resume(std::span<const std::string> words, const paths::AgentsHome& home);

}  // namespace jiv::client_verbs::resume
