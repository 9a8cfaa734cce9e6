#pragma once
// `jiv mux layout get|apply|graft`: the grammar of each operation, the two spec
// file formats as the verb reads them, and the one control verb each sends.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::mux_cli::layout_verb {

/// The command-line template names ("grid-2x2" where the wire writes "grid2x2").
Result<proto::TemplateName, std::string> parse_template_name(std::string_view text);

/// An apply slot: "-" a shell, "jiv:REST" or any other text an agent reference.
proto::SlotBinding parse_slot(std::string_view text);

/// A graft slot: "a"/"anchor", "-"/"shell" or "jiv:REST"; anything else is refused.
Result<proto::LayoutBinding, std::string> parse_graft_slot(std::string_view text);

/// The anchor pane of `--at`: "current" (the calling pane) or a pane id with an optional "+".
Result<uint64_t, std::string> parse_at(std::string_view text);

/// An apply spec file: TOML with `template` and `slots`.
Result<proto::LayoutSpec, std::string> load_spec_file(const std::string& path);

/// An anchored spec file: TOML, else JSON, with `version`, `tree` and `slots`.
Result<proto::AnchoredLayoutSpec, std::string> load_anchored_spec_file(const std::string& path);

/// The verb itself: the words after `layout` with the operation word in place; the exit code.
int layout(std::string_view op, std::span<const std::string> words, const std::optional<std::string>& env);

}  // namespace jiv::mux_cli::layout_verb
