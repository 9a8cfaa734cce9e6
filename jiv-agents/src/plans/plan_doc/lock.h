#pragma once
// One exclusive, cross-process lock per plan document, so that the read-modify-
// write cycles of every plan writer (the stamp and graduate verbs, the judge, the
// worker's reconcile sweep) never interleave on one plan.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::plan_doc::lock {

/// `.jiv/locks` under `HOME` (the relative `.jiv/locks` when it is unset); the
/// state root does not move it.
std::filesystem::path locks_dir();

/// "plan-{sha1 hex}.lock" in `locks_dir()`, keyed by the plan's canonical path,
/// or for a plan not there yet its absolute, lexically normalised path.
std::filesystem::path lock_path_for(const std::filesystem::path& plan);

/// An exclusive flock on the plan's lock file, held while the value lives.
class PlanDocLock {
 public:
  /// Takes the lock of `plan` (which need not exist), polling every 20 ms until
  /// `timeout`; granted only on the file that carries the lock's name when it is taken.
  static Result<PlanDocLock, std::string> acquire(const std::filesystem::path& plan, std::chrono::nanoseconds timeout);

  /// The lock file held.
  const std::filesystem::path& path() const { return lock_.path(); }

 private:
  explicit PlanDocLock(file_lock::FileLock lock) : lock_(std::move(lock)) {}
  file_lock::FileLock lock_;
};

}  // namespace jiv::plan_doc::lock
