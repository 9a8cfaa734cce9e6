#pragma once
// The route slot: gathering a slot request, walking a profile's declared lanes,
// and appending the composition's journal line to the shared events journal.

#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "config/agents_config/agents_config.h"

namespace jiv::route_gather {

using json_text::Json;

/// The request with the routing inputs of `cwd` added (today the policy); never fails.
Json fill(const Json& request, const std::filesystem::path& cwd);

/// One entry of a profile's `lanes` array as JSON: strings stay strings, date-times become null.
Json lanes_raw_entry(const agents_config::ConfigValue& entry);

/// {"enforce_inventory": bool, "operator_access": text} from the `routing` table of `cwd`.
Json policy(const std::filesystem::path& cwd);

/// The profile's routing members on_exhausted, on_low, on_unknown and by_difficulty.
Json profile_fields(const agents_config::ConfigTable* profile);

/// A configuration value as JSON (tables keep their key order; date-times become null).
Json to_json(const agents_config::ConfigValue& value);

}  // namespace jiv::route_gather

namespace jiv::route_slot {

using json_text::Json;

/// The slot answer: chain, refusal_terminal, exhausted_payload, fingerprint, candidate.
Json resolve_slot_payload(const Json& filled);

/// Journals a policy- or capacity-held refusal to the state root of the current directory.
void journal_routing_refusal(const Json& filled, const Json& answer);

/// Appends the payload's `event` (with "ts" and "kind" added) as one line to its `path`.
Result<std::string, std::string> run_route_slot_journal(const Json& payload);

/// Appends `line` (a line feed is added) to `path` in one O_APPEND write, creating
/// the file and its parents; several writers never interleave or split a line.
Result<void, std::string> append_line(const std::filesystem::path& path, std::string line);

}  // namespace jiv::route_slot
