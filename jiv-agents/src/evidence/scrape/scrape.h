#pragma once
// Which `jiv` and `jiv-py` programs child commands run.

#include <string>
#include <vector>

namespace jiv::scrape {

/// JIV_BIN when set, else `jiv` beside the running program when it exists, else "jiv".
std::string jiv_bin();

/// `jiv-py` beside the running program when it exists, else "jiv-py" (found on PATH).
std::string jiv_py();

}  // namespace jiv::scrape

namespace jiv::org_board::budget {

/// The front end's command prefix: JIV_PY when set and not empty, else `scrape::jiv_py`.
std::vector<std::string> jiv_py_cmd();

}  // namespace jiv::org_board::budget
