/*
 * Pins the display and serialisation rules of readings by comparing exact strings, so a change in
 * key order, spacing or wording fails here. Values are built directly or through the Reading
 * factories, with no files or journal involved.
 */
#include "checkin/records/records.h"

#include <gtest/gtest.h>

namespace jiv::lead_checkin {
namespace {

TEST(CheckinRecords, DashRule) {
  struct Case {
    std::optional<Json> value;
    std::string shown;
  };
  // Absent and JSON null are separate inputs with the same output. The object case is parsed with
  // spaces and expected without them, and the bare string is expected without quotes, unlike the
  // one inside the array.
  const Case cases[] = {
      {std::nullopt, "-"},
      {Json(nullptr), "-"},
      {Json("abc"), "abc"},
      {Json(3), "3"},
      {Json::array({"a"}), R"(["a"])"},
      {Json::parse(R"({"k": [1, true]})"), R"({"k":[1,true]})"},
      {Json("é"), "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(dash(c.value), c.shown) << (c.value ? c.value->dump() : "absent");
}

TEST(CheckinRecords, UnmeasuredIsASuccessEvenWithAnEmptyReason) {
  Json v = unmeasured_value("");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["unmeasured"], "");
  EXPECT_TRUE(is_unmeasured(v));
  // The member's type decides, not its presence: a number under "unmeasured" is an ordinary value.
  EXPECT_FALSE(is_unmeasured(Json::parse(R"({"unmeasured": 1})")));
  EXPECT_TRUE(Reading::of_value("refusal_rate", v).ok);
}

TEST(CheckinRecords, ReadingsWriteTheirKeysInOrderAndFailuresShowOneLine) {
  Reading bad = Reading::failed("user_notes", "no canon handoff doc for scope a");
  EXPECT_TRUE(bad.value.is_null());
  EXPECT_EQ(json_text::compact_dumps(bad.to_json()),
            R"({"name":"user_notes","ok":false,"error":"no canon handoff doc for scope a"})");
  EXPECT_EQ(failure_line(bad), "READER FAILED user_notes: no canon handoff doc for scope a");
  Reading good = Reading::of_value("machine", Json::array());
  EXPECT_EQ(json_text::compact_dumps(good.to_json()), R"({"name":"machine","ok":true,"value":[]})");

  // Two readings share a name, and the failed one stands first, so its error shows that the
  // earlier entry wins.
  std::vector<Reading> all{Reading::failed("a", "first"), Reading::of_value("a", 1)};
  ASSERT_NE(find_reading(all, "a"), nullptr);
  EXPECT_EQ(find_reading(all, "a")->error, "first");
  EXPECT_EQ(find_reading(all, "b"), nullptr);
}

}  // namespace
}  // namespace jiv::lead_checkin
