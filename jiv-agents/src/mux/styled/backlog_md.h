#pragma once
// Plan documents and question pages as styled lines: a small Markdown subset
// (front matter summarised, ATX headings, fenced code, quotes, table rows,
// bullet and numbered items, paragraphs) with inline links, bold and code marks
// stripped. Everything else passes through as paragraph text; any input gives
// lines, never an error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mux/styled/bline.h"

namespace jiv::client::node_detail::backlog_md {

using backlog_style::BLine;

/// The whole text as lines for `width` columns.
std::vector<BLine> md_lines(std::string_view text, size_t width);

/// One paragraph's or item's text with its inline markup stripped: a link shows
/// its label, "**", "__" and "`" go, single "*" and "_" stay. (Named for what it
/// strips: `inline` is a keyword here.)
std::string inline_text(std::string_view text);

/// Emits the pending paragraph, its lines joined and word-wrapped, as plain
/// lines, and empties it; an empty paragraph emits nothing.
void flush(std::vector<std::string>& para, std::vector<BLine>& out, size_t width);

}  // namespace jiv::client::node_detail::backlog_md
