#include "attribution/reap_render/reap_render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::reap_render {
namespace {

TEST(ReapRender, DurationsPickTheirUnitsAtTheMinuteAndTheHour) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},        {59, "59s"},       {60, "1m00s"},      {65, "1m05s"},
      {3599, "59m59s"}, {3600, "1h00m"},   {3725, "1h02m"},    {90061, "25h01m"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(human_duration(secs), text) << secs;
}

using json_text::Json;

// The listing's own members stay where they are and in their order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AttachRetired, EveryRetiredValueGivesBothKeys) {
  const Json row = Json{{"name", "w1"}, {"reaped_at", "2026-01-02T03:04:05Z"}};
  const struct {
    const char* what;
    Json retired;
    Json want_rows;
  } cases[] = {
      {"absent", Json(), Json::array()},
      {"empty array", Json::array(), Json::array()},
      {"an object is not rows", Json{{"name", "w1"}}, Json::array()},
      {"two rows in order", Json::array({row, Json{{"name", "w2"}}}), Json::array({row, Json{{"name", "w2"}}})},
  };
  for (const auto& c : cases) {
    Json listing = Json{{"agents", Json::array()}, {"count", 0}};
    attach_retired(listing, c.retired);
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"agents", "count", "retired_sessions", "retired_count"}))
        << c.what;
    EXPECT_EQ(listing["retired_sessions"], c.want_rows) << c.what;
    EXPECT_TRUE(listing["retired_count"].is_number_unsigned()) << c.what;
    EXPECT_EQ(listing["retired_count"].get<std::size_t>(), c.want_rows.size()) << c.what;
  }
}

TEST(AttachRetired, AnExistingKeyKeepsItsPlaceAndANullListingBecomesAnObject) {
  Json listing = Json{{"retired_sessions", "stale"}, {"agents", Json::array()}, {"retired_count", 9}};
  attach_retired(listing, Json::array({Json{{"name", "w1"}}}));
  EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"retired_sessions", "agents", "retired_count"}));
  EXPECT_EQ(listing["retired_sessions"], Json::array({Json{{"name", "w1"}}}));
  EXPECT_EQ(listing["retired_count"], 1u);

  Json none;
  attach_retired(none, nullptr);
  ASSERT_TRUE(none.is_object());
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"retired_sessions", "retired_count"}));
  EXPECT_EQ(none["retired_sessions"], Json::array());
  EXPECT_EQ(none["retired_count"], 0u);
}

TEST(RetiredSection, HeadingAndTwoLinesARowWithDashesForWhatIsNotText) {
  for (const Json& none : {Json(), Json::array(), Json{{"name", "w1"}}})
    EXPECT_EQ(retired_section(none), "") << none.dump();

  const Json rows = Json::array({
      Json{{"name", "w1"},
           {"reaped_at", "2026-01-02T03:04:05Z"},
           {"cause", "exited"},
           {"basis", "receipt"},
           {"node", "n-7"},
           {"resume", "jiv agents resume w1"},
           {"extra", "ignored"}},
      Json{{"name", "w2"}, {"node", nullptr}, {"cause", 5}},
      Json{{"name", "w3"}, {"node", 12}, {"resume", ""}},
      Json("not a row"),
  });
  EXPECT_EQ(retired_section(rows),
            "\n"
            "REAPED / RETIRED (from reap receipts; --all)\n"
            "- w1  reaped 2026-01-02T03:04:05Z  cause exited  basis receipt  node n-7\n"
            "  resume: jiv agents resume w1\n"
            "- w2  reaped -  cause -  basis -  node -\n"
            "  resume: -\n"
            "- w3  reaped -  cause -  basis -  node -\n"
            "  resume: \n"
            "- -  reaped -  cause -  basis -  node -\n"
            "  resume: -\n");
}

TEST(RetiredSection, ControlsFromAReceiptAreShownNotSent) {
  const Json rows = Json::array({Json{{"name", "r\x1b[H"}, {"resume", "a\nb"}}});
  EXPECT_EQ(retired_section(rows),
            "\nREAPED / RETIRED (from reap receipts; --all)\n"
            "- r\\x1b[H  reaped -  cause -  basis -  node -\n"
            "  resume: a\\nb\n");
}

}  // namespace
}  // namespace jiv::reap_render
