/*
 * Converts pane screens, mouse events, guarded writes and selectors to compact JSON text and back.
 * The append overloads build on one another, a frame on its cells and a cell on its colours, and
 * write onto the end of the caller's string; the decode specialisations mirror them over a parsed
 * value and give up at the first part that does not fit. FrameText yields the same text as the
 * plain frame writer but keeps the last frame, its text and its row offsets between calls, and
 * rewrites the rows that differ. Those members describe one frame, so they must change together.
 */
#include "mux/wire/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "mux/wire/json_codec.h"

namespace jiv::proto {
namespace {

using codec::Decoded;
using codec::DecodeError;
using codec::Json;

// These tables are indexed by enumerator value when writing and searched by name when reading,
// where the position found is cast back to the enumeration. Their order must therefore be that of
// the enumerators in the header; swapping two names here would change the wire meaning in both
// directions without a compile error.
constexpr std::array<std::string_view, 3> kButton = {"Left", "Middle", "Right"};
constexpr std::array<std::string_view, 2> kBlockDir = {"Prev", "Next"};
constexpr std::array<std::string_view, 6> kMouseKind = {"Press", "Release", "Drag", "Move", "WheelUp", "WheelDown"};
constexpr std::array<std::string_view, 5> kWait = {"Quiet", "Matched", "Timeout", "PaneExited", "CommandDone"};

// Matches the whole name, case included, so "left" does not find "Left". The scan is linear, which
// suits tables of at most six names.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

DecodeError unknown_variant(std::string_view what, std::string_view name) {
  return "unknown variant `" + std::string(name) + "` of `" + std::string(what) + "`";
}

// An enumeration of unit variants only: a bare name, or the name keyed to null.
template <class E, std::size_t N>
Decoded<E> unit_enum(const Json& v, const std::array<std::string_view, N>& names, std::string_view what) {
  // The name is looked up before the payload is checked, so a misspelt variant is reported as
  // unknown even when it also carries a payload it should not have.
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(v, what));
  auto i = index_of(names, t.name);
  if (!i) return Err(unknown_variant(what, t.name));
  JIV_TRY(codec::unit_payload(t));
  return static_cast<E>(*i);
}

// Writes the name between quotes with no escaping, so it is for the fixed names of the tables
// above; free text such as an identity goes through codec::put_string.
void put_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// The key serves twice, to find the member and to name it in the error for a bad value. T sets the
// accepted range: a uint16_t field refuses 70000 instead of wrapping it.
template <class T>
Decoded<T> field_int(const Json& obj, std::string_view key) {
  JIV_ASSIGN_OR_RETURN(const Json* v, codec::required(obj, key));
  return codec::integer<T>(*v, key);
}

Decoded<bool> field_bool(const Json& obj, std::string_view key) {
  JIV_ASSIGN_OR_RETURN(const Json* v, codec::required(obj, key));
  return codec::boolean(*v, key);
}

}  // namespace

void append(std::string& out, Dir v) { records::write(out, v); }
void append(std::string& out, MouseButton v) { put_name(out, kButton[static_cast<std::size_t>(v)]); }
void append(std::string& out, BlockDir v) { put_name(out, kBlockDir[static_cast<std::size_t>(v)]); }

void append(std::string& out, const Rect& v) {
  out += "{\"x\":";
  codec::put_uint(out, v.x);
  out += ",\"y\":";
  codec::put_uint(out, v.y);
  out += ",\"rows\":";
  codec::put_uint(out, v.rows);
  out += ",\"cols\":";
  codec::put_uint(out, v.cols);
  out += '}';
}

std::string display(const Color& v) {
  switch (v.kind) {
    case Color::Kind::Default:
      return "Default";
    case Color::Kind::Indexed:
      return "Indexed(" + std::to_string(v.index) + ")";
    case Color::Kind::Rgb:
      return "Rgb(" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + ")";
  }
  // Reached only if `kind` holds a value outside its three enumerators; the switch has no default
  // label, so a compiler can warn when a new kind is not handled.
  return "Default";
}

namespace {

// A cell's text is built in a small buffer and appended once: cells are nearly
// all of a frame, and a frame is written for every screen a client is sent.
class CellText {
 public:
  // N counts the literal's terminating zero, hence N - 1 bytes. Neither this nor `ch` checks for
  // room: whatever is put in between two flushes has to fit in `buf_`.
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  // to_chars writes digits without a terminating zero and returns the position after the last one,
  // which becomes the next write position.
  void num(unsigned v) { p_ = std::to_chars(p_, end(), v).ptr; }
  void ch(char c) { *p_++ = c; }
  void colour(const Color& v) {
    switch (v.kind) {
      case Color::Kind::Default:
        lit("\"Default\"");
        return;
      case Color::Kind::Indexed:
        lit("{\"Indexed\":");
        num(v.index);
        ch('}');
        return;
      case Color::Kind::Rgb:
        lit("{\"Rgb\":[");
        num(v.r);
        ch(',');
        num(v.g);
        ch(',');
        num(v.b);
        lit("]}");
        return;
    }
  }
  // Rewinds after handing the text over, so the same object can go on collecting; `append` for a
  // cell relies on this when it flushes in the middle.
  void flush(std::string& out) {
    out.append(buf_, static_cast<std::size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:
  char* end() { return buf_ + sizeof buf_; }
  // The longest cell past its character: two RGB colours and three-digit flags.
  char buf_[96];
  // Points into this object's own buffer, so a CellText is used where it was made: a copy's `p_`
  // would still point into the source's buffer.
  char* p_ = buf_;
};

}  // namespace

// The longest text built without a flush between is 75 bytes: 8 for the opening and a plain
// character, 27 for each of two colours such as ,"fg":{"Rgb":[255,255,255]}, and 13 for
// three-digit flags and the closing brace. A new field or a wider number has to be counted against
// the 96 bytes of `buf_`.
void append(std::string& out, const Cell& v) {
  CellText t;
  t.lit("{\"c\":");
  // Printable ASCII other than the quote and the backslash stands for itself in JSON and stays in
  // the buffer. Control characters, 0x7f and everything above it go to the codec's character
  // writer.
  if (v.c >= 0x20 && v.c < 0x7f && v.c != U'"' && v.c != U'\\') {
    t.ch('"');
    t.ch(static_cast<char>(v.c));
    t.ch('"');
  } else {
    // put_char appends to `out` directly, so the text collected so far has to go there first;
    // otherwise the character would land ahead of its own key.
    t.flush(out);
    codec::put_char(out, v.c);
  }
  t.lit(",\"fg\":");
  t.colour(v.fg);
  t.lit(",\"bg\":");
  t.colour(v.bg);
  t.lit(",\"flags\":");
  t.num(v.flags);
  t.ch('}');
  t.flush(out);
}

// Shares CellText::colour with the cell writer, so a colour on its own and one inside a cell have
// the same text.
void append(std::string& out, const Color& v) {
  CellText t;
  t.colour(v);
  t.flush(out);
}

namespace {

// A frame's text in the pieces it is written in: the head, every cell's text
// joined by commas, and the tail with the cursor and scroll fields.
void append_frame_head(std::string& out, uint16_t rows, uint16_t cols) {
  out += "{\"rows\":";
  codec::put_uint(out, rows);
  out += ",\"cols\":";
  codec::put_uint(out, cols);
  out += ",\"cells\":[";
}

// Writes no comma before the first cell or after the last, so a caller that joins several
// stretches, as FrameText::write does row by row, adds the commas between them itself.
void append_cells(std::string& out, const Cell* cells, std::size_t n) {
  // A cell in the default colours is about fifty bytes.
  out.reserve(out.size() + n * 52 + 128);
  // A screen is mostly runs of like cells (blank rows, a word's letters in one
  // pen), so the text of a cell equal to the one before it is copied, a run's
  // copies doubling, rather than written out cell by cell again.
  for (std::size_t i = 0; i < n;) {
    if (i > 0) out += ',';
    // Taken after the comma, so the stretch copied for the rest of the run starts at the cell's
    // opening brace.
    const std::size_t text_at = out.size();
    append(out, cells[i]);
    std::size_t run = 1;
    while (i + run < n && cells[i + run] == cells[i]) ++run;
    // For a run of five default blanks the cell's text is 49 bytes. The second copy is made by
    // hand with its comma, which gives the first 50-byte ",cell" unit, and three remain: the loop
    // copies one unit, then two, ending at 5 * 49 + 4 = 249 bytes. A run of two leaves `left` at 0
    // and skips the loop.
    if (run > 1) {
      const std::size_t text = out.size() - text_at;
      // Makes room for the whole run at once, so the string does not have to reallocate while it
      // is being appended to from its own contents.
      out.reserve(out.size() + (run - 1) * (text + 1));
      out += ',';
      out.append(out, text_at, text);
      // From here on [unit_at, end) holds whole ",cell" units to copy.
      const std::size_t unit_at = text_at + text, unit = text + 1;
      for (std::size_t have = 1, left = run - 2; left > 0;) {
        // Taking no more than `have` units keeps the source inside text already written, and the
        // smaller `left` stops the last copy at the end of the run.
        const std::size_t take = std::min(have, left);
        out.append(out, unit_at, take * unit);
        have += take;
        left -= take;
      }
    }
    i += run;
  }
}

// The leading bracket closes the array append_frame_head opened, so head and tail make valid JSON
// only as a pair around the cells.
void append_frame_tail(std::string& out, const Frame& v) {
  out += "],\"cursor_row\":";
  codec::put_uint(out, v.cursor_row);
  out += ",\"cursor_col\":";
  codec::put_uint(out, v.cursor_col);
  out += ",\"cursor_visible\":";
  codec::put_bool(out, v.cursor_visible);
  out += ",\"scroll_offset\":";
  codec::put_uint(out, v.scroll_offset);
  out += '}';
}

}  // namespace

// The cells are written as they stand, whether or not there are rows * cols of them; the reader
// does not compare the counts either.
void append(std::string& out, const Frame& v) {
  append_frame_head(out, v.rows, v.cols);
  append_cells(out, v.cells.data(), v.cells.size());
  append_frame_tail(out, v);
}

namespace {

// Cells compared as the bytes of their members, which lie side by side from the
// character to the flags: every frame's rows are compared with the frame
// before's, and this is quicker than member by member.
static_assert(sizeof(Color) == 8 && offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 12 && offsetof(Cell, flags) == 20);
// 20 + 1 = 21 bytes, stopping after the flags: the cell's alignment leaves padding behind them,
// whose content is unspecified and could make equal cells look different. The assertion above
// makes sure there is no padding before that point; a member added to Cell has to be brought into
// both.
constexpr std::size_t kCellBytes = offsetof(Cell, flags) + sizeof(Cell::flags);

// Compares the colour components a kind does not use as well, as the defaulted operator== does, so
// both agree on which cells are equal.
bool same_cells(const Cell* a, const Cell* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::memcmp(a + i, b + i, kCellBytes) != 0) return false;
  return true;
}

}  // namespace

// Takes the frame by value because it ends up in `last_`; a caller that moves it in saves a copy
// of the cells. The views put in `pieces` point into this object's strings, which is why a
// following call ends their life.
void FrameText::write(Frame frame, const std::vector<uint64_t>& row_versions, std::vector<std::string_view>& pieces) {
  pieces.clear();
  const std::size_t cols = frame.cols, rows = frame.rows;
  if (cols == 0 || frame.cells.size() != rows * cols) {
    // Not a grid of rows: written whole, and nothing kept from it.
    whole_.clear();
    proto::append(whole_, frame);
    pieces.push_back(whole_);
    last_ = Frame{};
    // With `at_` empty its size cannot equal rows + 1, so the next grid frame takes the full
    // rewrite below. The very first call gets there the same way.
    at_.clear();
    versions_.clear();
    return;
  }
  // The rows' versions as this frame has them, 0 where not known.
  const bool versioned = row_versions.size() == rows;
  // One row's cells, after the comma that parts it from the row before.
  auto row_text = [&](std::string& out, std::size_t r) {
    // The comma belongs to the row after it, so a row's text can be replaced or copied as one
    // piece without touching its neighbours. Runs of like cells end at the row's edge here, but
    // the joined bytes are the same as for the whole frame written in one go.
    if (r > 0) out += ',';
    append_cells(out, frame.cells.data() + r * cols, cols);
  };
  // A frame of another size shares no rows with the one before.
  if (last_.rows != frame.rows || last_.cols != frame.cols || at_.size() != rows + 1) {
    cells_.clear();
    at_.assign(rows + 1, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      at_[r] = cells_.size();
      row_text(cells_, r);
    }
    // The extra entry gives the last row an end, so row r is [at_[r], at_[r + 1]) for every row.
    at_[rows] = cells_.size();
  } else {
    // A changed row whose text keeps its length (a key typed over a blank) is
    // written over its old text; from the first one that does not, the text
    // is put together anew from the old rows' text and the new rows'.
    bool moved = false;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t begin = at_[r], end = at_[r + 1];
      // The test against 0 keeps two unknown versions from counting as equal. `versions_` has one
      // entry per row here, since the size check above passed and each grid frame leaves it that
      // long.
      const bool same_version = versioned && row_versions[r] != 0 && row_versions[r] == versions_[r];
      const bool changed =
          !same_version && !same_cells(frame.cells.data() + r * cols, last_.cells.data() + r * cols, cols);
      if (changed) {
        row_.clear();
        row_text(row_, r);
      }
      if (!moved) {
        if (!changed) continue;
        // An "a" typed over a blank in the same pen is 49 bytes for 49, so the new text fits
        // exactly and no offset changes. Flags going from 1 to 65 add a byte, and every later row
        // would have to shift.
        if (row_.size() == end - begin) {
          std::memcpy(cells_.data() + begin, row_.data(), row_.size());
          continue;
        }
        moved = true;
        // The prefix already holds the rows patched in place above, and their offsets stay good
        // because none of them changed length. From here on `cells_` and `at_` are only read, so
        // `begin` and `end` keep naming the old text while the new one grows in `spare_`.
        spare_.assign(cells_, 0, begin);
        spare_at_ = at_;
      }
      spare_at_[r] = spare_.size();
      if (changed)
        spare_ += row_;
      else
        spare_.append(cells_, begin, end - begin);
    }
    if (moved) {
      spare_at_[rows] = spare_.size();
      // Swapping instead of copying also leaves the old buffers in `spare_` and `spare_at_`, where
      // their storage can be used again.
      cells_.swap(spare_);
      at_.swap(spare_at_);
    }
  }
  // Head and tail are short and written on every call, so a cursor that moves over unchanged cells
  // still shows up in the text.
  head_.clear();
  append_frame_head(head_, frame.rows, frame.cols);
  tail_.clear();
  append_frame_tail(tail_, frame);
  // The views are taken after the swap; taken earlier, the middle one could refer to the text that
  // was just replaced.
  pieces.push_back(head_);
  pieces.push_back(cells_);
  pieces.push_back(tail_);
  // Has to come after the row comparison and the head and tail, which all read `frame`. `rows` is
  // a copy and stays usable below.
  last_ = std::move(frame);
  // Without versions the entries become 0, so a later versioned frame cannot match numbers left
  // from an older one and compares its cells.
  if (versioned)
    versions_ = row_versions;
  else
    versions_.assign(rows, 0);
}

// Press, release and drag carry their button, as in {"Press":"Left"}; the others are a bare name
// and drop it. A Move holding Right therefore reads back with the default, Left.
void append(std::string& out, const MouseKind& v) {
  const std::string_view name = kMouseKind[static_cast<std::size_t>(v.kind)];
  switch (v.kind) {
    case MouseKind::Kind::Press:
    case MouseKind::Kind::Release:
    case MouseKind::Kind::Drag:
      out += "{\"";
      out += name;
      out += "\":";
      append(out, v.button);
      out += '}';
      return;
    default:
      put_name(out, name);
  }
}

void append(std::string& out, const MouseEvent& v) {
  out += "{\"row\":";
  codec::put_uint(out, v.row);
  out += ",\"col\":";
  codec::put_uint(out, v.col);
  out += ",\"kind\":";
  append(out, v.kind);
  out += '}';
}

void append(std::string& out, const PaneInputRequest& v) {
  out += "{\"request_id\":";
  codec::put_uint(out, v.request_id);
  out += ",\"pane\":";
  codec::put_uint(out, v.pane);
  out += ",\"expected_identity\":";
  codec::put_string(out, v.expected_identity);
  // The bytes go out as an array of decimal numbers, not as text, since they need not be valid
  // UTF-8: "hi" becomes [104,105].
  out += ",\"bytes\":[";
  for (std::size_t i = 0; i < v.bytes.size(); ++i) {
    if (i > 0) out += ',';
    codec::put_uint(out, v.bytes[i]);
  }
  out += "]}";
}

void append(std::string& out, const PaneInputResult& v) {
  out += "{\"request_id\":";
  codec::put_uint(out, v.request_id);
  out += ",\"pane_id\":";
  codec::put_uint(out, v.pane_id);
  out += ",\"result\":";
  // It is the presence of `error` that counts, not its length: an empty message is still written
  // as Err.
  if (v.error) {
    out += "{\"Err\":";
    codec::put_string(out, *v.error);
    out += '}';
  } else {
    out += "{\"Ok\":null}";
  }
  out += '}';
}

void append(std::string& out, const WaitOutcome& v) {
  if (v.kind != WaitOutcome::Kind::CommandDone) {
    put_name(out, kWait[static_cast<std::size_t>(v.kind)]);
    return;
  }
  // The `exit` key is written even when there is no value, as null, which the reader turns back
  // into none.
  out += "{\"CommandDone\":{\"exit\":";
  if (v.exit)
    codec::put_int(out, *v.exit);
  else
    out += "null";
  out += "}}";
}

void append(std::string& out, const BlockSel& v) {
  // Tests whether there is a number, not whether it is zero: 0 is an ordinary sequence number and
  // gives {"Seq":0}.
  if (!v.seq) {
    out += "\"Last\"";
    return;
  }
  out += "{\"Seq\":";
  codec::put_uint(out, *v.seq);
  out += '}';
}

template <>
Decoded<Dir> decode<Dir>(const Json& v) {
  return records::read<Dir>(v, records::Form::value);
}

template <>
Decoded<MouseButton> decode<MouseButton>(const Json& v) {
  return unit_enum<MouseButton>(v, kButton, "MouseButton");
}

template <>
Decoded<BlockDir> decode<BlockDir>(const Json& v) {
  return unit_enum<BlockDir>(v, kBlockDir, "BlockDir");
}

template <>
Decoded<Rect> decode<Rect>(const Json& v) {
  // The fields are read in this order and the first failure ends the read, so of several bad
  // fields the first one here is reported.
  JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "Rect"));
  Rect r;
  JIV_ASSIGN_OR_RETURN(r.x, field_int<uint16_t>(*o, "x"));
  JIV_ASSIGN_OR_RETURN(r.y, field_int<uint16_t>(*o, "y"));
  JIV_ASSIGN_OR_RETURN(r.rows, field_int<uint16_t>(*o, "rows"));
  JIV_ASSIGN_OR_RETURN(r.cols, field_int<uint16_t>(*o, "cols"));
  return r;
}

template <>
Decoded<Color> decode<Color>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(v, "Color"));
  Color c;
  if (t.name == "Default") {
    // Accepts "Default" and {"Default":null} alike; any other payload is an error, not something
    // to ignore.
    JIV_TRY(codec::unit_payload(t));
    return c;
  }
  if (t.name == "Indexed") {
    JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
    c.kind = Color::Kind::Indexed;
    JIV_ASSIGN_OR_RETURN(c.index, codec::integer<uint8_t>(*p, "Indexed"));
    return c;
  }
  if (t.name == "Rgb") {
    JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
    // Checked before the indexing below, which needs three elements to be there. The components
    // are then held to 0 to 255 by their uint8_t reads.
    if (!p->is_array() || p->size() != 3) return Err(DecodeError("`Rgb`: expected an array of 3 numbers"));
    c.kind = Color::Kind::Rgb;
    JIV_ASSIGN_OR_RETURN(c.r, codec::integer<uint8_t>((*p)[0], "Rgb"));
    JIV_ASSIGN_OR_RETURN(c.g, codec::integer<uint8_t>((*p)[1], "Rgb"));
    JIV_ASSIGN_OR_RETURN(c.b, codec::integer<uint8_t>((*p)[2], "Rgb"));
    return c;
  }
  return Err(unknown_variant("Color", t.name));
}

template <>
Decoded<Cell> decode<Cell>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "Cell"));
  Cell c;
  // `c` must hold exactly one character: "" and "ab" are refused, while an escaped surrogate pair
  // is one. Keys not asked for, here or in the other object readers, are passed over.
  JIV_ASSIGN_OR_RETURN(const Json* ch, codec::required(*o, "c"));
  JIV_ASSIGN_OR_RETURN(c.c, codec::character(*ch, "c"));
  JIV_ASSIGN_OR_RETURN(const Json* fg, codec::required(*o, "fg"));
  JIV_ASSIGN_OR_RETURN(c.fg, decode<Color>(*fg));
  JIV_ASSIGN_OR_RETURN(const Json* bg, codec::required(*o, "bg"));
  JIV_ASSIGN_OR_RETURN(c.bg, decode<Color>(*bg));
  JIV_ASSIGN_OR_RETURN(c.flags, field_int<uint8_t>(*o, "flags"));
  return c;
}

template <>
Decoded<Frame> decode<Frame>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "Frame"));
  Frame f;
  JIV_ASSIGN_OR_RETURN(f.rows, field_int<uint16_t>(*o, "rows"));
  JIV_ASSIGN_OR_RETURN(f.cols, field_int<uint16_t>(*o, "cols"));
  JIV_ASSIGN_OR_RETURN(const Json* cells, codec::required(*o, "cells"));
  if (!cells->is_array()) return Err(DecodeError("`cells`: expected an array"));
  f.cells.reserve(cells->size());
  for (const Json& c : *cells) {
    JIV_ASSIGN_OR_RETURN(Cell cell, decode<Cell>(c));
    f.cells.push_back(cell);
  }
  JIV_ASSIGN_OR_RETURN(f.cursor_row, field_int<uint16_t>(*o, "cursor_row"));
  JIV_ASSIGN_OR_RETURN(f.cursor_col, field_int<uint16_t>(*o, "cursor_col"));
  JIV_ASSIGN_OR_RETURN(f.cursor_visible, field_bool(*o, "cursor_visible"));
  // The one field of a frame that may be missing, in which case it stays 0. When it is there it
  // has to be a valid uint16_t like the rest.
  if (const Json* s = codec::member(*o, "scroll_offset")) {
    JIV_ASSIGN_OR_RETURN(f.scroll_offset, codec::integer<uint16_t>(*s, "scroll_offset"));
  }
  return f;
}

template <>
Decoded<MouseKind> decode<MouseKind>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(v, "MouseKind"));
  auto i = index_of(kMouseKind, t.name);
  if (!i) return Err(unknown_variant("MouseKind", t.name));
  MouseKind k;
  k.kind = static_cast<MouseKind::Kind>(*i);
  // The first three kinds, Press, Release and Drag, carry a button. This rests on their place in
  // both `kMouseKind` and the enumeration, and has to stay in step with the switch in the writer.
  if (*i < 3) {
    JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
    JIV_ASSIGN_OR_RETURN(k.button, decode<MouseButton>(*p));
  } else {
    JIV_TRY(codec::unit_payload(t));
  }
  return k;
}

namespace {

// A carried record given as an array of its values in field order: exactly one
// per field, or the read is refused.
Decoded<const Json*> record_array(const Json& v, std::size_t fields, std::string_view what) {
  // The callers have already found `v` to be an array. This count is what makes their fixed
  // indexes valid, so it must run before them.
  if (v.size() != fields)
    return Err(DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(what) +
                           " with " + std::to_string(fields) + " elements"));
  return &v;
}

}  // namespace

template <>
Decoded<MouseEvent> decode<MouseEvent>(const Json& v) {
  MouseEvent e;
  // Takes [3,4,{"Press":"Left"}] as well as the object with named keys. The writer produces the
  // object form, so an array does not come back as it went in.
  if (v.is_array()) {
    JIV_TRY(record_array(v, 3, "MouseEvent"));
    JIV_ASSIGN_OR_RETURN(e.row, codec::integer<uint16_t>(v[0], "row"));
    JIV_ASSIGN_OR_RETURN(e.col, codec::integer<uint16_t>(v[1], "col"));
    JIV_ASSIGN_OR_RETURN(e.kind, decode<MouseKind>(v[2]));
    return e;
  }
  JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "MouseEvent"));
  JIV_ASSIGN_OR_RETURN(e.row, field_int<uint16_t>(*o, "row"));
  JIV_ASSIGN_OR_RETURN(e.col, field_int<uint16_t>(*o, "col"));
  JIV_ASSIGN_OR_RETURN(const Json* k, codec::required(*o, "kind"));
  JIV_ASSIGN_OR_RETURN(e.kind, decode<MouseKind>(*k));
  return e;
}

template <>
Decoded<PaneInputRequest> decode<PaneInputRequest>(const Json& v) {
  PaneInputRequest r;
  // Set by whichever form is read, so both share the checks and the loop below. It points into `v`
  // and is not kept past this call.
  const Json* bytes = nullptr;
  if (v.is_array()) {
    JIV_TRY(record_array(v, 4, "PaneInputRequest"));
    JIV_ASSIGN_OR_RETURN(r.request_id, codec::integer<uint64_t>(v[0], "request_id"));
    JIV_ASSIGN_OR_RETURN(r.pane, codec::integer<uint64_t>(v[1], "pane"));
    JIV_ASSIGN_OR_RETURN(r.expected_identity, codec::string(v[2], "expected_identity"));
    bytes = &v[3];
  } else {
    JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "PaneInputRequest"));
    JIV_ASSIGN_OR_RETURN(r.request_id, field_int<uint64_t>(*o, "request_id"));
    JIV_ASSIGN_OR_RETURN(r.pane, field_int<uint64_t>(*o, "pane"));
    JIV_ASSIGN_OR_RETURN(const Json* id, codec::required(*o, "expected_identity"));
    JIV_ASSIGN_OR_RETURN(r.expected_identity, codec::string(*id, "expected_identity"));
    JIV_ASSIGN_OR_RETURN(bytes, codec::required(*o, "bytes"));
  }
  if (!bytes->is_array()) return Err(DecodeError("`bytes`: expected an array of numbers 0 to 255"));
  r.bytes.reserve(bytes->size());
  for (const Json& b : *bytes) {
    // One element outside 0 to 255 refuses the whole request, so a cut or altered byte string is
    // never returned.
    JIV_ASSIGN_OR_RETURN(uint8_t byte, codec::integer<uint8_t>(b, "bytes"));
    r.bytes.push_back(byte);
  }
  return r;
}

template <>
Decoded<PaneInputResult> decode<PaneInputResult>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(v, "PaneInputResult"));
  PaneInputResult r;
  JIV_ASSIGN_OR_RETURN(r.request_id, field_int<uint64_t>(*o, "request_id"));
  JIV_ASSIGN_OR_RETURN(r.pane_id, field_int<uint64_t>(*o, "pane_id"));
  JIV_ASSIGN_OR_RETURN(const Json* res, codec::required(*o, "result"));
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(*res, "result"));
  // Ok leaves `error` unset, which is how this record says the write took place.
  if (t.name == "Ok") {
    JIV_TRY(codec::unit_payload(t));
  } else if (t.name == "Err") {
    JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
    JIV_ASSIGN_OR_RETURN(r.error, codec::string(*p, "Err"));
  } else {
    return Err(unknown_variant("result", t.name));
  }
  return r;
}

template <>
Decoded<WaitOutcome> decode<WaitOutcome>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(v, "WaitOutcome"));
  auto i = index_of(kWait, t.name);
  if (!i) return Err(unknown_variant("WaitOutcome", t.name));
  WaitOutcome w;
  w.kind = static_cast<WaitOutcome::Kind>(*i);
  if (w.kind != WaitOutcome::Kind::CommandDone) {
    JIV_TRY(codec::unit_payload(t));
    return w;
  }
  // The fields as an object, or as an array in declaration order.
  constexpr std::string_view what = "struct variant WaitOutcome::CommandDone";
  JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
  const Json* e = nullptr;
  if (p->is_array()) {
    // The two refusals differ in wording, and together they leave exactly one element, which the
    // index below depends on.
    if (p->size() > 1)
      return Err(DecodeError("invalid length " + std::to_string(p->size()) + ", expected fewer elements in array"));
    if (p->empty()) return Err(DecodeError("invalid length 0, expected " + std::string(what) + " with 1 element"));
    e = &(*p)[0];
  } else {
    JIV_ASSIGN_OR_RETURN(const Json* o, codec::object(*p, what));
    e = codec::member(*o, "exit");
  }
  // A missing `exit`, a null one and an object with other keys, such as {"code":1}, all read as no
  // exit status. A value that is there must fit int32_t.
  if (e != nullptr && !e->is_null()) {
    JIV_ASSIGN_OR_RETURN(w.exit, codec::integer<int32_t>(*e, "exit"));
  }
  return w;
}

// An unset `seq` stands for Last, so that branch returns the selector as it was constructed.
template <>
Decoded<BlockSel> decode<BlockSel>(const Json& v) {
  JIV_ASSIGN_OR_RETURN(codec::Tagged t, codec::tagged(v, "BlockSel"));
  BlockSel s;
  if (t.name == "Last") {
    JIV_TRY(codec::unit_payload(t));
    return s;
  }
  if (t.name == "Seq") {
    JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(t));
    JIV_ASSIGN_OR_RETURN(s.seq, codec::integer<uint64_t>(*p, "Seq"));
    return s;
  }
  return Err(unknown_variant("BlockSel", t.name));
}

}  // namespace jiv::proto
