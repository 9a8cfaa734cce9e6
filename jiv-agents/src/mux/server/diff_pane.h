#pragma once
// What the diff pane runs: `git diff` of its working tree against HEAD (the
// empty tree before the first commit), paged through delta when one is
// installed, else less.

#include <string>
#include <vector>

namespace jiv::mux_server::diff_pane {

/// "delta --paging=always" when PATH holds an executable `delta`, else "less -R".
std::string pager();

/// The shell text whose whole output the pager shows, ending in the pipe to it.
std::string script(const std::string& pager);

/// The pane's argv: the script run by `sh -c`.
std::vector<std::string> argv(const std::string& pager);

}  // namespace jiv::mux_server::diff_pane
