#pragma once
// The rules that act on records once they are read: whether an answer may be
// typed into a pane, whether an anchored layout spec or a template's slots hold
// together, whether a launch request may start, and the placement refusals the
// server answers with. Each refusal carries the words the operator sees.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::proto {

// ---- Answerable prompts -------------------------------------------------------

/// The region an answer's fingerprint covers: the screen's non-blank lines (a
/// carriage return ending a line dropped with it), the last `region_lines` of
/// them, joined by single line feeds.
std::string answer_region(std::string_view screen, uint64_t region_lines);

/// The BLAKE3 digest of that region.
std::array<uint8_t, 32> answer_fingerprint(std::string_view screen, uint64_t region_lines);

inline constexpr std::string_view kPromptChanged = "prompt changed - focus to answer";

/// Whether an answer may be typed into a pane showing `screen`: refused with
/// kPromptChanged when it carries no keystroke or the screen's digest differs.
Result<void, std::string> check_answer(std::string_view screen, uint64_t region_lines,
                                       const std::array<uint8_t, 32>& fingerprint,
                                       std::span<const uint8_t> keystroke);

// ---- Layout specs --------------------------------------------------------------

inline constexpr std::size_t kMaxLeaves = 24;
inline constexpr std::size_t kMaxDepth = 16;

/// An anchored spec's validity, its rules in order; the first broken one refuses.
Result<void, std::string> validate_anchored(const AnchoredLayoutSpec& spec);

/// How many slots a template takes: `count`, or at least `count` when variadic.
struct TemplateArity {
  std::size_t count = 0;
  bool variadic = false;
};
TemplateArity template_arity(TemplateName name);

/// Whether the spec's slots fit its template.
Result<void, std::string> check_template_slots(const LayoutSpec& spec);

/// The template's fixed shape over the slot names in order: slot 0 is the main
/// pane of the main templates, the rest fill the other half as one run of equal
/// shares; refused with the arity text when the count does not suit.
Result<LayoutTreeSpec, std::string> template_to_tree(TemplateName name, const std::vector<std::string>& slot_names);

/// The shares of an equal run of `count` children (at least 2): 1/count each, the
/// last one 1 minus the single-precision sum of the others, so they add up to 1.
std::vector<float> equal_shares(std::size_t count);

/// The shares a graft gives a split's children: the weights divided by their sum,
/// equal shares when the sum is not positive.
std::vector<float> graft_shares(const std::vector<LayoutTreeChild>& children);

/// A text shown in double quotes with quote and backslash escaped.
std::string quote_text(std::string_view s);

// ---- Launch requests ------------------------------------------------------------

inline constexpr std::size_t kMaxMessageChars = 400;

/// Checks one extra harness flag; the server's launch-flag rule.
using FlagCheck = std::function<Result<void, std::string>(std::string_view flag)>;
/// Whether a path names an existing directory.
using DirExists = std::function<bool(std::string_view path)>;

/// Whether a launch request may start, its rules in order.
Result<void, std::string> check_launch(const AgentLaunchRequest& request, const FlagCheck& flag_ok,
                                       const DirExists& dir_exists);

/// The wire versions from which a server understands provider pins, route pins
/// and extra flags, and worktree launches.
inline constexpr uint32_t kLaunchPinsVersion = 91;
inline constexpr uint32_t kLaunchWorktreeVersion = 95;

/// Whether a server of wire version `server_proto` understands the request; the
/// composer refuses locally with the reconnect advice when it does not.
Result<void, std::string> check_launch_support(const AgentLaunchRequest& request, uint32_t server_proto);

/// The `agents spawn` arguments of an accepted request, in their order (the
/// harness, where and for which node, the substrate, then the tail); the
/// request's message goes to the child's standard input (`--prompt-file -`).
std::vector<std::string> spawn_arguments(const AgentLaunchRequest& request, std::string_view mux_session);

// ---- Placements ------------------------------------------------------------------

/// The message a placement rides in: the rules differ by it.
enum class PlacementUse { pane_run, attach, thread_pane };

/// The refusals a placement earns by itself, before any workspace is looked at.
Result<void, std::string> check_placement(const PanePlacement& placement, PlacementUse use);

/// A tab as resolution sees it.
struct TabRef {
  uint64_t id = 0;
  std::optional<std::string> name;
};

/// The position in `tabs` of the tab `sel` chooses; `active` is the workspace's
/// active tab. "New" is refused: an existing tab must be chosen.
Result<std::size_t, std::string> resolve_tab(const TabSel& sel, std::span<const TabRef> tabs, std::size_t active);

/// The lowest portal seat not in `live`, or the refusal when all 256 are.
Result<uint8_t, std::string> free_portal_seat(std::span<const uint8_t> live);

/// The cap refusal for a target tab that holds `panes` panes.
Result<void, std::string> check_tab_cap(const PanePlacement& placement, uint64_t panes);

/// The refusal when a pane cannot fit and the placement may not fall back.
std::string no_room_refusal(const PanePlacement& placement);

/// An exact placement: an anchor and no fallback.
inline bool exact(const PanePlacement& p) { return p.at.has_value() && p.fallback == PlacementFallback::Refuse; }

}  // namespace jiv::proto
