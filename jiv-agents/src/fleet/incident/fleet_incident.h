#pragma once
// The fleet breaker: `fleet-stop.json` in the agents home says whether a fleet
// incident stop holds, and which kinds of work it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::fleet_incident {

/// The breaker file's record.
/// The four scopes a stop can hold, in their canonical order.
inline constexpr const char* kScopes[] = {"spawns", "tests", "merges", "loops"};

struct IncidentRecord {
  std::uint32_t version = 1;                ///< the only format version read and written
  std::string state = "clear";              ///< "stopped" or "clear"
  std::uint64_t generation = 0;             ///< bumped by each transition
  std::string changed_at;                   ///< when the last transition was written
  std::string changed_by;                   ///< who wrote it
  std::string reason;                       ///< the operator's reason text
  std::vector<std::string> scopes;          ///< held scopes (the file's `holds`); empty holds the defaults
  std::optional<std::string> source;        ///< "file" when written, "default" for a missing file
  std::optional<std::uint64_t> expires_at;  ///< epoch seconds from which a stop no longer stops
  std::optional<std::string> expires_text;  ///< the expiry as the record states it
  std::optional<std::string> target;        ///< a targeted record's target
  std::optional<std::string> origin;        ///< who armed a stop that was not the operator's own
  std::optional<std::string> mail;          ///< the state of a loop pause's mail ("armed", "lifted")
  std::optional<std::string> mail_session_id;  ///< the session whose pause mail `mail` tracks

  /// True when `held_scopes` names `scope`; the state is not looked at.
  bool holds_scope(const std::string& scope) const;
  /// The scopes the record holds: its own list, else "spawns", "tests" and "loops".
  std::vector<std::string> held_scopes() const;
  /// For a stopped record the four scopes less the held ones, in canonical
  /// order; for any other state all four.
  std::vector<std::string> admits_scopes() const;
};

/// The record that stands for a missing file: clear, generation 0, source "default".
IncidentRecord default_record();

/// The held and admitted scopes of a record: none held unless it is stopped.
struct Reach {
  std::vector<std::string> held;
  std::vector<std::string> admitted;
};
Reach reach(const IncidentRecord& r);

struct Clear {
  IncidentRecord record;
};
struct Stopped {
  IncidentRecord record;
};
/// The breaker could not be read; every consumer treats it as held.
struct Unavailable {
  std::string error;
};
/// What the breaker says now.
using Verdict = std::variant<Clear, Stopped, Unavailable>;

/// Reads `fleet-stop.json` in the agents home; no file, or no agents home, is clear.
Verdict verdict();

/// `verdict`, with a stop that does not hold `scope` read as clear.
Verdict verdict_for(const std::string& scope);

/// A time-to-live such as "30m" (units d, h, m, s in either case) in milliseconds.
Result<std::uint64_t, std::string> parse_ttl(const std::string& text);

/// Now plus `ms`, as RFC 3339 in UTC with whole seconds and a `Z`.
Result<std::string, std::string> expires_after(std::uint64_t ms);

/// The record in `text`: an object by its thirteen keys (each at most once, with
/// its type; any other key skipped, and so not kept by the next write) or an
/// array of them in order, the first six required; else the reader's message
/// with its line and column, and no record.
Result<IncidentRecord, std::string> parse_record_text(std::string_view text);

/// The verdict of a record's text at `now_secs` (the reader's steps after the read).
Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs);

/// The verdict of the record at `path`; no file is clear.
Verdict read_at(const std::filesystem::path& path);

/// Whom a scoped verdict is asked for: every id the session goes by, its node,
/// its territory, and the project directory whose configured projects resolve
/// territories.
struct Subject {
  std::vector<std::string> session_ids;
  std::optional<std::string> node;
  std::optional<std::string> territory;
  std::string cwd;  ///< the project directory
};

/// `fleet-stop.d` in the agents home: one record per targeted stop.
std::filesystem::path targets_dir(const paths::AgentsHome& home);

/// True for a target value that may name a file: not empty, only ASCII
/// letters, digits, ",", "-", "." and "_".
bool safe_target_value(std::string_view value);

/// The file of "session:{id}" or "territory:{scope}" in `targets_dir`
/// ("territory-" files join the scope's ids with "+"), or why the target is refused.
Result<std::filesystem::path, std::string> target_path(const paths::AgentsHome& home, const std::string& target);

/// The target a file name encodes; nothing for any other name or an unsafe value.
std::optional<std::string> target_from_path(const std::filesystem::path& path);

/// Every targeted record ("*.json" regular files, by file name) with its
/// verdict; a listing error is one pair of the directory itself, unavailable.
std::vector<std::pair<std::filesystem::path, Verdict>> targeted_records(const paths::AgentsHome& home);

/// Whether `target` covers the subject: a session by one of its ids, a
/// territory by the subject's own canonical territory or by the node the
/// compiled scope covers.
Result<bool, std::string> target_matches(const std::string& target, const Subject& subject);

/// The scopes a targeted stop writes: `holds` as given when a target may hold
/// them, else the defaults (a session its loop, a territory spawns and loops).
Result<std::vector<std::string>, std::string> target_holds(const std::string& target,
                                                           const std::optional<std::vector<std::string>>& holds);

/// The verdict for one subject and scope: the global breaker when it holds the
/// scope or cannot be read, else the first targeted record that decides for
/// the subject. A record that cannot be read, or whose target is not its file
/// name's, is unavailable for exactly the subjects its file name covers.
Verdict verdict_for_subject_at(const paths::AgentsHome& home, const std::string& scope, const Subject& subject);

/// The breaker and the targeted records of an agents home, read at once, for a
/// caller that asks about many subjects in one pass.
struct Records {
  Verdict global;
  std::vector<std::pair<std::filesystem::path, Verdict>> targeted;  ///< as `targeted_records` lists them
};

/// Reads `fleet-stop.json` and every targeted record.
Records read_records(const paths::AgentsHome& home);

/// `verdict_for_subject_at` over records already read.
Verdict verdict_for_subject_in(const Records& records, const std::string& scope, const Subject& subject);

/// `verdict_for_subject_at` in the environment's agents home; without one, clear.
Verdict verdict_for_subject(const std::string& scope, const Subject& subject);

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
  std::optional<std::string> mail;
  std::optional<std::string> mail_session_id;
};

/// Writes `r` over `path` through ".fleet-stop.tmp-{pid}" beside it (created
/// new, 0600) and a rename; nothing is synced.
Result<void, std::string> write_record(const std::filesystem::path& path, const IncidentRecord& r);

/// One transition of the breaker at `path`, under its lock (the path with
/// `json.lock` for its extension): the new record has the previous generation
/// plus one and replaces the file atomically. A targeted record's directory is
/// made and kept 0700 first. Refused, with the file left as it was, when the
/// reason is blank, when the existing record cannot be read (never
/// overwritten: the operator removes it by hand) or when an origin's guard
/// says another stop owns the breaker.
Result<IncidentRecord, std::string> write_transition_with_metadata(const std::filesystem::path& path,
                                                                   const std::string& state,
                                                                   const std::optional<std::string>& reason,
                                                                   const std::optional<std::string>& author,
                                                                   const std::vector<std::string>& holds,
                                                                   const RecordMetadata& metadata);

/// Records that the pause mail of the cleared "pause-all" record of
/// `generation` has gone out to `mail_session_id`: `mail` becomes "lifted",
/// everything else stays as read. Refused when the record changed meanwhile.
Result<void, std::string> mark_pause_mail_released(const std::filesystem::path& path, std::uint64_t generation,
                                                   const std::string& mail_session_id);

}  // namespace jiv::fleet_incident
