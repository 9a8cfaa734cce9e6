#pragma once
// graph.md: the whole backlog as a six-column kanban page, followed by the
// branch provenance of the working directories, optionally in the notes
// vault's kanban-plugin board format. Text and paths only; callers write.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backlog/projections/board.h"

namespace jiv::backlog::projections {

/// The page text; `framed` adds the kanban-plugin front matter and settings block.
std::string render_graph_md(const std::vector<Json>& rows, bool framed);
/// One card: the checkbox line, then its detail lines. `blockers` looks up the
/// rows `blocked_by` names.
std::string kanban_card(const Json& row, const Board& board, const std::map<std::string, const Json*>& blockers);
/// One line per branch record of every working directory's provenance file.
std::vector<std::string> provenance_lines(const std::vector<Json>& rows);
/// `pages/graph.md` under the state root (`.jiv` when none resolves).
std::filesystem::path graph_md_path();
/// `pages/graph.html` beside it.
std::filesystem::path graph_html_path();

}  // namespace jiv::backlog::projections
