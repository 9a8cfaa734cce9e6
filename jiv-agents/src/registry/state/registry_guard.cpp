#include "registry/state/registry_guard.h"

#include <cstdlib>

#include <fmt/format.h>

#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::registry_guard {

namespace fs = std::filesystem;

Result<void, state::StateError> check(const GuardContext& ctx) {
  if (!ctx.home) return {};
  // Either refusal needs a marker or a steep drop of live rows; without one the
  // paths need not be looked at (every write passes here, most with neither).
  bool steep_drop = !ctx.allow_row_loss && ctx.live_before > 1 && ctx.live_after * 2 < ctx.live_before;
  if (!ctx.pytest_marker && !ctx.hermetic_marker && !steep_drop) return {};
  fs::path shared = paths::state_root_in(*ctx.home) / "agents" / "registry.json";
  // A home in the temporary directory is a throwaway test home.
  if (paths::under_temp_dir(shared)) return {};
  if (!paths::same_place(ctx.target, shared)) return {};
  if (ctx.pytest_marker || ctx.hermetic_marker)
    return Err(state::StateError::write_guard(fmt::format(
        "refusing a write of the shared registry at {}: this process runs under a test or probe marker, and "
        "fleet state is not a fixture. Pin the process's own state root (JIV_AGENTS_HOME) instead.",
        shared.string())));
  if (ctx.allow_row_loss) return {};
  if (ctx.live_before <= 1) return {};
  if (ctx.live_after * 2 >= ctx.live_before) return {};
  return Err(state::StateError::write_guard(
      fmt::format("refusing a write of the shared registry at {} that drops live rows from {} to {}: a write this "
                  "destructive is a fixture or a bug, not a roster update. Set {}=1 when the drop is deliberate.",
                  shared.string(), ctx.live_before, ctx.live_after, kAllowRowLossVar)));
}

Result<void, state::StateError> check_env(const fs::path& target, uint64_t live_before, uint64_t live_after) {
  GuardContext ctx;
  if (auto h = env::var("HOME")) ctx.home = fs::path(*h);
  ctx.target = target;
  ctx.live_before = live_before;
  ctx.live_after = live_after;
  ctx.pytest_marker = env::is_set("PYTEST_CURRENT_TEST");
  ctx.hermetic_marker = env::operator_switch("JIV_TEST_HERMETIC") == "1";
  // An agent's process meets the row-loss refusal whatever it sets.
  ctx.allow_row_loss = env::operator_switch(kAllowRowLossVar) == "1";
  return check(ctx);
}

bool is_live_status_word(const std::string& s) {
  return s == "spawning" || s == "ready" || s == "idle" || s == "busy" || s == "live" || s == "restarting";
}

}  // namespace jiv::registry_guard
