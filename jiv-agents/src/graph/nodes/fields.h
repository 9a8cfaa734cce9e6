#pragma once
// The dispatch and difficulty fields of a node row: tags and difficulty words
// in canonical form, dispatch verbs checked before they are written, and the
// difficulty history kept as it changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::fields {

using graph_store::Json;

/// The refusal or warning line a field check gives the user.
struct FieldMessage {
  std::string text;
  std::string message() const { return text; }
};

/// The tag trimmed and lower-cased when it is lowercase-kebab, or the refusal.
Result<std::string, FieldMessage> normalize_tag(std::string_view tag);
/// "low", "medium" or "high", or the refusal.
Result<std::string, FieldMessage> normalize_difficulty(std::string_view text);
/// "/" and the verb's name for any spelling of a verb; empty for none.
std::string canonical_verb_key(std::string_view verb);

/// The verbs a dispatch verb may be besides the naming codes' own.
struct ConfiguredVerbs {
  std::vector<std::string> allowed;
  std::vector<std::string> registry;
};
/// The configured verbs of the current configuration.
ConfiguredVerbs configured_verbs();

/// Accepted (with a warning when only the configuration knows the verb), or the refusal.
Result<std::optional<std::string>, FieldMessage> dispatch_verb_gate(std::string_view verb,
                                                                    const ConfiguredVerbs& configured);
/// `dispatch_verb_gate` against the current configuration.
Result<std::optional<std::string>, FieldMessage> dispatch_verb_gate(std::string_view verb);

/// Writes a new dispatch verb and brief into the row; the warnings, or the gate's
/// refusal with nothing written.
Result<std::vector<std::string>, FieldMessage> apply_dispatch_overrides(Json& row, std::optional<std::string_view> verb,
                                                                        std::optional<std::string_view> brief,
                                                                        const ConfiguredVerbs& configured);
/// `apply_dispatch_overrides` against the current configuration.
Result<std::vector<std::string>, FieldMessage> apply_dispatch_overrides(Json& row, std::optional<std::string_view> verb,
                                                                        std::optional<std::string_view> brief);

/// Writes the difficulty (null when none), drops "model_tier", and appends a history
/// entry when the value changed (or always, in mode "always").
void write_canonical_difficulty(Json& row, std::optional<std::string_view> difficulty, std::string_view source,
                                std::string_view ts, std::string_view mode);

}  // namespace jiv::backlog::fields
