/*
 * Looks for a program in the running executable's own directory first and on PATH second, so a
 * sibling wins over another copy of the same name.
 */
#include "spawn/dispatch/programs.h"

#include <unistd.h>

#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"

namespace jiv::programs {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  std::error_code ec;
  auto exe = census::own_executable(ec);
  // Failing to locate this executable is not an error; the search simply moves on to PATH.
  if (!ec && exe.has_parent_path()) {
    auto beside = exe.parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return bounded_cmd::search_env_path(name);
}

}  // namespace jiv::programs
