#pragma once
// The fleet breaker: `fleet-stop.json` in the agents home says whether a fleet
// incident stop holds, and which kinds of work it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::fleet_incident {

/// The breaker file's record.
struct IncidentRecord {
  std::string state = "clear";              ///< "stopped" or "clear"
  std::uint64_t generation = 0;             ///< bumped by each transition
  std::string changed_at;                   ///< when the last transition was written
  std::string changed_by;                   ///< who wrote it
  std::string reason;                       ///< the operator's reason text
  std::vector<std::string> scopes;          ///< held scopes; empty holds the defaults
  std::optional<std::uint64_t> expires_at;  ///< epoch seconds after which a stop lapses
  std::optional<std::string> expires_text;  ///< the expiry as the record states it
  std::optional<std::string> target;        ///< a targeted record's target
  std::optional<std::string> origin;        ///< who armed a stop that was not the operator's own

  /// True when the record holds `scope` ("spawns", "tests", "loops" when none are named).
  bool holds_scope(const std::string& scope) const;
  /// The scopes the record holds: its own list, else "spawns", "tests" and "loops".
  std::vector<std::string> held_scopes() const;
};

struct Clear {
  IncidentRecord record;
};
struct Stopped {
  IncidentRecord record;
};
struct Unreadable {
  std::string error;
};
/// What the breaker says now.
using Verdict = std::variant<Clear, Stopped, Unreadable>;

/// Reads `fleet-stop.json` in the agents home; no file is clear.
Verdict verdict();

/// The verdict of a record's text at `now_secs`.
Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs);

/// The verdict of the record at `path`; no file is clear.
Verdict read_at(const std::filesystem::path& path);

/// Whom a scoped verdict is asked for: a session's ids, node, territory and directory.
struct Subject {
  std::vector<std::string> session_ids;
  std::optional<std::string> node;
  std::optional<std::string> territory;
  std::string cwd;
};

/// The verdict for one subject and held scope: the machine-wide breaker when it
/// holds the scope, else a per-target record of `fleet-stop.d` whose target is
/// "session:{id}" for one of the subject's ids or "territory:{scope}" naming its
/// territory, node or directory. An unreadable record is unreadable.
Verdict verdict_for_subject_at(const paths::AgentsHome& home, const std::string& scope, const Subject& subject);

/// The breaker and the per-target records of an agents home, read at once, for a
/// caller that asks about many subjects in one pass.
struct Records {
  Verdict machine;
  std::vector<std::pair<std::string, Verdict>> targeted;  ///< by file name, in name order
  std::optional<std::string> listing_error;               ///< `fleet-stop.d` could not be listed
};

/// Reads `fleet-stop.json` and every record of `fleet-stop.d`.
Records read_records(const paths::AgentsHome& home);

/// `verdict_for_subject_at` over records already read.
Verdict verdict_for_subject_in(const Records& records, const std::string& scope, const Subject& subject);

/// `fleet-stop.json` in the agents home: the machine-wide breaker.
std::filesystem::path fleet_stop_path(const paths::AgentsHome& home);

/// The author of a transition: `given` trimmed when not blank, else the first
/// of JIV_SESSION_ID, JIV_MAIL and USER that is not blank, else "unknown".
std::string attributed_caller(const std::optional<std::string>& given);

/// The record as the file holds it: indented by two, keys in their fixed
/// order, empty holds and absent optional keys left out, no trailing newline.
std::string record_text(const IncidentRecord& r);

/// The optional parts of a transition, copied into the new record as given.
struct RecordMetadata {
  std::optional<std::string> target;
  std::optional<std::string> expires_at;
  std::optional<std::string> origin;
};

/// One transition of the breaker at `path`, under its lock
/// (`fleet-stop.json.lock`): the new record has the previous generation plus
/// one and replaces the file atomically. Refused, with the file left as it
/// was, when the reason is blank, when the existing record cannot be read
/// (never overwritten: the operator removes it by hand) or when an origin's
/// guard says another stop owns the breaker.
Result<IncidentRecord, std::string> write_transition_with_metadata(const std::filesystem::path& path,
                                                                   const std::string& state,
                                                                   const std::optional<std::string>& reason,
                                                                   const std::optional<std::string>& author,
                                                                   const std::vector<std::string>& holds,
                                                                   const RecordMetadata& metadata);

}  // namespace jiv::fleet_incident
