#pragma once
// The two border rows of a bordered pane at its width: the title on the left of
// the top row and the agent's status on its right; the branch and node on the
// left of the bottom row and the context reading on its right. Labels drop in a
// fixed order when the row is short.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jiv::pane_border {

enum class EdgeKind : uint8_t { Line, Title, Glyph, Badge, Model, Branch, Node, Ctx };

using Edge = std::vector<std::pair<char32_t, EdgeKind>>;

struct BorderLabels {
  std::optional<char32_t> glyph;
  std::string badge;
  std::string title;
  std::optional<std::string> model, branch, node, ctx;
};

struct Edges {
  Edge top, bottom;
  uint8_t top_level = 0;     ///< 0 all, 3 glyph and badge, 4 the glyph alone
  uint8_t bottom_level = 0;  ///< 0 all, 1 no context, 2 the branch alone
};

Edge top_right(const BorderLabels& l, uint8_t level);
Edge bottom_left(const BorderLabels& l, uint8_t level);
Edge bottom_right(const std::optional<std::string>& ctx, bool suppress);

/// Both rows for a pane `width` columns wide, with or without room for a grip.
Edges edges(const BorderLabels& l, uint16_t width, bool grip);

/// The columns of an edge.
size_t edge_cols(const Edge& e);

}  // namespace jiv::pane_border
