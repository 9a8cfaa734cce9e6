/*
 * Checks the duration, retired-session and mux-sweep writers against exact output, so a change of
 * spacing, key order or wording fails here. Most tests walk a table of cases and attach the case's
 * label or input to the failure message. Receipts are checked by a round trip: the text is parsed,
 * written again by mux_sweep_json and compared as compact JSON, which means a fault in either
 * function can show up in the receipt test.
 */
#include "attribution/reap_text/reap_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::reap_render {
namespace {

// The cases sit on both sides of each change of unit, 59 and 60, 3599 and 3600. 3725 shows that
// seconds are dropped once hours appear, and 90061 that a day and more stays in hours.
TEST(ReapRender, DurationsPickTheirUnitsAtTheMinuteAndTheHour) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0s"},       {0, "0s"},        {59, "59s"},       {60, "1m00s"},      {65, "1m05s"},
      {3599, "59m59s"}, {3600, "1h00m"},   {3725, "1h02m"},    {90061, "25h01m"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(human_duration(secs), text) << secs;
}

using json_text::Json;

// The listing's own members stay where they are and in their order.
std::vector<std::string> keys_of(const Json& j) {
  // Iteration follows the object's own key order, so comparing this list checks positions as well
  // as names.
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Whatever the retired value is, both keys must appear after the listing's own two. An absent
// value, an empty array and an object all give no rows and a count of zero.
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
    // Built anew for each case, because attach_retired changes the listing and the keys of one
    // case would otherwise be there for the next.
    Json listing = Json{{"agents", Json::array()}, {"count", 0}};
    attach_retired(listing, c.retired);
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"agents", "count", "retired_sessions", "retired_count"}))
        << c.what;
    EXPECT_EQ(listing["retired_sessions"], c.want_rows) << c.what;
    // The type is checked apart from the value, since JSON numbers compare equal across signed and
    // unsigned.
    EXPECT_TRUE(listing["retired_count"].is_number_unsigned()) << c.what;
    EXPECT_EQ(listing["retired_count"].get<std::size_t>(), c.want_rows.size()) << c.what;
  }
}

TEST(AttachRetired, AnExistingKeyKeepsItsPlaceAndANullListingBecomesAnObject) {
  // Both keys are present with outdated values, one of them even of another type, and with
  // "agents" between them. Replacing the values must not move either key to the end.
  Json listing = Json{{"retired_sessions", "stale"}, {"agents", Json::array()}, {"retired_count", 9}};
  attach_retired(listing, Json::array({Json{{"name", "w1"}}}));
  EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"retired_sessions", "agents", "retired_count"}));
  EXPECT_EQ(listing["retired_sessions"], Json::array({Json{{"name", "w1"}}}));
  EXPECT_EQ(listing["retired_count"], 1u);

  // An array is thrown away just like null: its element 1 must not survive in the new object.
  for (Json none : {Json(), Json::array({1})}) {
    // The nullptr converts to a JSON null, which counts as no rows.
    attach_retired(none, nullptr);
    ASSERT_TRUE(none.is_object());
    EXPECT_EQ(keys_of(none), (std::vector<std::string>{"retired_sessions", "retired_count"}));
    EXPECT_EQ(none["retired_sessions"], Json::array());
    EXPECT_EQ(none["retired_count"], 0u);
  }
}

TEST(RetiredSection, HeadingAndTwoLinesARowWithDashesForWhatIsNotText) {
  // The third value is a row by itself, not in an array, and has to give an empty section like the
  // other two.
  for (const Json& none : {Json(), Json::array(), Json{{"name", "w1"}}})
    EXPECT_EQ(retired_section(none), "") << none.dump();

  // Each row breaks in its own way: the first is complete with an extra key that must not show,
  // the second has a null and a number for cells, the third an empty resume, and the last is no
  // object at all.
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
  // The empty resume of w3 leaves the space after the colon, unlike the dash for a missing one.
  // The row that is no object still takes its two lines, so no entry vanishes from the table.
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
  // The name carries a raw escape byte and the resume a raw line feed. Printed as they are, the
  // first would move the cursor and the second would split the row over a third line.
  const Json rows = Json::array({Json{{"name", "r\x1b[H"}, {"resume", "a\nb"}}});
  EXPECT_EQ(retired_section(rows),
            "\nREAPED / RETIRED (from reap receipts; --all)\n"
            "- r\\x1b[H  reaped -  cause -  basis -  node -\n"
            "  resume: a\\nb\n");
}

// The refused cases each spoil one thing in an otherwise usable receipt, so a failure points to a
// single rule. The accepted ones show what is tolerated: text before the receipt, CRLF endings,
// indentation, stray list elements and a notice of the wrong type.
TEST(PruneReceipt, OnlyTheFirstBraceLineWithCountsAndLists) {
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> want;  // the parsed sweep's JSON, compact
  } cases[] = {
      {"plain", R"({"tabs_closed": 2, "tabs_would_close": 3, "tabs_close_named": ["main", "scratch"], "sessions_unreachable": ["s9"], "notice": "n"})",
       R"({"state":"ran","closed":2,"would_close":3,"tabs_close_named":["main","scratch"],"sessions_unreachable":["s9"],"notice":"n"})"},
      {"after other lines, CRLF, indented",
       "pruning...\r\n\r\n   {\"tabs_closed\": 0, \"tabs_would_close\": 0, \"tabs_close_named\": [], \"sessions_unreachable\": []}\r\n{\"x\": 1}\n",
       R"({"state":"ran","closed":0,"would_close":0,"tabs_close_named":[],"sessions_unreachable":[],"notice":null})"},
      {"a number among the names and a non-text notice",
       R"({"tabs_closed": 1, "tabs_would_close": 1, "tabs_close_named": ["a", 7, "b"], "sessions_unreachable": [null], "notice": 5})",
       R"({"state":"ran","closed":1,"would_close":1,"tabs_close_named":["a","b"],"sessions_unreachable":[],"notice":null})"},
      {"over several lines", "{\n\"tabs_closed\": 1, \"tabs_would_close\": 1, \"tabs_close_named\": [], \"sessions_unreachable\": []}\n",
       std::nullopt},
      {"a later line is never read", "{broken\n{\"tabs_closed\": 1, \"tabs_would_close\": 1, \"tabs_close_named\": [], \"sessions_unreachable\": []}\n",
       std::nullopt},
      {"negative", R"({"tabs_closed": -1, "tabs_would_close": 1, "tabs_close_named": [], "sessions_unreachable": []})", std::nullopt},
      {"fraction", R"({"tabs_closed": 2.5, "tabs_would_close": 1, "tabs_close_named": [], "sessions_unreachable": []})", std::nullopt},
      {"count as text", R"({"tabs_closed": "2", "tabs_would_close": 1, "tabs_close_named": [], "sessions_unreachable": []})", std::nullopt},
      {"missing list", R"({"tabs_closed": 2, "tabs_would_close": 1, "tabs_close_named": []})", std::nullopt},
      {"list as text", R"({"tabs_closed": 2, "tabs_would_close": 1, "tabs_close_named": "main", "sessions_unreachable": []})", std::nullopt},
      {"no brace line", "nothing to prune\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_prune_receipt(c.text);
    // Stops the test on a mismatch, so when a sweep was parsed below, the wanted text is known to
    // be there and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(json_text::compact_dumps(mux_sweep_json(*got)), *c.want) << c.what;
    }
  }
}

TEST(MuxSweepForms, JsonAndTextOfEachForm) {
  // The two counts differ, 5 and 2, so a line that took the wrong one for its mode would be
  // noticed. The unreachable s1 is in none of the expected lines.
  const MuxSweepRan named{5, 2, {"main", "scratch"}, {"s1"}, std::nullopt};
  const MuxSweepRan bare{0, 0, {}, {}, std::nullopt};
  const MuxSweepRan noticed{1, 1, {"a"}, {}, "mux busy"};
  // The unread and skipped forms are given a dry flag as well, though their lines do not depend on
  // it.
  const struct {
    MuxSweep sweep;
    bool dry;
    std::string line;
  } cases[] = {
      {named, true, "mux sweep (ran): would close 2 tab(s); main; scratch\n"},
      {named, false, "mux sweep (ran): closed 5 tab(s); main; scratch\n"},
      {bare, true, "mux sweep (ran): would close 0 tab(s)\n"},
      {noticed, false, "mux sweep (ran): closed 1 tab(s); a (notice: mux busy)\n"},
      {MuxSweepUnread{3, "no server"}, false, "mux sweep (unread): exit 3: no server\n"},
      {MuxSweepUnread{std::nullopt, "jiv not found"}, true, "mux sweep (unread): jiv not found\n"},
      {MuxSweepSkipped{}, true, "mux sweep (skipped by --no-mux)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mux_sweep_text_line(c.sweep, c.dry), c.line);
  // The exit code has to be a JSON number when known and null when not; the key stays in both
  // cases.
  EXPECT_EQ(json_text::compact_dumps(mux_sweep_json(MuxSweepUnread{3, "no server"})),
            R"({"state":"unread","exit_code":3,"stderr_first":"no server"})");
  EXPECT_EQ(json_text::compact_dumps(mux_sweep_json(MuxSweepUnread{std::nullopt, "x"})),
            R"({"state":"unread","exit_code":null,"stderr_first":"x"})");
  EXPECT_EQ(json_text::compact_dumps(mux_sweep_json(MuxSweepSkipped{})), R"({"state":"skipped"})");
}

}  // namespace
}  // namespace jiv::reap_render
