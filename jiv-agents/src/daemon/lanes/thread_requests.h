#pragma once
// The JSON-RPC requests a Codex thread lane sends (thread start and resume,
// turn start, steer and interrupt), the reading of the turn-start reply, the
// roots granted to a thread's turns, and the lanes' time settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_posture.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;

using codex_posture::approval_text;
using codex_posture::sandbox_text;

/// "thread/start": cwd, sandbox, approvalPolicy, then model, projectId and config when given and not empty.
std::string thread_start_request_with_options(uint64_t id, std::string_view cwd,
                                              const std::optional<std::string>& model,
                                              const codex_posture::CodexPosture& posture,
                                              const std::optional<std::string>& project_id, const Json* config);
/// "thread/resume": threadId, excludeTurns true, cwd, sandbox, approvalPolicy, then model and config.
std::string thread_resume_request_with_options(uint64_t id, std::string_view thread_id, std::string_view cwd,
                                               const std::optional<std::string>& model,
                                               const codex_posture::CodexPosture& posture, const Json* config);
/// "turn/start" with one text input, the effort and the turn's sandbox policy when one applies.
std::string turn_start_request_json_full(uint64_t id, std::string_view thread_id, std::string_view prompt,
                                         const std::optional<std::string>& effort,
                                         const std::vector<std::string>& writable_roots,
                                         const Json* resolved_sandbox_policy,
                                         const codex_posture::CodexPosture& posture);
/// The turn id of a turn-start reply, or the app-server's message / "turn id was not confirmed".
Result<std::string, std::string> parse_turn_start_response_value(const Json& reply);
/// "turn/steer": threadId, expectedTurnId, one text input.
std::string turn_steer_request_json(uint64_t id, std::string_view thread_id, std::string_view expected_turn_id,
                                    std::string_view text);
/// "turn/interrupt": threadId, turnId.
std::string turn_interrupt_request_json(uint64_t id, std::string_view thread_id, std::string_view turn_id);

/// The extra roots in order, then the git common directory of `cwd` and the
/// cache roots, each added only when not already listed.
std::vector<std::string> granted_roots(const std::filesystem::path& cwd, const std::vector<std::string>& extra);

/// The longest any setting read here may be: a deadline of now plus it always fits the clock.
inline constexpr std::chrono::milliseconds kLongestSetting{std::chrono::hours(24 * 30)};

/// JIV_THREAD_TURN_REFRESH_MS, 45 s by default and for zero.
std::chrono::milliseconds thread_turn_refresh();
/// JIV_CODEX_INTERRUPT_BOUND_MS, 110 s by default.
std::chrono::milliseconds interrupt_total_bound();
/// JIV_CODEX_ASK_WAIT_MS, 90 s by default.
std::chrono::milliseconds ask_wait();

/// Now plus `d`, held at the clock's end instead of wrapping past it.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d);

}  // namespace jiv::lanes
