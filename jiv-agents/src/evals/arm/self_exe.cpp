/*
 * Asks census for the running executable's path, falling back to the link on an error or empty
 * path.
 */
#include "evals/arm/self_exe.h"

#include <system_error>

#include "os/census/census.h"

namespace jiv::evals_arm {

std::string self_exe() {
  std::error_code ec;
  auto path = census::own_executable(ec);
  if (ec || path.empty()) return "/proc/self/exe";
  return path.string();
}

}  // namespace jiv::evals_arm
