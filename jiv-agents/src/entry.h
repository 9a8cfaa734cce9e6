#pragma once
// The jiv-agents process entry: fast verbs run before anything else is set up.

#include <string>
#include <vector>

namespace jiv::entry {

/// Runs the verb named by argv[1..] and returns the process exit code.
int main(int argc, char** argv);

}  // namespace jiv::entry

namespace jiv::dispatch {

/// The dispatcher of every verb that is not a fast verb; `args` holds the verb word first.
int run(std::vector<std::string> args);

}  // namespace jiv::dispatch
