/*
 * Checks how lane lines are parsed, what reading a missing or badly encoded file gives, and the
 * key order of an item's JSON.
 */
#include "board/queues/lane.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace q = jiv::org_board::queues;
using q::LaneItem;

TEST(ParseLane, TheItemLinesWithTheirStamps) {
  const std::string text =
      "- [ ] Fix the flaky login test -> abc-1f2e\n"
      "- [X] Ship the notes\n"
      "- [ ] Rework caching -> parked:   waiting on the vendor  \n"
      "- [ ] a -> b -> abc1234\n"
      "- [ ]\n"
      "  - [ ] indented\n"
      "* [ ] star\n"
      "- [ ] Item -> ABC1234\n"
      "- [ ] Item -> abc1234 later\n"
      "- [ ] Item -> parked:\n"
      "- [ ] -> abc12345\r\n"
      "- [x] done and parked -> parked: later";
  const std::vector<LaneItem> want = {
      {"Fix the flaky login test", "abc-1f2e", std::nullopt, 1, false},
      {"Ship the notes", std::nullopt, std::nullopt, 2, true},
      {"Rework caching", std::nullopt, "waiting on the vendor", 3, false},
      {"a -> b", "abc1234", std::nullopt, 4, false},
      {"Item -> ABC1234", std::nullopt, std::nullopt, 8, false},
      {"Item -> abc1234 later", std::nullopt, std::nullopt, 9, false},
      {"Item -> parked:", std::nullopt, std::nullopt, 10, false},
      {"", "abc12345", std::nullopt, 11, false},
      {"done and parked", std::nullopt, "later", 12, true},
  };
  const auto got = q::parse_lane_text(text);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(q::parse_lane_text("- [ ] one\r\n- [ ] two\r\n"), q::parse_lane_text("- [ ] one\n- [ ] two\n"));
}

TEST(ParseLane, AMissingFileIsEmptyAndTextThatIsNotUtf8IsTheError) {
  const auto missing = q::parse_lane(t::tree() / "none.md");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  const auto bad = t::tree() / "bad.md";
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and a newline cannot continue it.
  t::write_file(bad, "- [ ] caf\xe9\n");
  const auto got = q::parse_lane(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("cannot read operator lane " + bad.string() + ": ", 0), 0u) << got.error();
  EXPECT_EQ(q::lane_item_json({"x", "ab12-c3d4", std::nullopt, 3, true}).dump(),
            R"({"text":"x","node":"ab12-c3d4","parked":null,"done":true,"line":3})");
}
