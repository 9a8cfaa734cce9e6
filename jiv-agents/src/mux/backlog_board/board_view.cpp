/*
 * Reads and moves the board's cursor and turns its filters into a query. The cursor is three plain
 * indices, so a lookup checks them against the board and layout of the moment, which may have
 * changed since they were set. Filters are kept as text under their facet's key and flattened to
 * key and value pairs, from which the query is parsed. A reset clears them before it re-derives
 * the board and saves, so both steps work on the cleared state.
 */
#include "mux/backlog_board/board_view.h"

#include <algorithm>

#include "mux/backlog_board/refresh.h"
#include "mux/view/view.h"

namespace jiv::client::backlog_board {

namespace {

// Indexed by the value of `FacetKind`, so the order here must match the enum; a swapped pair would
// send one facet's picks under another's key.
constexpr std::array<std::string_view, kFacets> kFacetKeys = {"project", "epic",     "status", "type",
                                                              "priority", "size", "lead",   "tag"};

const backlog_model::Cell* cell_named(const backlog_model::Lane& lane, std::string_view column) {
  for (const auto& c : lane.cells)
    if (c.column == column) return &c;
  return nullptr;
}

// Returns a reference into `f`, so it lives no longer than the board's facets. Epic has no list of
// plain strings and would fall through to the tags; `facet_values` handles it before calling here.
const std::vector<std::string>& text_choices(const backlog_model::Facets& f, FacetKind k) {
  switch (k) {
    case FacetKind::Project: return f.projects;
    case FacetKind::Status: return f.statuses;
    case FacetKind::Type: return f.kinds;
    case FacetKind::Priority: return f.priorities;
    case FacetKind::Size: return f.sizes;
    case FacetKind::Lead: return f.leads;
    case FacetKind::Tag:
    case FacetKind::Epic: break;
  }
  return f.tags;
}

}  // namespace

const char* lane_word(LaneMode m) {
  switch (m) {
    case LaneMode::Epic: return "epic";
    case LaneMode::None: return "none";
    case LaneMode::Project: break;
  }
  return "project";
}

std::string_view facet_key(FacetKind k) { return kFacetKeys[static_cast<size_t>(k)]; }

std::optional<FacetKind> facet_of(std::string_view key) {
  for (size_t i = 0; i < kFacets; ++i)
    if (kFacetKeys[i] == key) return static_cast<FacetKind>(i);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> QueryState::pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  // The lane mode is listed even at its default, while the view is listed only for a list.
  out.emplace_back("lanes", lane_word(lanes));
  // The map keeps its keys in byte order, which is the order the query lists them.
  for (const auto& [key, values] : facets)
    for (const auto& v : values) out.emplace_back(key, v);
  if (list) out.emplace_back("view", "list");
  // Tests for presence, not for text: an empty search string still gives a "q" pair.
  if (q) out.emplace_back("q", *q);
  return out;
}

Result<backlog_model::Query, std::string> QueryState::to_query() const {
  return backlog_model::Query::from_pairs(pairs());
}

BoardView BoardView::make(uint64_t generation, const std::filesystem::path& prefs, Instant now) {
  BoardView b;
  b.layout = view_store::load_board_layout(prefs);
  b.generation = generation;
  // Starts the first timing window now; the default value would put its start at the clock's
  // epoch.
  b.paint_stats.window_start = now;
  return b;
}

// The pointer leads into `b.board` and dangles once the board is replaced; keep the id from
// `focused_id` to find the card again later.
const backlog_model::Card* focused_card(const BoardView& b) {
  if (!b.board || b.focus_col >= b.layout.columns.size() || b.focus_lane >= b.board->lanes.size()) return nullptr;
  const auto* cell = cell_named(b.board->lanes[b.focus_lane], b.layout.columns[b.focus_col]);
  if (!cell || cell->cards.empty()) return nullptr;
  // A cursor past the end, say 9 in a cell of two cards, gives the last card without changing
  // `focus_card` itself.
  return &cell->cards[std::min(b.focus_card, cell->cards.size() - 1)];
}

std::optional<std::string> focused_id(const BoardView& b) {
  if (const auto* c = focused_card(b)) return c->id;
  return std::nullopt;
}

void focus_card(BoardView& b, const std::optional<std::string>& id) {
  if (!b.board || b.board->lanes.empty()) return;
  const auto& lanes = b.board->lanes;
  // Only the layout's columns are searched, so a card in a column the layout leaves out counts as
  // gone and the fallback below applies.
  if (id) {
    for (size_t l = 0; l < lanes.size(); ++l)
      for (size_t c = 0; c < b.layout.columns.size(); ++c) {
        const auto* cell = cell_named(lanes[l], b.layout.columns[c]);
        if (!cell) continue;
        for (size_t k = 0; k < cell->cards.size(); ++k)
          if (cell->cards[k].id == *id) {
            b.focus_lane = l;
            b.focus_col = c;
            b.focus_card = k;
            return;
          }
      }
  }
  // Lanes are walked before cells, so a card in a late column of the first lane wins over one in
  // an early column of the second. If no cell holds a card, the focus stays as it was.
  for (size_t l = 0; l < lanes.size(); ++l)
    for (size_t c = 0; c < lanes[l].cells.size(); ++c)
      if (!lanes[l].cells[c].cards.empty()) {
        b.focus_lane = l;
        // A lane's cells stand in the fixed column order, which is the default
        // layout's; the cell's position there is the column taken.
        b.focus_col = c;
        b.focus_card = 0;
        return;
      }
}

std::vector<std::pair<std::string, std::string>> facet_values(const backlog_model::Board& board, FacetKind k) {
  std::vector<std::pair<std::string, std::string>> out;
  if (k == FacetKind::Epic) {
    for (const auto& e : board.facets.epics)
      out.emplace_back(e.title ? e.id + "  " + *e.title : e.id, e.id);
    return out;
  }
  for (const auto& v : text_choices(board.facets, k)) out.emplace_back(v, v);
  return out;
}

std::vector<std::pair<size_t, std::string>> visible_facets(const backlog_model::Board& board) {
  const bool size_off = std::any_of(board.unavailable.begin(), board.unavailable.end(),
                                    [](const auto& u) { return u.feature == "size filter"; });
  std::vector<std::pair<size_t, std::string>> out;
  // The number given out is the facet's place in the full table, not its row in the result: with
  // only projects and tags it is 0 and 7.
  for (size_t i = 0; i < kFacets; ++i) {
    const auto k = static_cast<FacetKind>(i);
    if (k == FacetKind::Size && size_off) continue;
    if (facet_values(board, k).empty()) continue;
    out.emplace_back(i, std::string(facet_key(k)));
  }
  return out;
}

std::vector<std::string> all_column_names(const BoardView& b) {
  std::vector<std::string> out = b.layout.columns;
  if (b.board)
    for (const auto& lane : b.board->lanes)
      for (const auto& cell : lane.cells)
        if (std::find(out.begin(), out.end(), cell.column) == out.end()) out.push_back(cell.column);
  if (out.empty()) out.assign(std::begin(backlog_model::kColumns), std::end(backlog_model::kColumns));
  return out;
}

const backlog_model::Card* find_card(const backlog_model::Board& board, std::string_view id) {
  for (const auto& lane : board.lanes)
    for (const auto& cell : lane.cells)
      for (const auto& card : cell.cards)
        if (card.id == id) return &card;
  return nullptr;
}

std::optional<std::string> card_lead_name(const BoardView& b, std::string_view id) {
  if (!b.board) return std::nullopt;
  const auto* card = find_card(*b.board, id);
  if (!card || !card->lead) return std::nullopt;
  return card->lead->name;
}

std::map<std::string, std::vector<std::string>> restore_sets(
    const std::map<std::string, std::vector<std::string>>& saved) {
  std::map<std::string, std::vector<std::string>> out;
  // Drops keys that no facet has, and empty lists too, because `QueryState::facets` holds a key
  // only while it has values.
  for (const auto& [name, values] : saved)
    if (facet_of(name) && !values.empty()) out[name] = values;
  return out;
}

void reset_filters(View& v) {
  if (!v.board) return;
  BoardView& b = *v.board;
  b.query.facets.clear();
  b.query.q.reset();
  b.restore_focus.reset();
  rederive(b);
  save_board_prefs(v);
  v.set_notice("filters reset");
}

}  // namespace jiv::client::backlog_board
