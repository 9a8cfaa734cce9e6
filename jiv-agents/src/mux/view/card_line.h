#pragma once
// The texts of an agent card in the sideline's card density: the metrics line
// with its loading cells, the activity sparkline, the model label, the slug, and
// the column spans of the identity line; with the lattice tally and legend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/records/records.h"
#include "mux/view/lattice.h"
#include "mux/view/popup.h"

namespace jiv::card_line {

/// One cell of the metrics line: a text, loading (the harness reports it, no
/// value yet) or absent.
struct MetricCell {
  enum class Kind { Text, Loading, Absent };
  Kind kind = Kind::Absent;
  std::string text;
  bool operator==(const MetricCell&) const = default;
};

/// The placeholder widths of the four cells: activity, context, compactions, tokens.
inline constexpr std::array<size_t, 4> kSlotWidth{8, 4, 3, 8};

/// A text with one tone (0, 1 or 2) per character.
struct TonedText {
  std::string text;
  std::vector<uint8_t> tones;
};

/// The four cells in order; `context_bar` draws the context bar in place of the activity graph.
std::array<MetricCell, 4> metric_cells(const proto::AgentRow& row, bool context_bar);
/// The activity sparkline (or the context bar), or nothing.
std::optional<TonedText> activity_cell(const proto::AgentRow& row, bool context_bar);
/// Whether a cell still shimmers at `now_s` (seconds since the epoch), so the view redraws soon.
bool has_loading(const proto::AgentRow& row, bool context_bar, uint64_t now_s);
/// The metrics line within `width` columns, with the trailing text after the cells when room is left.
std::string metrics(const proto::AgentRow& row, bool context_bar, uint64_t now_s,
                    std::optional<std::string_view> trailing, size_t width, lattice::Instant tick);
/// A token count as "999 tok", "1.3k tok", "12k tok", "2.5B tok".
std::string tokens_text(uint64_t n);
/// The short model label: "opus" for claude-opus-4-5, other models as they are.
std::optional<std::string> model_label(const proto::AgentRow& row);

/// A backlog node the view knows: its id and title.
struct KnownNode {
  std::string id, title;
};
/// What the agent works on: its name without the node's words and the model suffix.
std::string slug(const proto::AgentRow& row, const std::vector<KnownNode>& nodes);

/// A column span [first, second).
using Span = std::pair<size_t, size_t>;
struct IdentitySpans {
  std::optional<Span> node, gap, pr;
  bool operator==(const IdentitySpans&) const = default;
};
/// Where the node id, the gap before the PR badge and the badge sit on an identity line of `width`.
IdentitySpans identity_spans(const proto::AgentRow& row, size_t width);

}  // namespace jiv::card_line

namespace jiv::lattice {

/// The table glyph of a state, never a spinner frame.
char32_t plain_glyph(State s);
/// What a state's glyph means, for the legend.
std::string_view legend_text(State s);
/// The states with a count above zero, in state order; `counts` is indexed by state.
std::vector<std::pair<State, size_t>> tally(const std::array<size_t, 7>& counts);
/// A tally as glyph and count, joined by spaces ("▲1 ●2").
std::string tally_text(const std::vector<std::pair<State, size_t>>& t);
/// One legend row per state: the glyph as key, the legend text as description.
std::vector<popup::PopupRow> legend_rows(const std::vector<State>& states);

}  // namespace jiv::lattice
