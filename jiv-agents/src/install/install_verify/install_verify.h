#pragma once
// Whether an installed program really runs and which build it says it is:
// `version --json` run under a time-out and judged, and, for a program the
// kernel would not run from its current inode, a fresh copy at the same path
// probed once more.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace jiv::install_verify {

/// The judged result of one `version --json` run.
struct Probe {
  struct Ran {
    std::string rev;
    std::optional<std::string> script;
  };
  struct Signal {
    int signal = 0;
  };
  struct Exit {
    int code = -1;  ///< -1 when the status carries no exit code
    bool had_output = false;
  };
  struct NoOutput {
    std::string reason;
  };
  struct Timeout {
    std::chrono::milliseconds after{0};
  };
  struct SpawnFailed {
    std::string reason;
  };
  std::variant<Ran, Signal, Exit, NoOutput, Timeout, SpawnFailed> v;

  /// Why no revision came back; none for a run that reported one.
  std::optional<std::string> instrument_error() const;
  /// "ran", "signal(N)", "exit(N)", "no_output", "timeout" or "spawn_failed".
  std::string describe() const;
};

/// What callers receive: exactly one of `rev` and `error`.
struct VerifyOutcome {
  std::optional<std::string> rev;
  std::optional<std::string> script;
  std::optional<std::string> error;
  /// The first probe's label, when a repaired copy then ran.
  std::optional<std::string> repaired_after;
};

/// "20s", "500ms", "1s 500ms": the short form a time-out is written in.
std::string short_duration(std::chrono::milliseconds d);

/// Runs `path version --json` bounded by `timeout` and judges what came back.
Probe probe_exec(const std::filesystem::path& path, std::chrono::milliseconds timeout);

/// Re-creates the file at `path` as a fresh copy with mode 0755; the error text on failure.
std::optional<std::string> repair_inode(const std::filesystem::path& path);

/// The outcome of a single probe.
VerifyOutcome outcome_from(const Probe& probe);

using ProbeFn = std::function<Probe(const std::filesystem::path&, std::chrono::milliseconds)>;

/// Probes `path`; after a signal, a start failure or an exit 137 without output,
/// repairs its inode and probes once more with the same time-out.
VerifyOutcome verify_and_repair(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                const ProbeFn& probe = probe_exec);

}  // namespace jiv::install_verify
