#pragma once
// Acceptance evidence: the probe lists a plan declares (`done_probes`, run when
// an autonomous session ends, and `close_probes`, run when its work is closed),
// the `acceptance_evidence` field binding criteria to single probes, the runner
// of one probe, the `probe-run` verb and the stop hook's done-probe evaluation.
// A probe passes only when it exits 0 and prints something: a silent success is
// a skip, because a probe must emit its own positive marker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::acceptance_evidence {

/// How a plan field reads: not there, there with a value, or there in a form the
/// reader refuses. Callers treat the three differently, so none is ever turned
/// into another.
enum class Decl { absent, declared, unparseable };

/// One criterion bound to one probe of a list.
struct AcceptanceBinding {
  std::string ac;         ///< the criterion id, verbatim
  std::string probe_key;  ///< "done_probes" or "close_probes"
  std::uint64_t index = 0;
  bool operator==(const AcceptanceBinding&) const = default;
};

/// The `acceptance_evidence` field.
struct EvidenceDecl {
  std::vector<AcceptanceBinding> bindings;  ///< declaration order; an id at most once
  bool required = false;
};

/// The `acceptance_evidence` field as read.
struct EvidenceField {
  Decl state = Decl::absent;
  EvidenceDecl decl;  ///< meaningful when declared
};

/// A probe list as read: declared lists are never empty.
struct ProbeList {
  Decl state = Decl::absent;
  std::vector<std::string> probes;
};

/// Probes one source may declare; longer lists are refused by the callers.
inline constexpr std::size_t kProbeCap = 3;
/// The front matter a plan may have for these readers; a longer one is refused.
inline constexpr std::size_t kFrontMatterCap = 64 * 1024;

/// The plan's `acceptance_evidence` field.
EvidenceField parse_acceptance_evidence(std::string_view plan);
/// The plan's probe list under `key` ("done_probes" or "close_probes").
ProbeList parse_probes_for(std::string_view plan, std::string_view key);
/// The items of an inline list, given the text between its brackets.
std::vector<std::string> split_inline_list(std::string_view inner);
/// One scalar with its double or single quoting removed.
std::string unquote_scalar(std::string_view s);
/// The first binding that points past `probe_count` probes or repeats an id, as its message.
std::optional<std::string> validate_bindings(const std::vector<AcceptanceBinding>& bindings, std::uint64_t probe_count);
/// {"_undeterminable": reason}.
json_text::Json undeterminable_marker(std::string_view reason);

/// How one probe ended.
struct ProbeOutcome {
  enum class Kind { pass, skip, fail, blocked };
  Kind kind = Kind::blocked;
  std::string out;     ///< standard output (its tail); pass and fail
  std::string err;     ///< standard error (its tail); fail
  bool exited = false; ///< fail: ended by an exit rather than a signal
  int code = 0;        ///< fail: the exit status when `exited`
  std::string detail;  ///< blocked: a sentence for people
  std::string reason;  ///< blocked: "spawn", "wait" or "timeout"

  /// "pass", "skip", "fail:{code}", "fail:signal", "timeout" or "blocked:{reason}".
  std::string render() const;
};

/// Runs `cmd` under `bash -c` (with pipefail; `sh -c` without it when there is no
/// bash) in `cwd`, with the caller's environment, killing its process group at
/// `timeout`. Every failure is an outcome.
ProbeOutcome run_probe(const std::string& cmd, const std::filesystem::path& cwd, std::chrono::nanoseconds timeout);

/// The time-out of every probe of `probe-run` and of the stop hook.
inline constexpr std::chrono::seconds kProbeTimeout{60};

/// One answer of the probe runner: its exit code and its JSON text.
struct ProbeRun {
  int code = 2;
  std::string output;
};

/// The coverage rows of the bindings under `key`, from the probes' (command,
/// status word) pairs in list order.
std::vector<json_text::Json> acceptance_coverage(const std::vector<AcceptanceBinding>& bindings, std::string_view key,
                                                 const std::vector<std::pair<std::string, std::string>>& ran);

/// The compact answer object of a run.
ProbeRun probe_run_payload(int code, std::string_view key, bool declared, const std::vector<json_text::Json>& results,
                           std::string_view reason, const std::vector<json_text::Json>& coverage);

/// Runs the probes the words name ("--plan P", "--key K", "--cwd D"); prints nothing.
ProbeRun decide_probe_run(const std::vector<std::string>& args);

/// The `probe-run` verb: the answer on standard output, its exit code returned.
int run_probe_run(const std::vector<std::string>& args);

/// What the stop hook's done probes say about a session.
struct DoneProbeEvaluation {
  enum class Kind { not_declared, passed, refused };
  Kind kind = Kind::not_declared;
  std::string message;     ///< refused: the sentence for the session
  json_text::Json value;   ///< passed: the probe map; refused: the map or an undeterminable marker
};

/// The project's configured done probes: the commands, or why the setting is no list of strings.
using ConfiguredProbes = std::variant<std::vector<std::string>, std::string>;

/// Runs the configured and the plan's done probes and checks the plan's
/// acceptance bindings; reads `journal` for an earlier fire of `session_id` when
/// the plan cannot be read. Writes nothing.
DoneProbeEvaluation evaluate_done_probes(const std::optional<std::string>& plan,
                                         const std::optional<ConfiguredProbes>& configured,
                                         const std::filesystem::path& cwd, const std::filesystem::path& journal,
                                         const std::string& session_id, std::chrono::nanoseconds timeout);

}  // namespace jiv::acceptance_evidence
