#pragma once
// The spawn contract: what a new agent works on, how it runs, where the spawn came
// from (origin) and who owns the agent (owner), with the JSON form of origin and
// owner that travels in carrier variables, spawn parameters and registry rows.
// The reader checks structure only; `validate` judges the contents.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::spawn_contract {

using Json = nlohmann::ordered_json;

/// One harness session.
struct SessionRef {
  std::string harness;     ///< the session's harness name
  std::string session_id;  ///< the harness's id of the session
  std::string cwd;         ///< the session's working directory
  bool operator==(const SessionRef&) const = default;
};

/// The invocation inside the parent session that asked for the spawn.
struct InvocationRef {
  std::string kind;  ///< free text, not an enumeration
  std::string reference;
  bool operator==(const InvocationRef&) const = default;
};

/// A spawn source that is not an agent session, tagged "daemon", "launch_agent", "shell", "test_script".
struct NonSessionSource {
  struct Daemon {
    std::string exe, arm, cause;
    bool operator==(const Daemon&) const = default;
  };
  struct LaunchAgent {
    std::string label, cause;
    bool operator==(const LaunchAgent&) const = default;
  };
  struct Shell {
    std::string exe, tty;
    uint32_t pid = 0;
    std::optional<uint64_t> start_token;  ///< written as null when absent
    bool operator==(const Shell&) const = default;
  };
  struct TestScript {
    std::string path, run_id;
    bool operator==(const TestScript&) const = default;
  };
  std::variant<Daemon, LaunchAgent, Shell, TestScript> v;
  bool operator==(const NonSessionSource&) const = default;
};

/// Where a spawn came from, tagged "session" or "non_session".
struct SpawnOrigin {
  struct Session {
    SessionRef parent;
    std::optional<InvocationRef> invocation;  ///< written as null when absent
    bool operator==(const Session&) const = default;
  };
  struct NonSession {
    NonSessionSource source;
    bool operator==(const NonSession&) const = default;
  };
  std::variant<Session, NonSession> v;
  bool operator==(const SpawnOrigin&) const = default;
};

/// Who owns the new agent, tagged "session", "mission", "role" (the team), "operator", "test_run".
struct SpawnOwner {
  struct Session {
    SessionRef ref;  ///< its three keys stand directly in the owner object
    bool operator==(const Session&) const = default;
  };
  struct Mission {
    std::string project, mission;
    bool operator==(const Mission&) const = default;
  };
  struct Team {
    std::string project, scope;
    bool operator==(const Team&) const = default;
  };
  struct Operator {
    std::string tty;
    bool operator==(const Operator&) const = default;
  };
  struct TestRun {
    std::string script, run_id;
    bool operator==(const TestRun&) const = default;
  };
  std::variant<Session, Mission, Team, Operator, TestRun> v;
  bool operator==(const SpawnOwner&) const = default;
};

/// Origin and owner together.
struct SpawnProvenance {
  SpawnOrigin origin;
  SpawnOwner owner;
  bool operator==(const SpawnProvenance&) const = default;
};

/// What the agent works on. The second text and the optional text have no meaning yet.
struct SpawnWork {
  std::string name;
  std::string second;
  std::string cwd;
  std::optional<std::string> extra;
  /// Copies of the three texts; the optional text absent.
  static SpawnWork make(std::string_view name, std::string_view second, std::string_view cwd);
  bool operator==(const SpawnWork&) const = default;
};

/// How the agent runs. The list and the five optional texts have no meaning yet.
struct SpawnHow {
  std::string harness;
  std::string substrate;
  std::vector<std::string> list;
  std::optional<std::string> opt1, opt2, opt3, opt4, opt5;
  /// Copies of both texts; the list empty and the optional texts absent.
  static SpawnHow make(std::string_view harness, std::string_view substrate);
  bool operator==(const SpawnHow&) const = default;
};

/// A whole spawn request, in memory only.
struct SpawnRequest {
  SpawnWork work;
  SpawnHow how;
  SpawnOrigin origin;
  SpawnOwner owner;
  bool operator==(const SpawnRequest&) const = default;
};

/// A record that does not read; the text is worded like the JSON layer's errors.
struct ReadError {
  std::string text;

  std::string message() const { return text; }
};

/// The compact JSON texts of the records (no white space between tokens).
std::string to_text(const SessionRef& r);
std::string to_text(const InvocationRef& r);
std::string to_text(const NonSessionSource& r);
std::string to_text(const SpawnOrigin& r);
std::string to_text(const SpawnOwner& r);
std::string to_text(const SpawnProvenance& r);
/// The records as ordered JSON values, with the same keys as the texts.
Json to_json(const SessionRef& r);
Json to_json(const InvocationRef& r);
Json to_json(const NonSessionSource& r);
Json to_json(const SpawnOrigin& r);
Json to_json(const SpawnOwner& r);
Json to_json(const SpawnProvenance& r);

/// Reads an origin from JSON text (object or array form); errors carry " at line L column C".
Result<SpawnOrigin, ReadError> read_origin_text(std::string_view text);
/// Reads an owner from JSON text.
Result<SpawnOwner, ReadError> read_owner_text(std::string_view text);
/// Reads a provenance from JSON text.
Result<SpawnProvenance, ReadError> read_provenance_text(std::string_view text);
/// Reads a provenance from an in-memory value, as a registry row carries it.
Result<SpawnProvenance, ReadError> read_provenance(const Json& value);

// ---------------------------------------------------------------------------
// Validation

/// Why the contract refuses a request.
struct SpawnError {
  enum class Kind { Malformed, Contradiction, NoOwner };
  Kind kind = Kind::Malformed;
  std::string detail;  ///< names the failing field path and the rule

  /// "spawn request malformed: …", "spawn request contradicts itself: …" or "spawn request has no owner: …".
  std::string message() const;
  bool operator==(const SpawnError&) const = default;
};

/// A copy of the request when every rule holds, else the first broken rule.
Result<SpawnRequest, SpawnError> validate(const SpawnRequest& request);
/// The session reference rules, naming fields "{prefix}.harness", ".session_id", ".cwd".
Result<void, SpawnError> validate_session_ref(std::string_view prefix, const SessionRef& ref);
/// Malformed "{path} must be nonblank" when `value` is empty after trimming Unicode white space.
Result<void, SpawnError> require_nonblank(std::string_view path, std::string_view value);
/// The dispatch source codes a daemon or launch-agent cause may name (built once).
const std::set<std::string, std::less<>>& allowed_causes();

// ---------------------------------------------------------------------------
// Carried provenance

/// What the process ancestry has proven about the process that reads a carrier.
struct CarrierProof {
  bool daemon_launched = false;      ///< the ancestry shows the daemon started this process
  std::optional<SessionRef> parent;  ///< the parent session the ancestry proves, if any
};

/// A carrier's origin and owner, read, held against the door and the proof, and
/// written back as records (never the carrier's raw JSON).
struct CarriedPair {
  Json origin;
  Json owner;
};

/// A carrier refused; the text names the variable at fault.
struct CarrierRefusal {
  std::string text;

  std::string message() const { return text; }
};

/// Reads and checks the texts of JIV_SPAWN_ORIGIN and JIV_SPAWN_OWNER.
Result<CarriedPair, CarrierRefusal> carried_provenance(std::string_view origin_text, std::string_view owner_text,
                                                       const CarrierProof& proof);

}  // namespace jiv::spawn_contract
