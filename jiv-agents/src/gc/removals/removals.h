#pragma once
// The sessions that left an agents home: one removal record per gone session,
// folded from the reap receipts kept in the home, the removals the home's
// journal recorded and the team events of the journal one directory above; and
// the placed path of a home's legacy graph file. Only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "registry/receipt/receipt.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::event_store {
struct EventQuery;
}

namespace jiv::removals {

/// One parsed journal line: the envelope's `ts` as written, its `type`, its
/// `data` (null when the line has none).
struct JEvent {
  std::string ts;
  std::string type;
  json_text::Json data;
};

/// One gone session. `receipt` marks a removal a reap receipt backs.
struct Removal {
  std::string reaped_at;  ///< when the session went (normally RFC 3339)
  std::string name;
  std::string removed_by;
  std::optional<std::string> short_id, harness, session_id, node, lost_by_verb, basis, cause, cause_at, team, resume,
      cwd, removal_trigger, model;
  std::optional<std::filesystem::path> receipt;  ///< the reap receipt file, when one was written
};

/// Every removal of the home and the warnings of the read: the receipts in
/// listing order, then each journaled removal no receipt accounts for. The
/// lower bound (milliseconds since the epoch) applies to the home's journal only.
std::pair<std::vector<Removal>, std::vector<std::string>> read(const paths::AgentsHome& home,
                                                                std::optional<std::int64_t> since_ms);

/// The journal's text for `query`; empty after a warning when it cannot be read.
std::string read_journal(const std::filesystem::path& journal, const event_store::EventQuery& query,
                         std::vector<std::string>& warnings);

/// The lines with a string `ts` and `type`, in journal order; others dropped.
std::vector<JEvent> parse_events(std::string_view text);

/// The removal records of the receipts and the two journal texts (the home's,
/// and the one above it with the team events).
std::vector<Removal> fold(const std::vector<std::pair<std::filesystem::path, receipt::ReapReceipt>>& receipts,
                          std::string_view main_text, std::string_view parent_text);

/// The team title `name` held at `ts`: its latest teaming not after then, unless
/// a vacancy of it after that teaming and not after then cleared it.
std::optional<std::string> team_at(const std::vector<JEvent>& teamed, const std::vector<JEvent>& vacated,
                                   const std::string& name, const std::string& ts);

}  // namespace jiv::removals

namespace jiv::gc_sweep {

/// Where the legacy "graph.json" is placed under the home's state root: the
/// parent directory of the agents home, or the home itself when it has none.
std::filesystem::path graph_path(const std::filesystem::path& agents_home);

}  // namespace jiv::gc_sweep
