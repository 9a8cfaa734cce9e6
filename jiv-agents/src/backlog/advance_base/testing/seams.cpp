/*
 * Replaces parts of the advance engine's process-wide test state, and the process's working
 * directory, while a test runs. The scopes act in their constructors and undo in their
 * destructors; the two clock setters have no scope, so a clock stays until it is set again.
 */
#include "backlog/advance_base/testing/seams.h"

#include "backlog/advance_base/internal/process_state.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::advance::testing {

OwnProgramScope::OwnProgramScope(std::optional<std::string> program) : saved_(internal::test_seams().own_program) {
  internal::test_seams().own_program = std::move(program);
}
OwnProgramScope::~OwnProgramScope() { internal::test_seams().own_program = saved_; }

BoundsScope::BoundsScope(ChildBounds bounds) { internal::test_seams().bounds = bounds; }
BoundsScope::~BoundsScope() { internal::test_seams().bounds.reset(); }

// The old directory is saved before anything changes, and dir is created first because entering a
// missing directory throws.
CwdScope::CwdScope(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
}
CwdScope::~CwdScope() { std::filesystem::current_path(saved_); }

int sh(const std::filesystem::path& dir, const std::string& script) {
  jiv::testing::RunOptions opts;
  opts.cwd = dir;
  return jiv::testing::run({"/bin/sh", "-c", script}, opts).exit_code;
}

void set_held_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  auto& cache = internal::held_cache();
  std::lock_guard lock(cache.mutex);
  // An entry timed by the old clock cannot be compared with the new one, so both change under one
  // lock.
  cache.entry.reset();
  internal::test_seams().clock = std::move(clock);
}

void set_epoch_clock(std::function<double()> clock) { internal::test_seams().epoch_now = std::move(clock); }

}  // namespace jiv::backlog::advance::testing
