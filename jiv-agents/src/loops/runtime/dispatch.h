#pragma once
// The shell-out dispatcher: each unit runs the driver library's `driver_invoke`
// in a bash child; the checks and lookups the loop verb runs before a walk.

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "loops/runtime/runtime.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::loop_dispatch {

using loop_runtime::LoopError;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// How long each of the walk's own helper children (the library probes) may run.
inline constexpr std::uint64_t kHelperTimeoutSecs = 60;

class ShelloutSession : public loop_runtime::Session {
 public:
  ShelloutSession(pid_t pid, std::optional<std::filesystem::path> output_file)
      : pid_(pid), output_file_(std::move(output_file)) {}
  ~ShelloutSession() override;
  Result<int, LoopError> wait() override;
  /// The last 8192 bytes of the output file, UTF-8 with replacement.
  std::optional<std::string> output_tail() override;

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::optional<std::filesystem::path> output_file_;
};

class ShelloutDispatcher : public loop_runtime::Dispatcher {
 public:
  ShelloutDispatcher(std::filesystem::path driver_lib, EnvPairs env, std::filesystem::path cwd);
  Result<std::unique_ptr<loop_runtime::Session>, LoopError> run_with_resume_context(
      const loop_runtime::Unit& unit, std::uint64_t iteration, const std::optional<std::string>& resume) override;
  std::optional<std::filesystem::path> transcript_cwd() override { return cwd_; }
  std::optional<std::filesystem::path> transcript_projects_dir() override;

 private:
  /// Asks the front end to pick a Claude account for this unit and applies its pairs.
  void apply_account_pick(std::uint64_t iteration, std::map<std::string, std::optional<std::string>>& changes);

  std::filesystem::path driver_lib_;
  EnvPairs env_;
  std::filesystem::path cwd_;
  std::mutex mu_;
  std::filesystem::path projects_dir_;
};

// What `bash -c` runs for one attempt: the driver library's entry point in a
// subshell, then its history hook whatever the attempt's status.
inline constexpr const char* kInvokeScript =
    "source \"$JIV_DRIVER_LIB\" && (driver_invoke); rc=$?; driver_persist_history >/dev/null 2>&1 || true; exit $rc";

/// The harness program of a dispatcher.
std::string resolve_driver_binary(std::string_view dispatcher, const std::optional<std::string>& cli);
/// A name with "/" is a path to a regular file; any other is searched on PATH for
/// an executable regular file.
std::optional<std::filesystem::path> which_binary(std::string_view name);
/// Validates the dispatcher, finds its library in `lib_dir`, checks its harness
/// program and that the library defines `driver_invoke`; the library path.
Result<std::filesystem::path, LoopError> preflight(std::string_view dispatcher, const std::filesystem::path& lib_dir,
                                                   const std::optional<std::string>& cli);
/// The library's default iteration count.
Result<std::uint64_t, LoopError> driver_default_max(const std::filesystem::path& lib);
/// One run of a freshly built command to its end, its output captured.
using RunOnce = std::function<Result<bounded_cmd::Output, bounded_cmd::Error>()>;
/// Runs `run_once`, again after 2, 4, 6, 8 and 10 ms while its start fails with
/// ETXTBSY (a program just written by another process may still be open for
/// writing there); any other outcome is returned at once. `pause` sleeps.
Result<bounded_cmd::Output, bounded_cmd::Error> retry_etxtbsy(
    const RunOnce& run_once, const std::function<void(std::chrono::milliseconds)>& pause = nullptr);
/// The command of a `jiv` child, naming only its program: JIV_BIN when set and
/// not empty, whatever `name` says; else the located umbrella program for the
/// name "jiv"; else `name` itself. The caller adds arguments, directory and environment.
bounded_cmd::Command jiv_cmd(const std::string& name);
/// The exit code of a wait status: the status, 128 + signal, or 128 when stopped.
int exit_code_of(int status);

}  // namespace jiv::loop_dispatch
