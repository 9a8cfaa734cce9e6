#pragma once
// The daemon's periodic sweep of orphaned test binaries: build-tree test
// programs whose test run is gone (adopted by init, or drowning in zombie
// children), confirmed by their build directory's cache tag, old enough, and
// provably the process listed. Each killed process is journaled, and every run
// leaves one control-plane tick row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::orphan_reap {

/// One process the reaper looked at.
struct ReapRow {
  uint32_t pid = 0;
  uint64_t elapsed_seconds = 0;
  uint64_t zombies = 0;  ///< its zombie children in the snapshot
  std::string command;
  std::optional<std::string> owner_session;  ///< left out of the JSON when absent
  bool reaped = false;
  std::string reason;

  /// The journaled form, keys in field order.
  json_text::Json to_json() const;
};

/// What the reaper takes from the machine; the defaults are the real ones.
struct Host {
  std::string ps = "ps";          ///< looked up in PATH
  uint32_t adopter = 1;           ///< the process that adopts orphans
  std::optional<uint32_t> uid;    ///< whose processes may be killed; none: this process's user
  uint64_t ps_timeout_secs = 10;  ///< the listing is killed after this
};

/// `ps` could not be run.
struct PsError {
  std::string text;
  std::string message() const { return text; }
};

/// Minimum age before a test binary may be killed: JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS,
/// else `test.orphan_min_elapsed_seconds` of the configuration found from `dir`, else 900.
uint64_t min_elapsed_secs(const std::filesystem::path& dir);

/// The `ps -Ao pid,ppid,state,etime,%cpu,rss,command` listing (exit status not looked at).
Result<std::string, PsError> read_ps(const Host& host = {});

/// The test binaries of a listing, each with what was done about it; with
/// `apply` false nothing is killed.
std::vector<ReapRow> reap_rows(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host = {});

/// The killed rows only.
std::vector<ReapRow> reap_snapshot(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host = {});

/// `reap_snapshot` of a fresh listing; empty when `ps` cannot be run.
std::vector<ReapRow> reap_sweep_once(bool apply, uint64_t min_age, const Host& host = {});

/// One full sweep: kills, journals each killed row and the tick readout on `journal`.
void sweep(const std::filesystem::path& journal, const Host& host = {});

}  // namespace jiv::orphan_reap
