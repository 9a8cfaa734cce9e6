#pragma once
// The orphan reap: compiled test binaries whose test run is gone (adopted by
// init, or drowning in defunct children), confirmed by their build
// directory's cache tag and old enough, and mux servers adopted by init whose
// owner lease names an owner that is gone. The `orphan-reap` verb lists them
// (and with --apply kills them); the daemon's sweep kills and journals the
// test binaries. Nothing is killed that is not provably the process listed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::orphan_reap {

/// True for a program path ".../debug/deps/<name>-<16 lower-case hex>" or the
/// same under release: a test program cargo built.
bool is_test_binary(std::string_view program);

/// One process the reaper looked at.
struct ReapRow {
  uint32_t pid = 0;
  uint64_t elapsed_seconds = 0;
  uint64_t zombies = 0;  ///< its defunct children in the snapshot; 0 for a mux server
  std::string command;
  std::optional<std::string> owner_session;  ///< a mux server's lease owner; left out of the JSON when absent
  bool reaped = false;
  std::string reason;

  /// {"pid", "elapsed_seconds", "zombies", "command", "owner_session"?, "reaped", "reason"}.
  json_text::Json to_json() const;
};

/// A test binary of the listing whose test runner is gone.
struct OrphanedTestBinary {
  std::string command;
  uint64_t zombies = 0;
  uint64_t elapsed_seconds = 0;
  uint32_t pid = 0;
};

/// What the reaper takes from the machine; the defaults are the real ones.
struct Host {
  std::string ps = "ps";          ///< looked up in PATH
  uint32_t adopter = 1;           ///< the process that adopts orphans
  std::optional<uint32_t> uid;    ///< whose processes may be killed; none: this process's user
  uint64_t ps_timeout_secs = 10;  ///< each `ps` run is killed after this
};

/// `ps` could not be run, or its listing was cut off.
struct PsError {
  std::string text;
  std::string message() const { return text; }
};

/// Minimum age before a test binary may be killed: JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS,
/// else `test.orphan_min_elapsed_seconds` of the configuration found from `dir`, else 900.
uint64_t min_elapsed_secs(const std::filesystem::path& dir);

/// The `ps -Ao pid,ppid,state,etime,%cpu,rss,command` listing (exit status not looked at).
Result<std::string, PsError> read_ps(const Host& host = {});

/// Seconds of a `ps` elapsed field ([dd-][hh:]mm:ss, each piece digits), or nothing.
std::optional<uint64_t> elapsed_seconds(std::string_view field);

/// The test binaries of a listing adopted by the host's adopter or with 20 or
/// more defunct children, the most defunct children first, then by pid.
std::vector<OrphanedTestBinary> detect(std::string_view ps_text, const Host& host = {});

/// Whether the binary lies in a real build directory: its target directory
/// (three levels above the program) holds a regular CACHEDIR.TAG.
bool confirmed(const OrphanedTestBinary& binary);

/// The confirmed test binaries of a listing, each with what was done about it;
/// with `apply` false nothing is killed.
std::vector<ReapRow> reap_rows(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host = {});

/// The mux servers of a listing adopted by the host's adopter, run over ten
/// minutes, whose owner lease is unusable or names a gone owner, each with
/// what was done about it; with `apply` false nothing is killed.
std::vector<ReapRow> reap_owner_server_rows(std::string_view ps_text, bool apply, const Host& host = {});

/// The killed test-binary rows only.
std::vector<ReapRow> reap_snapshot(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host = {});

/// `reap_snapshot` of a fresh listing; empty when `ps` cannot be run.
std::vector<ReapRow> reap_sweep_once(bool apply, uint64_t min_age, const Host& host = {});

/// One full sweep: kills, journals each killed row and the tick readout on `journal`.
void sweep(const std::filesystem::path& journal, const Host& host = {});

/// `orphan-reap [--apply] [--json|-J]`: 0 once `ps` ran, 4 when it could not.
int run_orphan_reap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const Host& host = {});
/// The same on the process's standard streams.
int run_orphan_reap(const std::vector<std::string>& args);

}  // namespace jiv::orphan_reap
