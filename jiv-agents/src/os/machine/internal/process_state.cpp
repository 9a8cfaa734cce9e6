#include "os/machine/internal/process_state.h"

#include <mutex>

namespace jiv::machine::internal {

namespace {

std::mutex g_mu;

// Only tests set it, so it is made on first use instead of before every main.
std::optional<std::filesystem::path>& root() {
  static std::optional<std::filesystem::path> kRoot;
  return kRoot;
}

}  // namespace

std::optional<std::filesystem::path> proc_root_override() {
  std::lock_guard lock(g_mu);
  return root();
}

void set_proc_root_override(std::optional<std::filesystem::path> root_dir) {
  std::lock_guard lock(g_mu);
  root() = std::move(root_dir);
}

}  // namespace jiv::machine::internal
