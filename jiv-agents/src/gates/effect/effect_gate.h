#pragma once
// The effect gate: maps a tool call to its effect and records the request in the
// approvals store. It fails closed: a store that cannot be read or written
// refuses the call, whatever the guard preset says.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::effect_gate {

/// The effect word of a tool call: "shell", "file-write" or "tool".
std::string effect_of(std::string_view tool_name);

/// The approvals store: `db/approvals.db` under the state root of `cwd`.
std::optional<std::filesystem::path> approvals_store(const std::filesystem::path& cwd);

/// The refusal for the call, or none; the request is recorded either way it can be.
std::optional<std::string> judge(const nlohmann::ordered_json& payload, const std::filesystem::path& cwd);

/// The effect operations of the authorized-merge door ("effect-..."), for
/// programs that ask the gate without a hook: one JSON text. Not built yet, so
/// every operation answers that error and nothing is approved through it.
std::string run_op(std::string_view op, const nlohmann::ordered_json& payload);

/// The `effect-guard` hook verb; returns the exit status.
int run_hook();

}  // namespace jiv::effect_gate
