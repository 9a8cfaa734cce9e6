#pragma once
// What the `lead-checkin` verb settles before its beat runs: its flags, the team
// level from the registry and the node ids a `--queue` names; and the trend
// mark it adds to the beat's data.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "checkin/records/records.h"
#include "intel/meters/refusal_trend.h"

namespace jiv::state {
struct Registry;
}

namespace jiv::lead_checkin {

/// The usage line printed after an unknown flag.
inline constexpr std::string_view kUsage =
    "jiv-agents lead-checkin: --scope SCOPE --events-path PATH [--events-path ...] --graph PATH --handoffs-dir PATH "
    "[--faqs-dir PATH] [--board-state PATH] [--emit-path PATH] [--change TEXT] [--name NAME] [--theme THEME] "
    "[--keep-name-from OLD-SCOPE] [--queue IDS] [--no-emit] [--json]";

/// The verb's options: the beat's `Ctx` and what only the verb itself uses.
struct VerbOptions {
  Ctx ctx;
  std::optional<std::string> name, theme, keep_name_from;
  std::optional<std::string> queue;
  std::optional<std::string> change;
  bool json = false;
};

/// The flag that is not one of the verb's (also a value flag with no value after it).
struct UnknownFlag {
  std::string flag;
};

/// The flags read left to right; a value flag takes the next argument whatever it
/// is, a repeated flag replaces the earlier value (`--events-path` adds one). The
/// working directory is `--cwd`, else the process's, else ".".
std::variant<VerbOptions, UnknownFlag> parse_verb_args(std::span<const std::string> args);

/// The `role_level` of the first row, in registry order and whatever its status,
/// whose trimmed and canonical `role_scope` is the scope text itself.
std::optional<std::int64_t> registry_level(const state::Registry& registry, const std::string& scope);

/// The graph ids the queue pieces name, each the first row whose id is the piece,
/// is the piece once every "-" is dropped from both, or ends in "-" and the piece;
/// or the first piece no row matches.
Result<std::vector<std::string>, std::string> resolve_queue_ids(const std::vector<std::string>& pieces,
                                                               const std::vector<Json>& rows);

/// Sets `refusal_rate_rising` and `refusal_rate_trend_unmeasured` in `data` from
/// its `refusal_rate` and `load_discounted` and the two priors, newest first.
void mark_refusal_rate_trend(Json& data, const std::optional<refusal_trend::Prior>& newer,
                             const std::optional<refusal_trend::Prior>& older);

}  // namespace jiv::lead_checkin
