/*
 * Derives the state root from environment variables alone, without touching the disk, so the
 * returned path need not exist.
 */
#include "plans/scratch/state_root.h"

#include "os/env/env.h"

namespace jiv::scratch {

std::filesystem::path jiv_state_root() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) {
    const std::filesystem::path p(*home);
    const std::filesystem::path parent = p.parent_path();
    return parent.empty() ? p : parent;
  }
  if (auto home = env::nonempty("HOME")) return std::filesystem::path(*home) / ".jiv";
  return ".jiv";
}

}  // namespace jiv::scratch
