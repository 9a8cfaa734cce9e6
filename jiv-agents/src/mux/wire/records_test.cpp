/*
 * Checks the JSON readers and writers against each other and against fixed texts. Most cases go
 * through one table, where a text is read as its type, written again and compared, so a single row
 * covers both directions. Other tests look at error wording, cell equality, agreement between the
 * two decoding entry points, and the length prefix of an encoded message. The last one compares
 * the run-copying frame writer with text joined from single cells.
 */
#include "mux/wire/records.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/wire/typed.h"

namespace jiv::proto {
namespace {

// The compact re-encoding of `text` read as a T, or "error: " and the refusal.
template <class T>
std::string reencode(std::string_view text) {
  auto v = decode_body<T>(text);
  if (!v) return "error: " + v.error().message();
  std::string out;
  // The overload is chosen by T, so a type in the table needs both a reader and a writer.
  append(out, *v);
  return out;
}

using Reencode = std::function<std::string(std::string_view)>;

// `type` is there for the failure message alone; what a row is read as is decided by `run`.
struct Case {
  const char* type;
  Reencode run;
  std::string in;
  std::string want;  // empty: the input itself; "error" prefix: refused
};

std::vector<Case> cases() {
  // std::function gives the instantiations one common type, so rows for different records can
  // share a vector.
  const Reencode frame = reencode<Frame>, cell = reencode<Cell>, color = reencode<Color>, mouse = reencode<MouseEvent>,
                 kind = reencode<MouseKind>, input = reencode<PaneInputRequest>, result = reencode<PaneInputResult>,
                 wait = reencode<WaitOutcome>, block = reencode<BlockSel>, bdir = reencode<BlockDir>,
                 dir = reencode<Dir>, rect = reencode<Rect>, button = reencode<MouseButton>;
  // Flags 65 is bold (1) plus selected (64). The text is already in the writer's own form, so it
  // serves as input and expected output, alone and inside a frame.
  const std::string cell_a = R"({"c":"a","fg":"Default","bg":{"Indexed":4},"flags":65})";
  // Many rows sit on either side of a limit: 18446744073709551615 is the largest uint64_t and one
  // more is refused, as is 2147483648 for an int32_t exit. A number must be written as an integer,
  // so 2.0 and 1e2 fail although their values are whole. A repeated key is refused even when both
  // values agree, while an unknown key is dropped. Leaving out `scroll_offset` gives 0, but
  // leaving out `cursor_visible` is an error.
  return {
      {"Frame", frame,
       R"({"rows":1,"cols":2,"cells":[)" + cell_a +
           R"(,{"c":" ","fg":{"Rgb":[1,2,255]},"bg":"Default","flags":32}],"cursor_row":0,"cursor_col":1,"cursor_visible":true,"scroll_offset":65535})",
       ""},
      {"Frame", frame, R"({"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false})",
       R"({"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":false,"scroll_offset":0})"},
      {"Frame", frame, R"({"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0})", "error"},
      {"Frame", frame, R"({"rows":70000,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":true})",
       "error"},
      {"Frame", frame, R"({"rows":2.0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":true})",
       "error"},
      {"Frame", frame, R"({"rows":1e2,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":true})",
       "error"},
      {"Cell", cell, cell_a, ""},
      {"Cell", cell, R"({"c":"\ud83d\ude00","fg":"Default","bg":"Default","flags":0,"extra":[1]})",
       "{\"c\":\"\xF0\x9F\x98\x80\",\"fg\":\"Default\",\"bg\":\"Default\",\"flags\":0}"},
      {"Cell", cell, R"({"c":"\"","fg":"Default","bg":"Default","flags":0})", ""},
      {"Cell", cell, R"({"c":"ab","fg":"Default","bg":"Default","flags":0})", "error"},
      {"Cell", cell, R"({"c":"","fg":"Default","bg":"Default","flags":0})", "error"},
      {"Cell", cell, R"({"c":"a","fg":"Default","bg":"Default","flags":256})", "error"},
      {"Color", color, R"({"Default":null})", R"("Default")"},
      {"Color", color, R"({"Indexed":300})", "error"},
      {"Color", color, R"({"Rgb":[1,2]})", "error"},
      {"Color", color, R"("Indexed")", "error"},
      {"Color", color, R"({"Indexed":1,"Rgb":[1,2,3]})", "error"},
      {"Color", color, R"("default")", "error"},
      {"MouseEvent", mouse, R"({"row":3,"col":4,"kind":{"Press":"Left"}})", ""},
      {"MouseEvent", mouse, R"({"row":3,"col":4,"kind":{"Drag":"Right"}})", ""},
      {"MouseEvent", mouse, R"({"row":3,"col":-1,"kind":"Move"})", "error"},
      {"MouseEvent", mouse, R"([3,4,{"Press":"Left"}])", R"({"row":3,"col":4,"kind":{"Press":"Left"}})"},
      {"MouseEvent", mouse, R"([3,4])", "error"},
      {"MouseEvent", mouse, R"([3,4,"Move",1])", "error"},
      {"MouseKind", kind, R"({"Move":null})", R"("Move")"},
      {"MouseKind", kind, R"("WheelDown")", ""},
      {"MouseKind", kind, R"("Press")", "error"},
      {"MouseKind", kind, R"({"Release":"Back"})", "error"},
      {"MouseButton", button, R"("Middle")", ""},
      {"PaneInputRequest", input,
       R"({"request_id":18446744073709551615,"pane":7,"expected_identity":"s-1","bytes":[104,105]})", ""},
      {"PaneInputRequest", input, R"({"request_id":18446744073709551616,"pane":7,"expected_identity":"s","bytes":[]})",
       "error"},
      {"PaneInputRequest", input, R"({"request_id":1,"pane":7,"expected_identity":"s","bytes":[256]})", "error"},
      {"PaneInputRequest", input, R"({"request_id":1,"pane":7,"expected_identity":null,"bytes":[]})", "error"},
      {"PaneInputRequest", input, R"([1,7,"s-1",[104]])",
       R"({"request_id":1,"pane":7,"expected_identity":"s-1","bytes":[104]})"},
      {"PaneInputRequest", input, R"([1,7,"s-1"])", "error"},
      {"PaneInputRequest", input, R"([1,7,"s-1",[256]])", "error"},
      {"PaneInputResult", result, R"({"request_id":1,"pane_id":2,"result":{"Ok":null}})", ""},
      {"PaneInputResult", result, R"({"request_id":1,"pane_id":2,"result":{"Err":"identity changed"}})", ""},
      {"WaitOutcome", wait, R"("PaneExited")", ""},
      {"WaitOutcome", wait, R"("Quiet")", ""},
      {"WaitOutcome", wait, R"({"Quiet":null})", R"("Quiet")"},
      {"WaitOutcome", wait, R"({"Quiet":{}})", "error"},
      {"WaitOutcome", wait, R"({"CommandDone":[3]})", R"({"CommandDone":{"exit":3}})"},
      {"WaitOutcome", wait, R"({"CommandDone":[3,4]})", "error"},
      {"WaitOutcome", wait, R"({"CommandDone":{"exit":1,"exit":2}})", "error"},
      {"WaitOutcome", wait, R"({"CommandDone":{"code":1}})", R"({"CommandDone":{"exit":null}})"},
      {"BlockSel", block, R"({"Seq":18446744073709551615})", ""},
      {"BlockSel", block, R"({"Seq":-1})", "error"},
      {"BlockSel", block, R"("last")", "error"},
      {"Color", color, R"({"Indexed":256})", "error"},
      {"Color", color, R"({"Rgb":[255,0,16]})", ""},
      {"WaitOutcome", wait, R"({"CommandDone":{}})", R"({"CommandDone":{"exit":null}})"},
      {"WaitOutcome", wait, R"({"CommandDone":{"exit":-1}})", ""},
      {"WaitOutcome", wait, R"({"CommandDone":{"exit":2147483648}})", "error"},
      {"WaitOutcome", wait, R"("CommandDone")", "error"},
      {"BlockSel", block, R"({"Seq":0})", ""},
      {"BlockSel", block, R"("Last")", ""},
      {"BlockSel", block, R"("Seq")", "error"},
      {"BlockDir", bdir, R"({"Next":null})", R"("Next")"},
      {"Dir", dir, R"("Up")", ""},
      {"Dir", dir, R"("up")", "error"},
      {"Rect", rect, R"({"x":1,"y":2,"rows":3,"cols":4})", ""},
      {"Rect", rect, R"({"x":1,"y":2,"rows":3,"rows":3,"cols":4})", "error"},
  };
}

TEST(MuxRecords, ReadAndWriteByTheWireConventions) {
  for (const Case& c : cases()) {
    const std::string got = c.run(c.in);
    // rfind with position 0 can match only at the start, so this is a prefix test. A refused row
    // must fail as a malformed message; "error: " comes from reencode and the rest from the error
    // itself.
    if (c.want.rfind("error", 0) == 0) {
      EXPECT_EQ(got.rfind("error: malformed message: ", 0), 0u) << c.type << " " << c.in << " -> " << got;
    } else {
      // An empty `want` stands for the input, which says the text is already exactly what the
      // writer produces.
      EXPECT_EQ(got, c.want.empty() ? c.in : c.want) << c.type << " " << c.in;
    }
  }
}

TEST(MuxRecords, ErrorsNameTheKeyOrVariantAtFault) {
  // The input lacks just this key, so finding its name in the message shows that the error points
  // at the missing field.
  EXPECT_NE(reencode<Frame>(R"({"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0})").find("cursor_visible"),
            std::string::npos);
  // For an enumeration it is the unknown name from the input that has to be quoted back.
  EXPECT_NE(reencode<Dir>(R"("Sideways")").find("Sideways"), std::string::npos);
}

TEST(MuxRecords, CellsCompareByCharacterFlagsAndEveryColourComponent) {
  Cell a;
  a.c = U'x';
  // The values are kind, index, r, g, b in declaration order, so this is red 1, green 2, blue 3
  // with the unused index at 0.
  a.fg = Color{Color::Kind::Rgb, 0, 1, 2, 3};
  Cell b = a;
  EXPECT_EQ(a, b);
  // Changes a single component, the last byte of the colour, which a comparison that stopped short
  // would miss.
  b.fg.b = 4;
  EXPECT_NE(a, b);
  Cell d1, d2;
  d1.c = d2.c = U'y';
  d1.flags = d2.flags = cell_flags::bold;
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(display(Color{}), "Default");
  EXPECT_EQ(display(Color{Color::Kind::Indexed, 9, 0, 0, 0}), "Indexed(9)");
  EXPECT_EQ(display(Color{Color::Kind::Rgb, 0, 255, 0, 16}), "Rgb(255, 0, 16)");
}

// decode_value starts from JSON that is already parsed, where decode_body starts from text. The
// messages are checked in part, for the wording that tells one kind of refusal from another.
TEST(MuxRecords, SelectorsReadFromAParsedValue) {
  auto seq = decode_value<BlockSel>(Json::parse(R"({"Seq":7})"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->seq, 7u);
  // A variant is either a bare name or an object with one key, so a number is refused before any
  // variant name is looked at.
  auto number = decode_value<BlockSel>(Json::parse("7"));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message().find("invalid type: integer `7`, expected string or map"), std::string::npos);
  // Both names are valid here; it is the second key that makes the object ambiguous and has it
  // refused.
  auto two = decode_value<BlockDir>(Json::parse(R"({"Prev":null,"Next":null})"));
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("invalid value: map, expected map with a single key"), std::string::npos);
  auto dir = decode_value<BlockDir>(Json::parse(R"({"Prev":null})"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, BlockDir::Prev);
  // The array form of CommandDone holds one value, the exit status, and a second element is an
  // error instead of being ignored.
  auto tuple = decode_body<WaitOutcome>(R"({"CommandDone":[1,2]})");
  ASSERT_FALSE(tuple);
  EXPECT_NE(tuple.error().message().find("expected fewer elements in array"), std::string::npos);
}

// The same text has to give equal records by both routes, so a caller may use whichever fits what
// it holds.
TEST(MuxRecords, ParsedValueAndBytesDecodeAlike) {
  const std::string text = R"({"row":3,"col":4,"kind":{"Press":"Left"}})";
  auto from_bytes = decode_body<MouseEvent>(text);
  auto from_value = decode_value<MouseEvent>(Json::parse(text));
  ASSERT_TRUE(from_bytes);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_bytes, *from_value);
  EXPECT_EQ(from_bytes->kind.button, MouseButton::Left);
}

TEST(MuxRecords, FrameEncodesBehindItsHeader) {
  Frame f;
  f.rows = 2;
  f.cols = 3;
  f.cells.assign(6, Cell{});
  // Cells lie row by row, so row 1, column 0 of a three-column frame is index 1 * 3 + 0 = 3.
  f.cells[3].c = U'x';  // row 1, column 0
  f.cells[3].flags = cell_flags::bold | cell_flags::selected;
  auto frame = encode_msg(f);
  ASSERT_TRUE(frame);
  // The first four bytes are the length prefix and not JSON, so they are cut off before reading.
  auto back = decode_body<Frame>(std::string_view(*frame).substr(4));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
  // Puts the prefix together with the most significant byte first. The casts to uint8_t come
  // before the widening because char may be signed, and a byte of 0x80 or more would otherwise
  // spread its sign bit over the higher ones.
  const auto n = (uint32_t(uint8_t((*frame)[0])) << 24) | (uint32_t(uint8_t((*frame)[1])) << 16) |
                 (uint32_t(uint8_t((*frame)[2])) << 8) | uint32_t(uint8_t((*frame)[3]));
  // The prefix counts the body alone, without its own four bytes.
  EXPECT_EQ(n, frame->size() - 4);
  EXPECT_NE(frame->find(R"({"c":"x","fg":"Default","bg":"Default","flags":65})"), std::string::npos);
}

// Runs of equal cells are written by copying text already written; every shape of
// run must still give each cell's own text, in order, with one comma between two.
TEST(MuxRecords, FrameCellRunsEncodeAsTheirCellsOneByOne) {
  // Four cells whose texts differ in length and route: the blank and the x are built in the cell
  // buffer, while the quote and the emoji go through the codec's character writer.
  Cell blank, bold_x, rgb, wide;
  bold_x.c = U'x';
  bold_x.flags = cell_flags::bold;
  rgb.c = U'"';
  rgb.fg = Color{Color::Kind::Rgb, 0, 1, 22, 255};
  rgb.bg = Color{Color::Kind::Indexed, 200};
  wide.c = U'\U0001F600';
  // The lengths are picked around the doubling. A run of 1 copies nothing, 2 needs no loop, and 3
  // makes one pass. A run of 9 has seven units left and takes 1, 2 and 4, using them up exactly,
  // as 17 and 513 also do; 8 has six left and ends with a shortened copy of 3. Neighbouring runs
  // check the comma where one ends and the next begins.
  const std::vector<std::vector<std::pair<Cell, std::size_t>>> shapes = {
      {},
      {{blank, 1}},
      {{blank, 2}},
      {{rgb, 3}, {blank, 1}},
      {{bold_x, 1}, {blank, 4}, {bold_x, 5}},
      {{wide, 7}, {rgb, 8}, {wide, 9}},
      {{blank, 1920}},
      {{bold_x, 513}, {blank, 1407}},
      {{blank, 16}, {rgb, 1}, {blank, 17}, {wide, 2}, {bold_x, 1}},
  };
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    Frame f;
    f.rows = 1;
    std::string cells;
    for (const auto& [cell, count] : shapes[k])
      for (std::size_t i = 0; i < count; ++i) {
        if (!f.cells.empty()) cells += ',';
        // The expected text calls the single-cell writer for each cell, so it does not depend on
        // the run copying being tested.
        append(cells, cell);
        f.cells.push_back(cell);
      }
    // One row holds all the cells, so the frame is a proper grid; the longest shape has 1920, well
    // inside uint16_t.
    f.cols = static_cast<uint16_t>(f.cells.size());
    const std::string want = "{\"rows\":1,\"cols\":" + std::to_string(f.cols) + ",\"cells\":[" + cells +
                             "],\"cursor_row\":0,\"cursor_col\":0,\"cursor_visible\":false,\"scroll_offset\":0}";
    std::string got;
    append(got, f);
    EXPECT_EQ(got, want) << "shape " << k;
    // Reading the text back also checks that it is valid JSON and that no cell was lost or
    // doubled. The assertion ends the test at the first shape that cannot be read, since there is
    // then no frame to compare.
    auto back = decode_body<Frame>(got);
    ASSERT_TRUE(back) << "shape " << k << ": " << back.error().message();
    EXPECT_EQ(*back, f) << "shape " << k;
  }
}

}  // namespace
}  // namespace jiv::proto
