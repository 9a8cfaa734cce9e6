#pragma once
// The lead driver's queue: one unit per respawn of a teamed scope's lead, while
// the scope has undelivered work, each respawn billed into the scope's lead
// manifest and refused past its ceiling.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"
#include "loops/runtime/runtime.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::loop_lead {

using loop_runtime::LoopError;

/// Why the scope's undelivered count could not be had.
struct ScopeDrainError {
  enum class Kind { Failed, TimedOut } kind = Kind::Failed;
  std::string message;  ///< the whole text of a failure
  std::string scope;    ///< the scope of a time-out
  std::chrono::milliseconds elapsed{0};
  std::string display() const;
};

/// The count the front end's drain verb gives for the scope, bounded by the
/// stop hook's drain budget (30 s outside a fire).
Result<std::int64_t, ScopeDrainError> scope_undelivered_count(const std::string& jiv_bin,
                                                              const std::filesystem::path& cwd, std::string_view scope);

/// The clock the reserve watch measures the drain with.
using DrainClock = std::function<std::chrono::steady_clock::time_point()>;

/// `scope_undelivered_count`, and when the drain took 8 s or more of the stop
/// hook's time (whether it then answered or not), a `lead_drain_reserve` row in
/// both journals (project, global) with the drain's bound, its time and the
/// fire's budget left when it started.
Result<std::int64_t, ScopeDrainError> scope_undelivered_with_reserve_watch(
    const std::string& jiv_bin, const std::filesystem::path& cwd, std::string_view scope, std::string_view session_id,
    const std::pair<std::filesystem::path, std::filesystem::path>& journals,
    const DrainClock& now = std::chrono::steady_clock::now);

/// "w", 12 hex digits of the clock's nanoseconds and 8 of entropy.
std::string mint_walk_discriminator();

/// A fresh session name for the respawned lead, from the front end's naming verb.
Result<std::string, LoopError> mint_walk_key(const std::string& jiv_bin, const std::filesystem::path& project_dir,
                                             std::string_view scope);

/// The count of a `respawn_count:` line; none for any other line or a bad count.
std::optional<std::uint64_t> frontmatter_field(std::string_view line);

/// Adds one to the manifest's `respawn_count` under the manifest's lock and
/// answers the new count. The text is synced before its rename and the
/// directory after it, so a crash leaves the old manifest or the new one.
Result<std::uint64_t, LoopError> bill_respawn(const std::filesystem::path& manifest,
                                              std::chrono::milliseconds lock_wait);

class LeadQueue : public loop_runtime::Queue {
 public:
  /// The queue of the scope's manifest, the registry read from the agents home.
  static Result<LeadQueue, LoopError> from_manifest_full(const std::filesystem::path& project_dir,
                                                         std::string_view scope, const std::string& jiv_bin, bool wake,
                                                         const std::optional<std::string>& wake_holder,
                                                         bool wake_successor);
  static Result<LeadQueue, LoopError> from_manifest_with_registry(
      const std::filesystem::path& project_dir, std::string_view scope, const std::string& jiv_bin, bool wake,
      const std::optional<std::string>& wake_holder, bool wake_successor, const std::filesystem::path& registry);

  Result<std::optional<loop_runtime::Unit>, LoopError> next() override;
  Result<bool, LoopError> has_pending() override;
  Result<loop_runtime::CloseOutcome, LoopError> close(const loop_runtime::Unit&,
                                                      const loop_runtime::Evidence&) override {
    return loop_runtime::CloseOutcome{};
  }

  Result<std::int64_t, LoopError> scope_undelivered() const;

  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const std::string& jiv_id() const { return jiv_id_; }
  const std::string& scope() const { return scope_; }
  const std::string& walk_key() const { return walk_key_; }
  std::uint64_t respawn_count() const { return respawn_count_; }
  std::uint64_t respawn_ceiling() const { return respawn_ceiling_; }
  /// Whether this walk may spawn: a plain wake, no ceiling, or a count below it.
  bool gate_open() const;

  /// How long billing waits for another writer of the manifest.
  std::chrono::milliseconds lock_wait = lead_state::kManifestLockWait;

 private:
  LeadQueue() = default;

  std::string jiv_bin_;
  std::filesystem::path project_dir_, manifest_path_;
  std::string jiv_id_, scope_, walk_key_;
  std::uint64_t respawn_count_ = 0, respawn_ceiling_ = 4;
  bool billed_ = false, wake_ = false, wake_successor_ = false;
};

}  // namespace jiv::loop_lead
