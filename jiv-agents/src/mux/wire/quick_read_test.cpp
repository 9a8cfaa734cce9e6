/*
 * Holds the scanners for client and server messages, and the memo that reads a pane's frame
 * against its last one, to the answers of the general road. Hand-written tables state whether the
 * scanner itself takes a body and whether the reader accepts it. Generated tests encode a random
 * message, scan the text and compare the result with what was sent, and small bodies are then
 * damaged byte by byte. The memo keeps state between calls, so its tests first feed it earlier
 * frames and then compare its answer with a read that has no memory. The random seeds are fixed,
 * so a failing round comes back on the next run.
 */
#include "mux/wire/internal/quick_read.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "mux/wire/frame.h"
#include "mux/wire/messages.h"

namespace jiv::proto {
namespace {

// The general road: a parsed tree, then the typed reader over it.
template <class M>
Result<M, ProtoError> general(std::string_view body) {
  // This calls the `decode_message` that takes a tree, while `expect_same_answer` calls the one
  // that takes the body's text. Passing the text here would compare that reader with itself.
  auto v = parse_body(body);
  if (!v) return Err(v.error());
  return decode_message<M>(*v);
}

// The frame reader must answer exactly as the general road does: the same
// message, or the same refusal in the same words.
template <class M>
void expect_same_answer(std::string_view body) {
  const auto fast = decode_message<M>(body);
  const auto slow = general<M>(body);
  // Must stop here on a mismatch, because the branches below read a value or an error out of both
  // results. It leaves only this helper; the caller runs on unless it checks for failure.
  ASSERT_EQ(fast.has_value(), slow.has_value()) << body;
  if (slow) {
    EXPECT_TRUE(*fast == *slow) << body;
  } else {
    // A refusal has to match in kind and in wording, so a fast road that rightly refuses a body
    // but words it differently fails as well.
    EXPECT_EQ(fast.error().kind, slow.error().kind) << body;
    EXPECT_EQ(fast.error().detail, slow.error().detail) << body;
  }
}

// Drops the four bytes in front of a frame's body. A failed encode is recorded as a test failure
// and gives an empty string, so callers that index into the body must check for that first.
std::string body_of(const Result<std::string, ProtoError>& frame) {
  EXPECT_TRUE(frame.has_value());
  return frame ? frame->substr(4) : std::string();
}

ClientMsg input(Bytes bytes) { return ClientMsg{ClientVariant::Input, {Value(std::move(bytes))}}; }

// The pane id comes first and the frame second; the generated test relies on this when it takes
// the frame back out of `fields[1]`.
ServerMsg frame_msg(uint64_t pane, Frame f) { return ServerMsg{ServerVariant::Frame, {Value(pane), Value(std::move(f))}}; }

// Null unless the message has exactly one field and it holds bytes. The pointer leads into `m`.
const Bytes* bytes_of(const ClientMsg& m) {
  return m.fields.size() == 1 ? std::get_if<Bytes>(&m.fields[0].data) : nullptr;
}

TEST(MuxQuickRead, InputBodiesReadAsTheGeneralReaderReadsThem) {
  using namespace std::string_view_literals;
  struct Case {
    // A view is enough, as the bodies are literals. Those with a zero byte inside need the `sv`
    // suffix: built from a plain pointer, the view would end at the first zero.
    std::string_view body;
    bool scanned;  // the compact form, read without a tree
    bool accepted;
    Bytes bytes;
  };
  // `-0`, `1.0` and `1e2` are well-formed JSON numbers and still refused as bytes, so the scanner
  // may not take them for their value. `[1,22,3 ,24,...]` is the opposite case: the space is legal
  // JSON, so the scanner declines the body and the general reader accepts it.
  const std::vector<Case> cases = {
      {R"({"Input":[104,105]})", true, true, {104, 105}},
      {R"({"Input":[]})", true, true, {}},
      {R"({"Input":[0,255,10,0]})", true, true, {0, 255, 10, 0}},
      {R"({"Input":[256]})", false, false, {}},
      {R"({"Input":[1000]})", false, false, {}},
      {R"({"Input":[99999999999999999999999]})", false, false, {}},
      {R"({"Input":[-1]})", false, false, {}},
      {R"({"Input":[-0]})", false, false, {}},
      {R"({"Input":[1.0]})", false, false, {}},
      {R"({"Input":[1.5]})", false, false, {}},
      {R"({"Input":[1e2]})", false, false, {}},
      {R"({"Input":[01]})", false, false, {}},
      {R"({"Input":[00]})", false, false, {}},
      {R"({"Input":[+1]})", false, false, {}},
      {R"({"Input":[1,]})", false, false, {}},
      {R"({"Input":[,1]})", false, false, {}},
      {R"({"Input":[1,,2]})", false, false, {}},
      {R"({"Input":["a"]})", false, false, {}},
      {R"({"Input":[true]})", false, false, {}},
      {R"({"Input":[null]})", false, false, {}},
      {R"({"Input":[[1]]})", false, false, {}},
      {R"({"Input":1})", false, false, {}},
      {R"({"Input":null})", false, false, {}},
      {R"({"Input":[1,2)", false, false, {}},
      {R"({"Input":[1,2])", false, false, {}},
      {R"({"Input":[1,2]}})", false, false, {}},
      {R"({"Input":[1,2]}x)", false, false, {}},
      {R"({"Input":[1,2],"x":1})", false, false, {}},
      // Long enough to be read several numbers at a time: each fault still refuses.
      {R"({"Input":[1,22,133,244,5,66,177,255,0,9]})", true, true, {1, 22, 133, 244, 5, 66, 177, 255, 0, 9}},
      {R"({"Input":[1,22,133,256,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,1333,24,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,033,24,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,00,24,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,,24,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,x3,24,5,66,177,255]})", false, false, {}},
      {R"({"Input":[1,22,3 ,24,5,66,177,255]})", false, true, {1, 22, 3, 24, 5, 66, 177, 255}},
      {R"({"Input":[1,22,133,244,5,66,]})", false, false, {}},
      // Bytes that are no number's text where one is read four bytes at a time.
      {"{\"Input\":[1,\0\0,24,5,66,177,255]}"sv, false, false, {}},
      {"{\"Input\":[1,\0\0\0\0,5,66,177,255]}"sv, false, false, {}},
      {"{\"Input\":[1,\xff\xff\xff\xff,5,66,177,255]}", false, false, {}},
      {"{\"Input\":[1,2\xff\xff,5,66,177,255]}", false, false, {}},
      {R"({"Input":[1,22,133,244,5,166,]})", false, false, {}},
      {R"({"Input":[1],"Input":[2]})", false, false, {}},
      {R"({"Input" :[1]})", false, true, {1}},
      {R"({ "Input":[ 1 , 2 ] })", false, true, {1, 2}},
      {"{\"Input\":[1]}\n", false, true, {1}},
      {"\t{\"Input\":[1]}", false, true, {1}},
      {R"({"\u0049nput":[7]})", false, true, {7}},
      {R"({"Input":[7]} )", false, true, {7}},
      {R"("Input")", false, false, {}},
      {R"({"Inputs":[1]})", false, false, {}},
      {"", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The scanner is asked directly because `decode_message` gives the same answer by either road;
    // this line alone shows which one was open to the body.
    EXPECT_EQ(quick::client(c.body).has_value(), c.scanned);
    expect_same_answer<ClientMsg>(c.body);
    const auto m = decode_message<ClientMsg>(c.body);
    ASSERT_EQ(m.has_value(), c.accepted) << (m ? "" : m.error().message());
    if (m) {
      ASSERT_NE(bytes_of(*m), nullptr);
      // The expected bytes are written out by hand, so a mistake shared by both roads still shows
      // up.
      EXPECT_EQ(*bytes_of(*m), c.bytes);
    }
  }
}

// One row of a server table: whether the scanner takes the body, and whether
// the reader accepts it, answering as the general road does; gives what it read.
std::optional<ServerMsg> read_server_row(std::string_view body, bool scanned, bool accepted) {
  // As with the client table, the scanner is called by itself so that a body silently falling back
  // to the general reader is noticed.
  EXPECT_EQ(quick::server(body).has_value(), scanned);
  expect_same_answer<ServerMsg>(body);
  auto m = decode_message<ServerMsg>(body);
  EXPECT_EQ(m.has_value(), accepted) << (m ? "" : m.error().message());
  // A refused body gives nothing, so a caller that wants the message has to test for it, even in a
  // row marked accepted.
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The cells are raw text and the size stays at 1 row by 2 columns however many are given. An empty
// list is still accepted, so neither reader compares the number of cells with rows times columns.
std::string frame_body(std::string_view cells) {
  return R"({"Frame":{"pane_id":3,"frame":{"rows":1,"cols":2,"cells":[)" + std::string(cells) +
         R"(],"cursor_row":0,"cursor_col":1,"cursor_visible":true,"scroll_offset":0}}})";
}

TEST(MuxQuickRead, FrameCellsReadAsTheGeneralReaderReadsThem) {
  const std::string a = R"({"c":"a","fg":"Default","bg":"Default","flags":0})";
  struct Case {
    std::string body;
    bool scanned;
    bool accepted;
  };
  // The refused characters each break UTF-8 in another way: `c0 af` is an overlong form, `ed a0
  // 80` a surrogate, `f4 90 80 80` lies past U+10FFFF and `e2 94` lacks its last byte. Leaving out
  // `flags` is refused, whereas a frame without `scroll_offset` is declined by the scanner and
  // accepted by the general reader.
  const std::vector<Case> cases = {
      {frame_body(a + "," + a), true, true},
      {frame_body(""), true, true},
      {frame_body(R"({"c":"\"","fg":{"Indexed":12},"bg":{"Rgb":[1,2,255]},"flags":65})"), true, true},
      {frame_body(R"({"c":"\\","fg":"Default","bg":"Default","flags":0})"), true, true},
      {frame_body("{\"c\":\"\xc3\xa9\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), true, true},
      {frame_body("{\"c\":\"\xe2\x94\x80\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), true, true},
      {frame_body("{\"c\":\"\xf0\x9f\x98\x80\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":32}"), true, true},
      // Escapes and forms the scanner leaves to the general reader.
      {frame_body(R"({"c":"\u0041","fg":"Default","bg":"Default","flags":0})"), false, true},
      {frame_body(R"({"c":"\/","fg":"Default","bg":"Default","flags":0})"), false, true},
      {frame_body(R"({"c":"\u001b","fg":"Default","bg":"Default","flags":0})"), false, true},
      {frame_body(R"({"c":"\ud83d\ude00","fg":"Default","bg":"Default","flags":0})"), false, true},
      {frame_body(R"({"fg":"Default","c":"a","bg":"Default","flags":0})"), false, true},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":0 })"), false, true},
      {frame_body(R"({"c":"a","fg":{"Default":null},"bg":"Default","flags":0})"), false, true},
      // Refused, as before.
      {frame_body(R"({"c":"ab","fg":"Default","bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"","fg":"Default","bg":"Default","flags":0})"), false, false},
      {frame_body("{\"c\":\"\x01\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body("{\"c\":\"\xc0\xaf\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body("{\"c\":\"\xed\xa0\x80\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body("{\"c\":\"\xf4\x90\x80\x80\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body("{\"c\":\"\xe2\x94\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body("{\"c\":\"\xff\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"), false, false},
      {frame_body(R"({"c":"\x","fg":"Default","bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":256})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":-1})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":1.0})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":01})"), false, false},
      {frame_body(R"({"c":"a","fg":{"Indexed":256},"bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"a","fg":{"Rgb":[1,2]},"bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"a","fg":{"Rgb":[1,2,3,4]},"bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"a","fg":"Blue","bg":"Default","flags":0})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default","flags":0,"flags":1})"), false, false},
      {frame_body(R"({"c":"a","fg":"Default","bg":"Default"})"), false, false},
      {frame_body(a + ","), false, false},
      {frame_body(a + ",," + a), false, false},
      {R"({"Frame":{"pane_id":18446744073709551615,"frame":{"rows":65535,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false,"scroll_offset":65535}}})",
       true, true},
      {R"({"Frame":{"pane_id":18446744073709551616,"frame":{"rows":1,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false,"scroll_offset":0}}})",
       false, false},
      {R"({"Frame":{"pane_id":1,"frame":{"rows":65536,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false,"scroll_offset":0}}})",
       false, false},
      {R"({"Frame":{"pane_id":1,"frame":{"rows":1,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false}}})",
       false, true},
      {R"({"Frame":{"pane_id":1,"frame":{"rows":1,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":0,"scroll_offset":0}}})",
       false, false},
      {frame_body(a) + " ", false, true},
      {frame_body(a) + "}", false, false},
      {frame_body(a).substr(0, 60), false, false},
  };
  for (const Case& c : cases) {
    // The message that comes back is dropped: the table names no expected frame, and the helper
    // has already compared the two roads.
    SCOPED_TRACE(c.body);
    (void)read_server_row(c.body, c.scanned, c.accepted);
  }
}

char32_t random_char(std::mt19937& rng) {
  // Covers one to four bytes of UTF-8 and its borders: U+07FF is the last two-byte character,
  // U+FFFF the last of three and U+10FFFF the last of all. Quote and backslash need an escape the
  // scanner reads; U+001B and U+0001 need one it leaves alone.
  static const char32_t kChars[] = {U'a', U' ', U'"', U'\\', U'/', U'\x1b', U'\x7f', U'\u00e9', U'\u2500', U'\U0001F600',
                                    U'\u00a0', U'\x01', U'~', U'0', U'\u07ff', U'\uffff', U'\U0010FFFF'};
  return kChars[rng() % std::size(kChars)];
}

Color random_color(std::mt19937& rng) {
  // Only the fields of the chosen kind are set. The JSON form carries no others, as in
  // `{"Indexed":12}`, so a stray value would be lost on the way out and back.
  Color c;
  switch (rng() % 3) {
    case 0:
      break;
    case 1:
      c.kind = Color::Kind::Indexed;
      // The cast keeps the low eight bits, which gives the full range 0 to 255.
      c.index = static_cast<uint8_t>(rng());
      break;
    default:
      c.kind = Color::Kind::Rgb;
      c.r = static_cast<uint8_t>(rng());
      c.g = static_cast<uint8_t>(rng());
      c.b = static_cast<uint8_t>(rng());
  }
  return c;
}

Frame random_frame(std::mt19937& rng, uint16_t rows, uint16_t cols) {
  Frame f;
  f.rows = rows;
  f.cols = cols;
  // With no rows or no columns the loop does not run and the frame has an empty cell list, a case
  // the tests want.
  for (int i = 0; i < rows * cols; ++i) {
    // Runs of like cells, as screens have them, next to cells that differ.
    if (!f.cells.empty() && rng() % 3 == 0) {
      f.cells.push_back(f.cells.back());
      continue;
    }
    Cell c;
    c.c = random_char(rng);
    c.fg = random_color(rng);
    c.bg = random_color(rng);
    // About three cells in four carry no flags; the rest get any byte value.
    c.flags = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    f.cells.push_back(c);
  }
  // The added one lets the cursor stand just past the last row, and keeps the remainder defined
  // for an empty frame: with 0 rows it is taken by 1 and gives 0.
  f.cursor_row = static_cast<uint16_t>(rng() % (rows + 1));
  f.cursor_col = static_cast<uint16_t>(rng() % (cols + 1));
  f.cursor_visible = rng() % 2 == 0;
  f.scroll_offset = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : 0);
  return f;
}

// Each body changed at every byte: cut there, the byte replaced by each of a
// few that matter to JSON, a space put in front of it.
template <class M>
void expect_same_answer_when_mutated(const std::string& body) {
  // Each entry is one byte, so a swap keeps the body's length. `\x80` is a continuation byte with
  // no lead and `\xc3` a lead that wants one more byte.
  static const std::string_view kSwaps[] = {" ", "0", "9", "-", ".", "e", "\"", "\\", ",", "]", "}", "\x80", "\xc3", "x"};
  // Sixteen bodies are tried at each position: one cut, fourteen swaps and one added space. A body
  // of 300 bytes thus costs 4800 comparisons, which is why callers pass only a few small ones.
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Position 0 gives the empty body.
    expect_same_answer<M>(std::string_view(body).substr(0, i));
    for (std::string_view swap : kSwaps) {
      std::string changed = body;
      changed.replace(i, 1, swap);
      expect_same_answer<M>(changed);
    }
    std::string spaced = body;
    // What the space does depends on where it lands: between tokens the body stays valid but is no
    // longer compact, in a string it changes the value, and within a number it breaks the text.
    // The general road says which.
    spaced.insert(i, 1, ' ');
    expect_same_answer<M>(spaced);
    // The assertion in `expect_same_answer` leaves only that helper, so this check is what ends
    // the run at the first position that fails.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MuxQuickRead, GeneratedFramesReadAsTheGeneralReaderReadsThem) {
  std::mt19937 rng(20261230);
  for (int round = 0; round < 200; ++round) {
    // Rows run from 0 to 4 and columns from 0 to 6, so frames without cells turn up too.
    const auto rows = static_cast<uint16_t>(rng() % 5), cols = static_cast<uint16_t>(rng() % 7);
    // About a third of the pane ids use all 64 bits. The first draw is widened before the shift,
    // as a 32-bit value cannot be shifted by 32.
    const ServerMsg sent = frame_msg(rng() % 3 == 0 ? uint64_t{rng()} << 32 | rng() : rng() % 10,
                                     random_frame(rng, rows, cols));
    const std::string body = body_of(encode_msg(sent));
    SCOPED_TRACE(body);
    // The writer's own text is always the scanned form, unless a cell holds a
    // control character, which it writes as an escape.
    bool escaped = false;
    // U+007F is not counted, since it is written as it stands. Quote and backslash are not either:
    // they are escaped, but in the two-character form the scanner reads.
    for (const Cell& c : std::get<Frame>(sent.fields[1].data).cells) escaped |= c.c < 0x20;
    const auto scanned = quick::server(body);
    // Checked in both directions: a plain frame must be scanned, and one with a control character
    // must be declined.
    EXPECT_EQ(scanned.has_value(), !escaped);
    if (scanned) {
      EXPECT_TRUE(*scanned == sent);
    }
    expect_same_answer<ServerMsg>(body);
    // Limited to the first rounds and to four cells at most, because the work grows with the
    // body's length times the variants tried at each byte.
    if (round < 20 && rows * cols <= 4) expect_same_answer_when_mutated<ServerMsg>(body);
    if (HasFailure()) return;
  }
}

// A frame read against its pane's last one answers as the frame read whole, and
// a body the memo does not read is left whole for the general reader.
void expect_memo_answers_as_whole(quick::FrameMemo& memo, const std::string& body) {
  // The memo gets a copy of its own, since it may take the string over; `body` stays intact for
  // the second read and for the messages.
  std::string given = body;
  const auto remembered = memo.server(std::move(given));
  const auto whole = quick::server(body);
  ASSERT_EQ(remembered.has_value(), whole.has_value()) << body;
  if (whole) {
    EXPECT_TRUE(*remembered == *whole) << body;
  } else {
    // Reading `given` after the move is intended: a declined body must be left in the caller's
    // string unchanged, or the general reader would have nothing to read.
    EXPECT_EQ(given, body);
  }
}

// Edits a screen the way programs do: a cell typed, a run rewritten, a row
// scrolled in, a wide character where a narrow one was, the cursor moved.
void edit(std::mt19937& rng, Frame& f) {
  // May be 0 for a frame without rows or columns. The cases that pick a cell test it first,
  // because a remainder by zero is undefined.
  const std::size_t n = f.cells.size();
  switch (rng() % 6) {
    case 0:
      if (n) f.cells[rng() % n].c = random_char(rng);
      break;
    case 1:
      // Recolours up to four cells picked at random; the same one can be hit twice.
      for (int i = 0, k = static_cast<int>(rng() % 5); n && i < k; ++i) f.cells[rng() % n].fg = random_color(rng);
      break;
    case 2:
      // Output scrolls the screen up by a few rows.
      for (int k = static_cast<int>(1 + rng() % 3); k > 0 && f.cols && n >= f.cols; --k) {
        // Cells lie row after row, so dropping the first `cols` and adding as many at the end
        // scrolls by one row and keeps the count. With 2 rows of 3, cells 0 to 2 go, the old
        // second row becomes the first, and three new cells follow.
        f.cells.erase(f.cells.begin(), f.cells.begin() + f.cols);
        for (int i = 0; i < f.cols; ++i) f.cells.push_back(Cell{random_char(rng), {}, {}, 0});
      }
      break;
    case 3:
      // U+1F600 takes four bytes in the body and `x` one, so the text after this cell can shift by
      // three bytes against the pane's last frame while the number of cells stays the same.
      if (n) f.cells[rng() % n].c = rng() % 2 ? U'\U0001F600' : U'x';
      break;
    case 4:
      f.cursor_col = static_cast<uint16_t>(rng() % (f.cols + 1));
      f.cursor_visible = !f.cursor_visible;
      break;
    default:
      break;  // the same screen again
  }
}

TEST(MuxQuickRead, FramesReadAgainstTheirPanesLastOnesAnswerAsReadWhole) {
  std::mt19937 rng(88);
  // One memo serves the whole run, so each answer may depend on the frames before it.
  quick::FrameMemo memo;
  // More panes than the memo keeps, so some are read whole after being dropped.
  constexpr uint64_t kPanes = quick::FrameMemo::kPanes + 4;
  // The index is the pane id. Each entry holds the screen that pane was last sent, so its next
  // body differs from that by a single edit.
  std::vector<Frame> screens(kPanes);
  for (auto& f : screens) f = random_frame(rng, static_cast<uint16_t>(1 + rng() % 6), static_cast<uint16_t>(1 + rng() % 9));
  for (int step = 0; step < 4000; ++step) {
    // A few busy panes, now and then any of them.
    const uint64_t pane = rng() % 4 == 0 ? rng() % kPanes : rng() % 3;
    Frame& f = screens[pane];
    // One step in forty replaces the screen with an unrelated one, often of another size and
    // sometimes empty, so the memo's last frame is of little help.
    if (rng() % 40 == 0)
      f = random_frame(rng, static_cast<uint16_t>(rng() % 6), static_cast<uint16_t>(rng() % 9));
    else
      edit(rng, f);
    std::string body = body_of(encode_msg(frame_msg(pane, f)));
    if (rng() % 25 == 0 && !body.empty()) {
      // A damaged body among them.
      const std::size_t at = rng() % body.size();
      // Only the text is damaged. `screens` keeps the sound frame, so the pane's next body follows
      // one the memo may have refused.
      body[at] = "]}\",0 x"[rng() % 7];
    }
    SCOPED_TRACE(body);
    expect_memo_answers_as_whole(memo, body);
    if (HasFailure()) return;
  }
}

TEST(MuxQuickRead, AFrameDamagedAfterItsPanesLastAnswersAsReadWhole) {
  static const std::string_view kSwaps[] = {" ", "0", "9", "-", "\"", "\\", ",", "]", "}", "{", "\xc3", "x"};
  std::mt19937 rng(89);
  for (int round = 0; round < 12; ++round) {
    Frame before;
    // Drawn again until the scanner takes it. A cell with a control character makes it decline,
    // and the memo would then have no last frame to read against.
    do before = random_frame(rng, 2, 3);
    while (!quick::server(body_of(encode_msg(frame_msg(1, before)))));
    Frame after = before;
    edit(rng, after);
    const std::string last = body_of(encode_msg(frame_msg(1, before)));
    // Every third round the body belongs to pane 2 while the memo has only seen pane 1, so there
    // is no last frame to lean on. In the other rounds it is pane 1's own next frame.
    const std::string body = body_of(encode_msg(frame_msg(round % 3 == 0 ? 2 : 1, after)));
    SCOPED_TRACE(last + "\n" + body);
    const auto against_last = [&](const std::string& changed) {
      // A new memo for each body, so that an accepted variant cannot become the last frame for the
      // one after it.
      quick::FrameMemo memo;
      ASSERT_TRUE(memo.server(std::string(last)).has_value());
      expect_memo_answers_as_whole(memo, changed);
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
      against_last(body.substr(0, i));
      for (std::string_view swap : kSwaps) {
        std::string changed = body;
        changed.replace(i, 1, swap);
        against_last(changed);
      }
      std::string spaced = body;
      spaced.insert(i, 1, ' ');
      against_last(spaced);
      if (HasFailure()) return;
    }
    // The loop changes, cuts or inserts before an existing byte, so a byte after the finished body
    // has to be tried on its own.
    against_last(body + "]");
  }
}

TEST(MuxQuickRead, GeneratedInputReadsAsTheGeneralReaderReadsIt) {
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    // Lengths run from 0 to 39, which covers the empty list as well as lists long enough to be
    // read several numbers at a time.
    Bytes bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const ClientMsg sent = input(bytes);
    const std::string body = body_of(encode_msg(sent));
    SCOPED_TRACE(body);
    const auto scanned = quick::client(body);
    // Unlike frames, there is no exception to allow for: byte lists hold no characters, so nothing
    // in them is written as an escape.
    ASSERT_TRUE(scanned.has_value());
    EXPECT_TRUE(*scanned == sent);
    if (round < 10) expect_same_answer_when_mutated<ClientMsg>(body);
    if (HasFailure()) return;
  }
}

ServerMsg info_msg(std::string session, uint64_t clients, uint64_t squads, uint64_t panes) {
  return ServerMsg{ServerVariant::Info, {Value(std::move(session)), Value(clients), Value(squads), Value(panes)}};
}

// `session` is raw JSON and brings its own quotes. `tail` runs from the comma after it to the
// closing braces, so a case can spoil a count, add a key or, with an empty tail, end the body
// inside the string.
std::string info_body(std::string_view session, std::string_view tail = R"(,"clients":1,"squads":2,"panes":3}})") {
  return R"({"Info":{"session":)" + std::string(session) + std::string(tail);
}

TEST(MuxQuickRead, InfoBodiesReadAsTheGeneralReaderReadsThem) {
  struct Case {
    std::string body;
    bool scanned;
    bool accepted;
    std::string session;  // with the counts 1, 2, 3 unless the body says otherwise
  };
  // The message stores its counts in 64 bits, yet 4294967296 is refused: the limit is that of a
  // 32-bit number, not of the type that holds it.
  const std::vector<Case> cases = {
      {info_body(R"("main")"), true, true, "main"},
      {info_body(R"("")"), true, true, ""},
      {info_body(R"("a\"b\\c")"), true, true, "a\"b\\c"},
      {info_body("\"caf\xc3\xa9 \xe2\x94\x80\xf0\x9f\x98\x80\""), true, true, "caf\xc3\xa9 \xe2\x94\x80\xf0\x9f\x98\x80"},
      {info_body("\"~ \x7f\""), true, true, "~ \x7f"},
      // Forms the scanner leaves to the general reader, which takes them.
      {info_body(R"("\u0041")"), false, true, "A"},
      {info_body(R"("\/")"), false, true, "/"},
      {info_body(R"("\n")"), false, true, "\n"},
      {info_body(R"("\ud83d\ude00")"), false, true, "\xf0\x9f\x98\x80"},
      {R"({"Info":{"clients":1,"session":"m","squads":2,"panes":3}})", false, true, "m"},
      {R"({"Info":{"session":"m", "clients":1,"squads":2,"panes":3}})", false, true, "m"},
      {R"( {"Info":{"session":"m","clients":1,"squads":2,"panes":3}})", false, true, "m"},
      {info_body(R"("m")") + "\n", false, true, "m"},
      {info_body(R"("m")", R"(,"clients":1,"squads":2,"panes":3,"extra":0}})"), false, true, "m"},
      {R"({"\u0049nfo":{"session":"m","clients":1,"squads":2,"panes":3}})", false, true, "m"},
      // Refused by both.
      {info_body(R"("m")", R"(,"clients":1,"squads":2,"panes":3,"panes":4}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":1,"squads":2}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":4294967296,"squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":-1,"squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":1.0,"squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":01,"squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":"1","squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":null,"squads":2,"panes":3}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":1,"squads":2,"panes":3}}})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":1,"squads":2,"panes":3})"), false, false, ""},
      {info_body(R"("m")", R"(,"clients":1,"squads":2,"panes":3},"x":1})"), false, false, ""},
      {info_body("7"), false, false, ""},
      {info_body("null"), false, false, ""},
      {info_body(R"("m)", ""), false, false, ""},
      {info_body(R"("\x")"), false, false, ""},
      {info_body("\"\x01\""), false, false, ""},
      {info_body("\"\xc0\xaf\""), false, false, ""},
      {info_body("\"\xed\xa0\x80\""), false, false, ""},
      {info_body("\"\xe2\x94\""), false, false, ""},
      {info_body("\"\xff\""), false, false, ""},
      {R"({"Info":null})", false, false, ""},
      {R"({"Info":{}})", false, false, ""},
      {R"({"Infos":{"session":"m","clients":1,"squads":2,"panes":3}})", false, false, ""},
      {R"({"Info":)", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto m = read_server_row(c.body, c.scanned, c.accepted);
    // A body accepted against the table has already failed in the helper; comparing it with the
    // row's empty session would only add a second, misleading failure.
    if (m && c.accepted) {
      EXPECT_TRUE(*m == info_msg(c.session, 1, 2, 3));
    }
  }
}

TEST(MuxQuickRead, GeneratedInfoReadsAsTheGeneralReaderReadsIt) {
  std::mt19937 rng(86);
  for (int round = 0; round < 200; ++round) {
    std::string session;
    bool escaped = false;
    for (std::size_t n = rng() % 6; n > 0; --n) {
      const char32_t c = random_char(rng);
      // The same rule as for frames: only characters below U+0020 are written in an escape the
      // scanner declines.
      escaped |= c < 0x20;
      text::append_utf8(session, c);
    }
    // One count in three is any 32-bit value and the others a single digit, so both long and short
    // numbers are read and none goes over the accepted limit.
    const auto count = [&] { return rng() % 3 == 0 ? uint64_t{rng()} : uint64_t{rng() % 10}; };
    const ServerMsg sent = info_msg(session, count(), count(), count());
    const std::string body = body_of(encode_msg(sent));
    SCOPED_TRACE(body);
    const auto scanned = quick::server(body);
    EXPECT_EQ(scanned.has_value(), !escaped);
    if (scanned) {
      EXPECT_TRUE(*scanned == sent);
    }
    expect_same_answer<ServerMsg>(body);
    if (round < 20) expect_same_answer_when_mutated<ServerMsg>(body);
    if (HasFailure()) return;
  }
}

// The other messages of both enumerations never take the scanner's road.
TEST(MuxQuickRead, OtherMessagesAreLeftToTheGeneralReader) {
  // The `Input` body is in the compact form the client scanner takes, so this also shows that the
  // server scanner goes by the message's name and not by its shape.
  const std::vector<std::string_view> server_bodies = {R"({"Notice":"hi"})", R"("Bye")",
                                                       R"({"Input":[1]})"};
  for (std::string_view b : server_bodies) EXPECT_FALSE(quick::server(b).has_value()) << b;
  // The frame body plays the same part the other way round: compact for the server scanner, and to
  // be declined by the client one.
  const std::vector<std::string> client_bodies = {R"("Detach")", R"({"Resize":{"rows":1,"cols":2}})",
                                                   frame_body("")};
  for (const std::string& b : client_bodies) EXPECT_FALSE(quick::client(b).has_value()) << b;
}

}  // namespace
}  // namespace jiv::proto
