#pragma once
// The sideline's agent table: its column sets (card, normal and wide), the
// header row and the cells of an agent row, and its rendering into a cell
// buffer with the scroll offset that keeps the selection in view.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/view/widget.h"
#include "mux/wire/records.h"

namespace jiv::client {

class View;
struct DisplayRow;
struct Rows;

/// One cell of a table row.
struct TableCell {
  std::string text;
  std::optional<proto::Color> fg;
  bool bold = false, dim = false, right = false;
  bool operator==(const TableCell&) const = default;
};
using TableRow = std::vector<TableCell>;

/// A column's place in the table: its first column and width.
struct ColumnRect {
  uint16_t x = 0, width = 0;
  bool operator==(const ColumnRect&) const = default;
};

/// The column constraints of the view's column set for a table `w` columns wide.
std::vector<widget::Constraint> worker_columns(const View& v, uint16_t w);
/// The columns laid out over `w` columns with one column between neighbours.
std::vector<ColumnRect> worker_column_rects(const View& v, uint16_t w);

/// The table row of one sideline row; `now` is epoch seconds, `tick` the spinner's clock.
TableRow sideline_table_row(const View& v, const DisplayRow& row, uint8_t depth, uint16_t name_w, uint64_t now,
                            std::chrono::steady_clock::time_point tick);

/// An age cell: "59s", "1m", "1h", "1d" (at most 999d) right-aligned in 4 columns; blanks when unknown.
std::string humanize_age(std::optional<uint64_t> seconds);

/// The offset the table settles on: the stored one, moved so the selected row is in view.
size_t settle_table_offset(size_t offset, std::optional<size_t> selection, size_t rows, size_t height);

/// Renders the rows from `offset` into grid rows y .. y + height - 1, columns 0 .. w - 1.
void render_table(const View& v, const Rows& rows, size_t offset, proto::Frame& grid, uint16_t y, uint16_t height,
                  uint16_t w, uint64_t now, std::chrono::steady_clock::time_point tick);

}  // namespace jiv::client
