#pragma once
// `jiv-agents graph-get` as the verb table runs it: with node ids, the graph
// read; with none and a request piped on stdin, the door the request names.

#include <span>
#include <string>

namespace jiv::graph_get_route {

/// The verb on the words after `graph-get`; returns the exit code.
int run(std::span<const std::string> words);

}  // namespace jiv::graph_get_route
