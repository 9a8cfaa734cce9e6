#pragma once
// Bounded reads of outside programs (gh, git, the gh adapters, the system's own
// verbs): each child runs in its own process group under a time-out, its output
// is captured up to a cap, and every failure comes back as one value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::loopcheck::bounded_run {

/// The class of an operating-system error, by the name it is printed with.
enum class ErrorKind { NotFound, PermissionDenied, Interrupted, Other };
std::string_view kind_name(ErrorKind k);
ErrorKind kind_of_errno(int err);

/// What a child that exited left: its raw wait status, all of stdout, the last
/// 2000 bytes of stderr.
struct BoundedOutput {
  int status = 0;
  std::string out;
  std::string err;
};

/// Captured output beyond this many bytes fails the read.
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

struct GhReadError {
  enum class Kind { failed, unrunnable, timeout, budget_refused };
  std::string label;
  std::string detail;
  std::optional<std::chrono::nanoseconds> elapsed;
  Kind kind = Kind::failed;
  std::optional<ErrorKind> spawn_error_kind;

  static GhReadError failed(std::string label, std::string detail);
  static GhReadError parse_failed(std::string label);
  static GhReadError unrunnable_spawn(std::string label, ErrorKind k, std::string detail);
  static GhReadError unrunnable(std::string label);

  /// The sentence shown to the agent or the operator.
  std::string render() const;
  /// "budget_lock", "network", "github" or "unknown".
  std::string_view waited_on() const;
  std::string message() const { return render(); }
};

std::string_view kind_word(GhReadError::Kind k);

/// Runs `program` with `args` in `cwd` for at most `timeout`; a time-out of 1 ms
/// or less starts nothing and is refused by the budget.
Result<BoundedOutput, GhReadError> bounded_read(const std::string& program, const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd, std::string_view label,
                                                std::chrono::nanoseconds timeout);

/// A git read timed by the fire's budget; any exit status is an output, any other
/// failure prints its diagnostic and gives none.
std::optional<BoundedOutput> git_bounded(const std::string& git, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd);

/// "loop-check: {reader}: external read '{label}' outcome={kind} elapsed_s={s} stderr_tail={quoted}".
std::string bounded_read_diagnostic(std::string_view reader, const GhReadError& e);
void log_bounded_read_error(std::string_view reader, const GhReadError& e);

/// Whether the configured gh program can be started at all.
struct GhProbeOutcome {
  enum class Kind { found, absent, spawn_trouble } kind = Kind::found;
  ErrorKind error = ErrorKind::Other;
  std::string_view word() const;
  std::string detail_str() const;
};
/// The probe's answer is known once the program starts; within a PendingProbes
/// scope the started child is waited for (and killed at its time-out) when the
/// scope ends, so the fire goes on while it runs. Without one it is waited for here.
GhProbeOutcome probe_gh_bin(const std::string& gh, const std::filesystem::path& cwd);

/// A gh probe started on a thread of its own, so that the fire reads on while
/// gh starts. outcome() is probe_gh_bin's answer (its child then handled as
/// there); a probe whose answer is never asked for is killed with its group.
class EarlyProbe {
 public:
  EarlyProbe(const std::string& gh, const std::filesystem::path& cwd);
  ~EarlyProbe();
  EarlyProbe(const EarlyProbe&) = delete;
  EarlyProbe& operator=(const EarlyProbe&) = delete;
  /// Asked once.
  GhProbeOutcome outcome();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Holds the gh probes this thread starts until the scope ends, then waits for
/// each within its own time-out and kills what is left of its process group.
class PendingProbes {
 public:
  PendingProbes();
  ~PendingProbes();
  PendingProbes(const PendingProbes&) = delete;
  PendingProbes& operator=(const PendingProbes&) = delete;
};

/// Text of child bytes, invalid UTF-8 replaced.
std::string lossy_text(std::string_view bytes);

}  // namespace jiv::loopcheck::bounded_run

namespace jiv::loopcheck {

/// The stored events of `types` (none: every type) in a journal, as (type, line)
/// pairs in store order, the journal imported into its store first unless
/// `import` is false (a reader that imported it already); the error
/// is the store's message. Readers inside a fire go through the engine's
/// `review_findings::event_lines_of`, which reads each journal once per fire.
Result<std::vector<std::pair<std::string, std::string>>, std::string> stored_event_lines(
    const std::filesystem::path& journal, const std::vector<std::string>& types,
    const std::optional<std::string>& session_id, bool import = true);

/// JIV_LOOPCHECK_JIV_BIN, else "jiv" on the search path.
std::string loopcheck_jiv_bin();

/// `events.jsonl` in the state root (JIV_STATE_DIR, else the configured one), else
/// `.jiv/events.jsonl` in the user's home; none when neither names a place.
std::optional<std::filesystem::path> default_global_events_path();

}  // namespace jiv::loopcheck
