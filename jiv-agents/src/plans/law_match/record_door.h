#pragma once
// Recording a new ruling through the door: the command line parsed, the
// ruling's graduation, scope, evidence and supersession checked before any
// write, then one envelope written to the project journal, the recall index
// and the graph store, with the near laws and the open questions it may answer
// told after its id. Also the history of a subject's or a decision's rulings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "plans/law_match/law_lane.h"
#include "plans/law_match/law_match.h"
#include "plans/law_match/retract.h"

namespace jiv::law_match {

/// `jiv inbox law set` as parsed; every optional field absent, `global` false, to start.
struct RecordDoor {
  std::string subject;
  std::vector<std::string> options;
  std::vector<std::string> reads;
  std::vector<std::string> paths;
  std::optional<std::string> decision;
  std::optional<std::string> decision_file;
  std::optional<std::string> rationale;
  std::optional<std::string> supersedes;
  std::optional<std::string> graduation;
  std::optional<std::string> graduation_ref;
  bool global = false;
  bool operator==(const RecordDoor&) const = default;
};

inline constexpr std::string_view kSetUsage =
    "usage: jiv inbox law set <subject> [decision] [--decision-file f|-] [--rationale s] [--option s]... "
    "[--supersedes d-x] [--graduation k] [--graduation-ref r] [--read cmd]... [--global] [--paths glob,glob]";
inline constexpr std::string_view kHistoryUsage = "usage: jiv inbox law history <subject-or-decision-id>";

/// The arguments after `set`; an error ends with a line break and the usage text.
Result<RecordDoor, std::string> parse_set_door(const std::vector<std::string>& argv);

/// The graduation object of the two flags, or the refusal reason.
Result<nlohmann::ordered_json, std::string> validate_graduation(const std::optional<std::string>& kind,
                                                                const std::optional<std::string>& ref);

/// Who decides, as the row records it.
struct Provenance {
  std::string authority_source;
  std::string decided_by;
  std::optional<std::string> attested_by;
  std::optional<std::string> relayed_by;
};

/// The caller as the retraction resolves it, named for the row.
Provenance provenance_of(const CallerAuthority& caller);

/// Checks and writes one ruling: 0 recorded, 1 when the recall index missed
/// what the project journal took, 3 refused with nothing written.
int record_door_write(const RecordDoor& door, const std::string& decision, const Provenance& caller);

/// The `record` request: `argv` after `set` and the `stdin` text. 2 for a bad
/// command line, 3 refused, else the door write's code.
int run_record(const std::vector<std::string>& argv, const std::string& stdin_text);

/// As `run_record`, with the caller given (tests name it; the request resolves it).
int run_record_as(const std::vector<std::string>& argv, const std::string& stdin_text,
                  const Result<Provenance, std::string>& caller);

/// The `history` request: the chain of rulings under a subject or a decision
/// id, newest first, as one JSON line; 1 unreadable index, 2 bad arguments,
/// 3 nothing under the token.
int run_history(const std::vector<std::string>& argv);

}  // namespace jiv::law_match
