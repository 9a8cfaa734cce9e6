#pragma once
// Which checkout the update installs from, as the source pin of `jiv-agents`
// decides; the decision handed back after a good install; and the fast-forward
// of the checkout to its upstream branch, refused when it cannot be done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "install/doctor_update/io.h"

namespace jiv::doctor_update {

/// `jiv-agents source-pin {subcommand} words...` within 30 s, with `stdin_bytes`
/// as its input: the reply object, or the failure text.
Result<nlohmann::ordered_json, std::string> source_pin_call(const std::string& subcommand,
                                                            const std::vector<std::string>& words,
                                                            const std::optional<std::string>& stdin_bytes);

/// The arguments of the resolve request, after `source-pin resolve`.
std::vector<std::string> resolve_request(const std::optional<std::string>& source);

/// The resolve answer for the update's `--source` value (or none).
Result<nlohmann::ordered_json, std::string> resolve_source_pin(const std::optional<std::string>& source);

/// Hands an accepted answer to the record verb; an answer without a string
/// `path` has nothing to record and runs nothing.
Result<void, std::string> record_source_pin(const nlohmann::ordered_json& answer);

/// Fast-forwards the checkout holding `path` to its upstream (or, dry, says what
/// it would run); the refusal is a whole message without its newline. `limit_secs`
/// bounds each fetch and merge.
Result<void, std::string> sync_source_checkout(const std::filesystem::path& path, bool dry_run, Streams io,
                                               uint64_t limit_secs = 120);

}  // namespace jiv::doctor_update
