#pragma once
// Test seams of the advance engine: the program run in place of this one for
// its own verbs, the clocks of the held cache and the heartbeat age, and
// lowered child bounds. Each scope puts back what was there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backlog/advance_base/lookups.h"

namespace jiv::backlog::advance::testing {

/// For one scope: the engine runs `program` as its own executable.
class OwnProgramScope {
 public:
  explicit OwnProgramScope(std::optional<std::string> program);
  ~OwnProgramScope();
  OwnProgramScope(const OwnProgramScope&) = delete;
  OwnProgramScope& operator=(const OwnProgramScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

/// For one scope: the child bounds in force.
class BoundsScope {
 public:
  explicit BoundsScope(ChildBounds bounds);
  ~BoundsScope();
  BoundsScope(const BoundsScope&) = delete;
  BoundsScope& operator=(const BoundsScope&) = delete;
};

/// For one scope: the process works in `dir`.
class CwdScope {
 public:
  explicit CwdScope(const std::filesystem::path& dir);
  ~CwdScope();
  CwdScope(const CwdScope&) = delete;
  CwdScope& operator=(const CwdScope&) = delete;

 private:
  std::filesystem::path saved_;
};

/// Runs `script` with /bin/sh in `dir`; its exit status.
int sh(const std::filesystem::path& dir, const std::string& script);

/// Sets the held cache's clock (an empty function restores the steady clock) and forgets its entry.
void set_held_clock(std::function<std::chrono::steady_clock::time_point()> clock);
/// Sets the heartbeat clock in epoch seconds (an empty function restores the real one).
void set_epoch_clock(std::function<double()> clock);

}  // namespace jiv::backlog::advance::testing
