#pragma once
// One hook call of Claude Code or Codex turned into a flat record. The harness
// and the event come from the hook's command line; the payload is never read to
// guess the harness.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::hook::adapter {

/// One normalised hook call; the empty text means unknown.
struct HookEvent {
  std::string harness;                 ///< as given on the command line
  std::string event;                   ///< as given on the command line
  std::string session_id;              ///< the harness's session id
  std::string tool_name;               ///< the tool of a tool event
  std::string message;                 ///< why the session waits
  std::string model;                   ///< the model the session uses
  std::string effort;                  ///< the reasoning effort
  std::optional<std::string> posture;  ///< a Codex session's "sandbox:approval"
};

/// The payload's `effort`: a string, or an object's `level` string; else empty.
std::string effort_field(const nlohmann::ordered_json& payload);

/// The record for any harness: Claude and Codex read the payload, others give empty fields.
HookEvent normalize(std::string_view harness, std::string_view event, const nlohmann::ordered_json& payload);

namespace claude {
/// Claude Code's payload as a record.
HookEvent normalize(std::string_view event, const nlohmann::ordered_json& payload);
}  // namespace claude

namespace codex {
/// Codex's payload as a record; at Stop the rollout's last turn context fills the posture.
HookEvent normalize(std::string_view event, const nlohmann::ordered_json& payload);
/// The bytes of a rollout's end that are scanned for the turn context.
inline constexpr size_t kRolloutTail = 65536;
}  // namespace codex

}  // namespace jiv::hook::adapter
