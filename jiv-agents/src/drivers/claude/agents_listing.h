#pragma once
// The background agents `claude agents --json --all` lists for one configuration
// directory, run under a time bound, parsed into rows and united across the
// default directory and the isolated accounts. A listing that cannot be read
// says so (`unknown`), never standing for an empty fleet.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::claude_roster {

/// One background agent of one listing.
struct ClaudeAgentRow {
  std::string short_id;              ///< as printed, compared byte for byte
  std::optional<std::string> state;  ///< lower-cased (ASCII)
  std::optional<std::uint32_t> pid;
  std::optional<std::string> session_id;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> account;  ///< the isolated account that listed it; none for the default directory

  /// A row with the short id and the state lower-cased, every other field absent.
  static ClaudeAgentRow make(std::string short_id, std::optional<std::string> state);
  /// False for a finished state ("done", "failed", "stopped"); else true, or, with
  /// `require_pid`, whether the row has a pid.
  bool has_live_process(bool require_pid) const;
};

/// One listing, or the union of several.
struct ClaudeAgentsSnapshot {
  bool unknown = false;
  std::vector<ClaudeAgentRow> rows;
  std::vector<std::string> warnings;  ///< for an unknown snapshot the first is the reason

  /// An unknown snapshot with `reason` as its one warning.
  static ClaudeAgentsSnapshot make_unknown(std::string reason);
  /// The first row with exactly that short id.
  const ClaudeAgentRow* find(const std::string& short_id) const;
};

/// What one run of the listing left when it ended by itself.
struct ListingOutput {
  std::string out;
  std::string err;
  bool success = false;
};

/// Runs `claude agents --json --all` in "/" for at most 15 seconds, with
/// CLAUDE_CONFIG_DIR set to `config` when one is given.
Result<ListingOutput, std::string> run_all_agents_command_in(const std::optional<std::filesystem::path>& config);

/// The snapshot of one listing's standard output.
ClaudeAgentsSnapshot parse_all_agents(const std::string& out);

/// The listing of the inherited configuration directory.
ClaudeAgentsSnapshot read_all_agents();
/// The listing of `config` (as `read_all_agents` without one).
ClaudeAgentsSnapshot read_all_agents_in(const std::optional<std::filesystem::path>& config);
/// The default listing and every isolated account's, rows in that order.
ClaudeAgentsSnapshot read_all_agents_union();
/// The default listing's row objects whole, with warnings.
std::pair<std::vector<json_text::Json>, std::vector<std::string>> read_all_agents_raw();

/// Where `claude rm` must run for a job: none for the default directory, else the
/// directory of the account the row (or, without a row, `account`) names.
Result<std::optional<std::filesystem::path>, std::string> removal_config_dir(const ClaudeAgentsSnapshot& snap,
                                                                             const std::string& short_id,
                                                                             const std::optional<std::string>& account);

}  // namespace jiv::claude_roster
