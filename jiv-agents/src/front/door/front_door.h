#pragma once
// The jiv program's front door. Today it answers its version and the agent verbs
// that jiv-agents hands over (`jiv agents <words>` with JIV_AGENTS_RUNTIME=python):
// to the Python front end when one is installed, else the spawn seam in process.

#include <filesystem>
#include <optional>

namespace jiv::front_door {

/// The jiv program's entry: runs the route argv names and returns the exit code.
int main(int argc, char** argv);

/// The Python front end to hand agent verbs to: JIV_PY, else jiv-py beside this
/// program, else jiv-py on PATH; none when none is installed.
std::optional<std::filesystem::path> locate_front_end();

}  // namespace jiv::front_door
