#pragma once
// Screen evaluation: which rule of a manifest describes a pane's screen, and the
// numbered question on it that one keystroke answers. Pure and infallible: no I/O,
// no compiling, no state; a pattern that cannot decide (its match limit reached,
// text that is not UTF-8) counts as not matching.

#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "harness/manifest/manifest.h"
#include "mux/records/records.h"

namespace jiv::manifest {

using proto::AnswerablePrompt;
using proto::AnswerOption;

/// What the pane shows: its recent text (lines split at line feeds) and the
/// terminal title and progress mark the program last set, when known.
struct ScreenSnapshot {
  std::string_view text;
  std::optional<std::string_view> osc_title;
  std::optional<std::string_view> osc_progress;
};

/// The winning rule of an evaluation.
struct RuleMatch {
  std::string rule_id;
  std::string state;
  bool skip_state_update = false;
  std::optional<AnswerablePrompt> answerable;
};

/// The region's text on this snapshot.
std::string extract_region(const Region& region, const ScreenSnapshot& snap);

/// Whether the gate holds on `text`.
bool gate_matches(const Gate& gate, std::string_view text);

/// The rule's main region text when its gate (and context, if any) holds.
std::optional<std::string> matched_region_text(const ManifestRule& rule, const ScreenSnapshot& snap);

/// The numbered options read from a matched rule's region text, when they form a
/// well-formed list 1..n.
std::optional<AnswerablePrompt> extract_answer(const ManifestRule& rule, std::string_view region_text);

/// The first rule, in the manifest's order, that matches; none when none does.
std::optional<RuleMatch> evaluate_answerable(const Manifest& manifest, const ScreenSnapshot& snap);

/// The verdict as compact JSON: {"matched":false}, or matched, rule_id, state,
/// skip_state_update and answerable (an object or null), in that order.
std::string verdict_json(const std::optional<RuleMatch>& match);

/// The verdict of the built-in manifest of `harness` on a screen; the error is a
/// message line (an unknown harness, or a manifest that does not parse).
Result<std::string, std::string> evaluate_screen_json_with_osc(std::string_view harness, std::string_view text,
                                                               std::optional<std::string_view> osc_title,
                                                               std::optional<std::string_view> osc_progress);

}  // namespace jiv::manifest
