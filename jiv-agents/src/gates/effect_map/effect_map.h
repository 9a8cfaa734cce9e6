#pragma once
// Which outside effect one harness tool call would have: its class, where it
// goes and a digest of the exact action, and what each class needs before it
// may run. Shell commands are judged over every simple command of the line,
// wrappers and `sh -c` scripts seen through, the strictest class deciding, so
// a command written another way does not slip past. Pure: no input or output,
// no clock, no state, no failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::effect_map {

/// One tool call's effect.
struct MappedEffect {
  std::string effect_class;   ///< one of the class names below
  std::string destination;    ///< a value of the call, or "unspecified"
  std::string action_digest;  ///< 64 lowercase hexadecimal digits
  bool operator==(const MappedEffect&) const = default;
};

enum class EffectDisposition { allow, require_approval, deny };

/// "allow", "require_approval" or "deny".
std::string_view disposition_word(EffectDisposition d);

/// The effect of tool `tool_name` called with `tool_input`; none when it has
/// no outside effect the gate governs.
std::optional<MappedEffect> map_tool_call(std::string_view tool_name, const json_text::Json& tool_input);

/// The disposition of an effect class, compared exactly: the two internal
/// classes allow, payments, commitments, employment actions, contracts and
/// destructive infrastructure deny, every other text needs approval.
EffectDisposition classify(std::string_view effect_class);

/// SHA-256 of the value's canonical compact JSON (object keys in byte order).
std::string canonical_digest(const json_text::Json& value);

/// The canonical text `canonical_digest` hashes.
std::string canonical_text(const json_text::Json& value);

/// The effect of a shell command.
std::optional<MappedEffect> map_bash_command(std::string_view command);

/// The first non-empty string value of `keys` in `input`, else "unspecified".
std::string destination_from(const json_text::Json& input, const std::vector<std::string_view>& keys);

/// The record of class `effect_class` to `destination`, digested over {"tool", "input"}.
MappedEffect mapped(std::string_view effect_class, std::string destination, std::string_view tool,
                    const json_text::Json& input);

}  // namespace jiv::effect_map
