#pragma once
// One line of a JSON-lines text that several readers take in turn, in one pass
// over the text: the substring tests they make of it and the one-pass read of
// its row are worked out once for all of them.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json_text/top_fields.h"

namespace jiv::json_text {

class SharedLine {
 public:
  /// The reads of every line go to `doc`, which outlives this. The lines of a
  /// text already checked as UTF-8 whole (`known_utf8`) are not checked again
  /// one by one: a piece of it cut at a line feed or a blank is UTF-8 as well.
  explicit SharedLine(PlainDoc& doc, bool known_utf8 = false) : doc_(doc), known_utf8_(known_utf8) {}

  /// Takes the next line; what was learnt of the last one is dropped.
  void reset(std::string_view line);
  std::string_view line() const { return line_; }

  /// Whether the line holds `needle`: printable ASCII without blanks, so the
  /// answer holds as well for the line with any blanks or line end cut off.
  /// An answer already known costs no search.
  bool contains(std::string_view needle);

  /// `doc` read from `body` (a view of the line, cut as its reader cuts it),
  /// or none when it does not read; a body already read is not read again.
  const PlainDoc* plain(std::string_view body);

 private:
  struct Known {
    std::string_view needle;
    bool found = false;
  };
  PlainDoc& doc_;
  bool known_utf8_ = false;
  std::string_view line_;
  std::array<Known, 16> known_{};
  std::size_t known_count_ = 0;
  std::string_view read_body_;
  bool read_ = false, read_ok_ = false;
};

/// Calls `f` with each line of `text`, split at line feeds (the feed not part
/// of it; the empty text after a last feed is no line).
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

/// Hands each line of `text` to `scan.line` through one shared line: a reader's
/// own pass over a whole transcript, as the pass that feeds several takes it.
template <class Scan>
void scan_lines(std::string_view text, Scan& scan) {
  PlainDoc doc;
  SharedLine shared(doc);
  each_line(text, [&](std::string_view line) {
    shared.reset(line);
    scan.line(shared);
  });
}

}  // namespace jiv::json_text
