#include "os/machine/internal/process_state.h"

#include <mutex>

namespace jiv::machine::internal {

namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_root;

}  // namespace

std::optional<std::filesystem::path> proc_root_override() {
  std::lock_guard lock(g_mu);
  return g_root;
}

void set_proc_root_override(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(g_mu);
  g_root = std::move(root);
}

}  // namespace jiv::machine::internal
