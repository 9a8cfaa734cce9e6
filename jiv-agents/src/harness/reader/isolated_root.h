#pragma once
// The scratch state root and home a live probe runs its children in, with the
// run nonce that proves the isolation; the bounded runner every probe child goes
// through; and the expansion of a contract authority into an argument list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::harness_reader {

/// The result of one bounded probe command.
struct CommandOutcome {
  std::optional<int> code;  ///< exit code of a normal exit; none when not started, signalled or stopped at the bound
  std::string output;       ///< stdout then stderr (lossy UTF-8), or "could not run {program}: {error}"

  /// True when the child exited normally with 0.
  bool ok() const { return code && *code == 0; }
};

/// Runs `cmd` (stdin empty) for at most `bound_secs` and shapes its result.
CommandOutcome run_command_bounded(bounded_cmd::Command cmd, uint64_t bound_secs);

/// The authority's words split at runs of white space, every "{bin}" inside a word
/// replaced by `program`.
std::vector<std::string> authority_argv(std::string_view command_line, std::string_view program);

/// The real state root of this process's environment has no `probe-nonce`: true,
/// false (a file of that name is there, whatever it holds), or none when the root
/// cannot be told or read. The root is JIV_STATE_DIR, else JIV_HOME, else ~/.jiv.
std::optional<bool> real_root_absent();

/// A scratch state root and home for one live probe run, removed whole when released.
class IsolatedRoot {
 public:
  /// Makes the scratch tree for `harness` under the temporary directory and plants
  /// the run nonce; the error text becomes the report's refusal.
  static Result<IsolatedRoot, std::string> establish(std::string_view harness);

  IsolatedRoot(IsolatedRoot&& other) noexcept;
  IsolatedRoot& operator=(IsolatedRoot&&) = delete;
  IsolatedRoot(const IsolatedRoot&) = delete;
  IsolatedRoot& operator=(const IsolatedRoot&) = delete;
  /// Removes `root` and everything under it; a failure to remove is ignored.
  ~IsolatedRoot();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }
  const std::string& nonce() const { return nonce_; }
  const std::filesystem::path& nonce_path() const { return nonce_path_; }

  /// Points `cmd`'s own environment at the scratch root and drops every variable
  /// that could lead a child back to real state.
  void child_env(bounded_cmd::Command& cmd) const;
  /// The umbrella program (JIV_PROBE_JIV, else `jiv` on PATH) with `args`, isolated,
  /// READINESS_SMOKE=1, as a command for the caller to bound.
  bounded_cmd::Command jiv_command(std::vector<std::string> args) const;
  /// `jiv_command(args)` run with the 30-second bound.
  CommandOutcome jiv(std::vector<std::string> args) const;
  /// The nonce file holds exactly the nonce (no trimming); any read error is false.
  bool positive_read() const;

 private:
  IsolatedRoot() = default;
  std::filesystem::path root_, state_dir_, home_dir_, nonce_path_;
  std::string nonce_;
};

/// The nonce of a time in nanoseconds since the epoch and a process id: the pid
/// exclusive-or-ed into the top 32 of 128 bits, as 32 lowercase hex digits.
std::string nonce_of(unsigned __int128 nanos, uint32_t pid);

/// 128-bit value as 32 lowercase hex digits with leading zeros.
std::string hex128(unsigned __int128 value);

}  // namespace jiv::harness_reader
