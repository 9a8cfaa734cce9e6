#pragma once
// The sessions of the mux directory and what a quick query of each found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/cli/pick_keys.h"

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
  std::optional<uint64_t> pid;           ///< from the `.pid` side file, before any colon; read by `read_pid`
  std::filesystem::path socket;
};

/// The session names in the mux directory, sorted; graph-store sockets are not sessions.
Result<std::vector<std::string>, std::string> session_names();

/// Connects within 2 s and asks `Query`, waiting 2 s for `Info`; never fails.
Probe probe(const std::filesystem::path& socket);

/// Every session with its probe and wire version, in name order.
Result<std::vector<SessionRow>, std::string> session_rows();

/// Fills the row's server pid from its `.pid` side file: only the JSON listing shows it.
void read_pid(SessionRow& row);

/// A live row whose server records no wire version, or one below 60.
bool incompatible(const SessionRow& row);

/// The listing's text line and JSON object of one row.
std::string session_line(const SessionRow& row);
std::string session_row_json(const SessionRow& row);

/// The doctor's view of one session's wire.
struct VersionVerdict {
  enum class Kind { Live, Refused, Stale, Unqueryable } kind = Kind::Unqueryable;
  std::string detail;  ///< Refused: the server's message; Unqueryable: why
};

/// Asks the session a pane listing within 2 s: live, refused (its wire refusal, code 2), stale or unqueryable.
VersionVerdict version_probe(const std::string& name, const std::filesystem::path& socket);

/// One doctor check row.
struct SessionCheck {
  std::string name, level, detail;
  std::optional<std::string> fix;
};
SessionCheck session_check(const std::string& name, const VersionVerdict& verdict);

/// The session a bare attach goes to: "main" without a choice to make, the only
/// live one, or the one picked on the terminal; none when the user cancelled.
std::optional<std::string> pick_session();

/// The session picker's state and its keys, apart from the terminal.
struct SessionPicker {
  std::vector<SessionRow> rows;
  std::size_t cursor = 0;
  std::optional<std::string> entry;  ///< the new name typed so far, while typing one
  /// What a key did: nothing more to do, ring the bell, a choice, or cancel.
  enum class Step { stay, bell, chosen, cancel };
  Step apply(const PickKey& key, std::string& choice);
  /// The lines drawn for the current state, each ended by CR LF.
  std::string draw() const;
};

}  // namespace jiv::mux_cli
