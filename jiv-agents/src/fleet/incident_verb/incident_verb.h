#pragma once
// `jiv-agents fleet-incident`: the operator's switch of the fleet breaker.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "fleet/incident/fleet_incident.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::fleet_incident {

/// Runs the verb on the words after `fleet-incident`; the exit code.
int run_fleet_incident(std::span<const std::string> args);

/// The flags of `check`: JSON or not and the scope (default "spawns"); or the
/// exit code 2 after the message went to stderr.
struct CheckFlags {
  bool json = false;
  std::string scope = "spawns";
};
Result<CheckFlags, int> parse_check_flags(std::span<const std::string> args);

/// The check document of `verdict` for `scope`.
json_text::Json check_json(const Verdict& verdict, const std::string& scope);

/// Prints the receipt of a written record on stdout.
void print_receipt(const IncidentRecord& r);

/// One targeted record as the status shows it.
struct TargetStatus {
  std::filesystem::path path;
  std::optional<std::string> target;
  std::optional<IncidentRecord> record;
  std::optional<std::string> detail;
  std::string word;  ///< "clear", "expired", "stopped" or "unavailable"

  json_text::Json json() const;
  void print_human() const;
};

/// One status per targeted record, in listing order.
std::vector<TargetStatus> targeted_statuses(const paths::AgentsHome& home);

/// The status document of the global record under its verdict's word.
json_text::Json machine_status_json(const IncidentRecord& r, const std::string& word,
                                    const std::vector<TargetStatus>& targets);

/// The human status on stdout (the unavailable targets' lines on stderr).
void print_machine_status(const IncidentRecord& r, const std::string& word, const std::vector<TargetStatus>& targets);

/// The scopes of a `--hold` value, in canonical order and once each.
Result<std::vector<std::string>, std::string> parse_hold_list(const std::string& value);

/// The session id a `--session` value targets: a UUID as given, else a full
/// id of a registered session.
Result<std::string, std::string> session_target_value(const std::string& value, const paths::AgentsHome& home);

/// The compiled territory scope a `--territory` value targets.
Result<std::string, std::string> territory_target_value(const std::string& value, const std::filesystem::path& cwd);

}  // namespace jiv::fleet_incident
