#pragma once
// The agent rows reader's memory between cycles, and its tick: adopt the
// documents that changed, derive the rows again (they depend on the time),
// fold in the rosters, and say whether there is a new row set to publish.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mux/rows/daemon_link.h"
#include "mux/rows/merge.h"
#include "mux/rows/registry_rows.h"

namespace jiv::agents_view {

/// One isolated account's roster read.
struct IsolatedRead {
  std::string key;
  FileRead read;
};

/// What the reader kept of one isolated account's roster.
struct IsolatedRoster {
  std::optional<std::vector<RosterWorker>> workers;
  std::optional<FileStamp> stamp;
};

struct ReaderState {
  std::optional<std::string> registry_doc;
  std::optional<std::string> roster_doc;
  std::optional<std::vector<RegistryAgent>> registry_rows;
  std::optional<std::vector<RosterWorker>> roster_workers;
  std::optional<std::vector<RegistryAgent>> published;
  std::optional<FileStamp> registry_stamp;
  std::optional<FileStamp> roster_stamp;
  std::map<std::string, IsolatedRoster> isolated;
  bool registry_fresh = false;
  bool roster_fresh = false;
  bool published_complete = false;

  /// The merged rows when they or their completeness differ from the last
  /// published set; none otherwise. Takes the documents' bytes.
  std::optional<std::vector<RegistryAgent>> tick(FileRead registry, FileRead roster,
                                                 std::vector<IsolatedRead> isolated_reads, uint64_t now);
};

}  // namespace jiv::agents_view
