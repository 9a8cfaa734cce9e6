#pragma once
// The gathering side of the route slot: the agent profiles and routing policy
// read from configuration, the model inventory, and the completion of a
// route-slot request with every input its resolution reads and the caller did
// not give. Nothing here fails: unreadable or mistyped configuration reads as
// the documented defaults.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::route_gather {

using json_text::Json;

// ---- profiles, lanes and policy ----

/// The value's text trimmed of Unicode whitespace when it is a string; else empty.
std::string toml_str_trim(const agents_config::ConfigValue* value);

/// {on_exhausted, on_low, on_unknown, by_difficulty} of a profile table (defaults for nothing).
Json profile_fields(const agents_config::ConfigTable* profile);

/// One element of a profile's `lanes` array as JSON: strings stay strings, tables
/// come out with sorted keys.
Json lanes_raw_entry(const agents_config::ConfigValue& entry);

/// Every element of a `lanes` array as its lane entry.
Json lane_entry_for(const agents_config::ConfigArray& lanes);

/// The profile fields and the lanes (null without a `lanes` array) of the profile
/// `agents.profiles.<name>`; the defaults without a name or such a table.
std::pair<Json, Json> slot_entry(const std::filesystem::path& cwd, const std::optional<std::string>& name);

/// {"enforce_inventory": bool, "operator_access": trimmed lower-cased text or "unknown"}.
Json policy(const std::filesystem::path& cwd);

/// The five built-in slot verbs: think, blueprint, target, review, role.
const std::vector<std::string>& slot_verbs_list();

// ---- model inventory ----

/// The inventory answer {declared, objective, prefer_harness, rows} from the
/// embedded tiers, the declared `routing.models` and the benchmark snapshot.
Json inventory(const std::filesystem::path& cwd);

/// The inventory answer for rows already merged: `names` in order, `rows` by name.
Json build_inventory_answer(const std::filesystem::path& cwd, const std::vector<std::string>& names,
                            const Json& rows, bool declared);

// ---- input gathering ----

/// `payload` completed with the ten routing inputs it lacks; a payload that is not
/// an object comes back as it is.
Json fill(const Json& payload, const std::filesystem::path& cwd);
/// The same, completing `payload` in place instead of copying it first.
Json fill(Json&& payload, const std::filesystem::path& cwd);

/// The first occurrence of each string, in input order (bytes compared, nothing folded).
std::vector<std::string> dedup_first_seen(const std::vector<std::string>& items);

/// `value` with the keys of every object in ascending byte order, at every depth.
Json canonical(const Json& value);

/// Appends compact_dumps(canonical(value)) to `out` without building the copy.
void append_canonical_compact(std::string& out, const Json& value);

/// The `harness` strings of the `declared_rows` values, in key order.
std::vector<std::string> declared_harness_list(const Json& payload);
/// The `harness` strings of the `inventory` rows, in row order.
std::vector<std::string> inventory_harness_list(const Json& payload);
/// The `provider` strings of the `lanes_raw` tables, in lane order.
std::vector<std::string> lanes_provider_list(const Json& payload);

// ---- run modes ----

/// How a tier request is resolved: the route slot's resolution of a payload.
using Resolver = std::function<Json(const Json&)>;

/// The answer of `mode` "policy", "inventory" or "dispatch_model"; {} for any other.
Json run_mode(const Json& request, const std::filesystem::path& cwd, const Resolver& resolve);

/// The model a difficulty stands for, with the resolution's chain, through a tier request.
std::pair<Json, Json> tier_leg(const std::string& tier, const Json& request, const std::filesystem::path& cwd,
                               const Resolver& resolve);

}  // namespace jiv::route_gather
