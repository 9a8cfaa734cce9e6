#pragma once
// Which harness session the calling process runs inside, from evidence its own
// environment cannot fake alone: a live session stamp, else the nearest harness
// process among its ancestors.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/census/census.h"

namespace jiv::spawn_context {

/// One harness session marker variable and the harness that sets it.
struct MarkerRow {
  const char* variable;
  const char* harness;
};

/// The variables by which the harnesses advertise their session id; the first five
/// name their marker harness, the sixth has none of its own. Read in this order.
inline constexpr MarkerRow kSessionMarkers[] = {
    {"CODEX_THREAD_ID", "codex"},    {"CLAUDE_CODE_SESSION_ID", "claude"}, {"CODEX_SESSION_ID", "codex"},
    {"GEMINI_SESSION_ID", "gemini"}, {"OPENCODE_SESSION_ID", "opencode"},  {"CLAUDE_SESSION_ID", "claude"},
};
/// How many rows of `kSessionMarkers` count for the marker harness of a variable.
inline constexpr std::size_t kHarnessMarkerRows = 5;

/// The marker harness of a variable: its harness among the first five marker rows, else "".
std::string_view marker_harness(std::string_view variable);

/// Reads one variable: its value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
/// The process environment through the one environment reader.
EnvLookup process_env_lookup();

/// A marker that is set, UTF-8 and not blank; the value is trimmed.
struct PresentMarker {
  std::string variable;
  std::string harness;
  std::string value;
  bool operator==(const PresentMarker&) const = default;
};

/// The present markers in table order, duplicates of one harness kept.
std::vector<PresentMarker> present_markers(const EnvLookup& env);

/// The lookup form of a session id: unchanged when it begins with "ses_", else lowercased.
std::string session_identity_key(std::string_view session_id);

/// Every visible process keyed by pid, from one census.
using AncestryTable = std::map<std::uint32_t, census::ProcessRow>;
AncestryTable ancestry_table();
/// The rows of `start` and its ancestors only: every walk of this module gives the
/// same answer over it as over the whole table, at a fraction of the reads.
AncestryTable ancestry_of(std::uint32_t start);

/// The caller's working directory: PWD as written when it is not blank, else the
/// current directory as text, else "".
std::string ambient_cwd();

/// The value a variable had in the environment a process was started with.
std::optional<std::string> ancestor_env_marker(std::uint32_t pid, std::string_view variable);

/// One ancestor seen by the attester walk.
struct AncestorFacts {
  std::string command_name;                 ///< first command word after its last "/", lowercased
  std::optional<std::string> marker_value;  ///< the marker in the ancestor's own environment
  bool operator==(const AncestorFacts&) const = default;
};

/// The caller's ancestors, parent first, up to the harness process of `variable` (at most 25).
std::vector<AncestorFacts> attester_chain(const AncestryTable& table, std::string_view variable);
/// The same walk from the process `start` upward.
std::vector<AncestorFacts> attester_chain_from(const AncestryTable& table, std::uint32_t start,
                                               std::string_view variable);

/// The evidence of a harness process that carries another value than the caller claims.
struct AttesterWitness {
  std::string variable;
  std::string attested_value;
  std::string claimed_value;
  bool operator==(const AttesterWitness&) const = default;
};

/// Whether the harness process among the ancestors carries the claimed value.
struct AttesterVerdict {
  enum class Kind { Attested, Contradicted, Unattested } kind = Kind::Unattested;
  std::optional<AttesterWitness> witness;  ///< set when contradicted
};
AttesterVerdict witness_from_chain(std::string_view variable, std::string_view claimed,
                                   const std::vector<AncestorFacts>& chain);

/// The harness session found for a process: the harness process's pid and the harness name, either possibly absent.
struct AmbientSession {
  bool found = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> harness;
};

/// True when JIV_SESSION_PID names a process that exists (signal 0 succeeds or fails with EPERM).
bool stamp_pid_is_live();

/// The harness that JIV_SESSION_HARNESS stamps, while the pid stamp is live and the name is a stamp harness word.
std::optional<std::string> stamp_pair_harness();

/// The harness a command line runs: "claude" when its first word contains it, else
/// the first or second word (last path part, or its last dotted part) when it is a harness word.
std::optional<std::string> harness_name_of_command(std::string_view command);

/// The harness hosting the caller: the stamp pair, else the nearest harness among its ancestors.
std::optional<std::string> resolve_session_harness_ambient();

/// A harness session process found in the table.
struct TableSession {
  std::uint32_t pid = 0;
  std::string harness;
};
/// The nearest harness row from `start` itself, unless it is a harness helper process.
std::optional<TableSession> session_identity_from_table(const AncestryTable& table, std::uint32_t start);

/// The harness session of the process `pid`: a live stamp pair wins; otherwise the
/// nearest ancestor from `pid` itself (at most 25 rows) whose command names a harness.
AmbientSession session_identity_ambient(std::uint32_t pid);

}  // namespace jiv::spawn_context
