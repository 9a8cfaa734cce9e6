#pragma once
// The effect gate: a tool call that would act outside the machine is stopped
// until a principal authorised for its class of effect has approved that very
// call. Denied classes never pass; a call that needs approval files one effect
// request in the approvals store and passes once an approval stands. It fails
// closed: a store that cannot be opened or written refuses the call, whatever
// the guard preset says.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "base/time_text/time_text.h"

namespace jiv::effect_gate {

/// The refusal for the call at `now`, or none when it may proceed.
std::optional<std::string> judge(const nlohmann::ordered_json& payload, const std::filesystem::path& cwd,
                                 time_text::Clock::time_point now);
/// The same, now.
std::optional<std::string> judge(const nlohmann::ordered_json& payload, const std::filesystem::path& cwd);

/// The store a payload names: its `db` only when that lies inside the state
/// root's db directory (a store of the caller's choosing could hold a made-up
/// decision), else the default store; the reason when neither can be used.
Result<std::filesystem::path, std::string> store_of(const nlohmann::ordered_json& payload,
                                                    const std::filesystem::path& cwd);

/// The effect operations of the authorized-merge door, for programs that ask
/// the gate without a hook: "effect-classify" (a class's disposition),
/// "effect-verdict" (whether a tool call is approved, filing nothing) and
/// "effect-submit" (file a whole request); one compact JSON answer, every
/// problem told inside it.
std::string run_op(std::string_view op, const nlohmann::ordered_json& payload);

/// The `effect-guard` hook verb; returns the exit status (always 0).
int run_hook();

}  // namespace jiv::effect_gate
