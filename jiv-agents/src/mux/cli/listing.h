#pragma once
// The sessions of the mux directory and what a quick query of each found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::mux_cli {

/// What one probe of a session socket found.
struct Probe {
  enum class Kind { Live, Unqueryable, Wedged, Stale, Unprobeable } kind = Kind::Stale;
  uint32_t clients = 0, squads = 0, panes = 0;  ///< Live
  std::string error;                            ///< Unprobeable
};

/// One session as listed.
struct SessionRow {
  std::string name;
  Probe probe;
  std::optional<uint32_t> wire_version;  ///< from the `.ver` side file
  std::optional<uint64_t> pid;           ///< from the `.pid` side file, before any colon
  std::filesystem::path socket;
};

/// The session names in the mux directory, sorted; graph-store sockets are not sessions.
Result<std::vector<std::string>, std::string> session_names();

/// Connects within 2 s and asks `Query`, waiting 2 s for `Info`; never fails.
Probe probe(const std::filesystem::path& socket);

/// Every session with its probe and side files, in name order.
Result<std::vector<SessionRow>, std::string> session_rows();

/// A live row whose server records no wire version, or one below 60.
bool incompatible(const SessionRow& row);

/// The listing's text line and JSON object of one row.
std::string session_line(const SessionRow& row);
std::string session_row_json(const SessionRow& row);

}  // namespace jiv::mux_cli
