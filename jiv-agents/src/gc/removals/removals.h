#pragma once
// The sessions that left an agents home: one removal record per gone session,
// folded from the reap receipts kept in the home and from the removals the
// home's journal recorded; and the placed path of a home's legacy graph file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::removals {

/// One gone session.
struct Removal {
  std::string name;
  std::optional<std::string> harness, session_id, short_id, cwd;
  std::string reaped_at;  ///< when the session went (normally RFC 3339)
  std::optional<std::string> cause, cause_at, basis, node, resume;
  std::optional<std::filesystem::path> receipt;  ///< the reap receipt file, when one was written
};

/// The removal records of the home: every readable reap receipt in file-name
/// order, then each journaled `agent_removed` whose session no receipt names
/// (a journaled removal of a session that has a receipt lends it its cause).
/// Unreadable receipts and journal rows are skipped; an unreadable journal
/// gives the receipts alone.
std::vector<Removal> read(const std::filesystem::path& agents_home);

}  // namespace jiv::removals

namespace jiv::gc_sweep {

/// Where the legacy "graph.json" is placed under the home's state root: the
/// parent directory of the agents home, or the home itself when it has none.
std::filesystem::path graph_path(const std::filesystem::path& agents_home);

}  // namespace jiv::gc_sweep
