/*
 * Pins the row helpers down by example: the JSON layout, the area lookup, the sort order, the text
 * splitters and the cursor. Rows are built by hand through bare, with optionals filled in where a
 * case needs them, and no projection runs, so area and cursor hold just what a test puts there.
 * The tests share no state and can run in any order.
 */
#include "feed/activity/row.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::feed {
namespace {

// The optionals stay absent, and area and cursor stay empty, until the caller sets them.
FeedRow bare(std::string ts, std::string kind, std::string title = "t") {
  FeedRow r;
  r.ts = std::move(ts);
  r.kind = std::move(kind);
  r.title = std::move(title);
  return r;
}

// The JSON form is what the mux panel parses: key order, the four nulls, the
// omitted optionals and lead_current only as true, just before the cursor.
TEST(FeedRowJson, KeysInTableOrderWithFourNullsAndOmittedOptionals) {
  FeedRow r = bare("2026-01-01T00:00:00Z", "node_created", "say \"hi\"");
  r.area = "backlog";
  r.cursor = "[]";
  EXPECT_EQ(to_json(r),
            R"({"ts":"2026-01-01T00:00:00Z","kind":"node_created","node":null,"session_id":null,"harness":null,)"
            R"("title":"say \"hi\"","ref":null,"area":"backlog","cursor":"[]"})");
  // From here each optional is present, so the key list below shows where each one belongs.
  r.node = "n1";
  r.cwd = "/w";
  r.session_id = "s";
  r.harness = "codex";
  r.ref = "7";
  r.name = "a";
  r.actor = "b";
  r.model = "m";
  r.effort = "e";
  r.phase = "ship";
  r.detail = "d";
  r.reason = "why";
  r.team = "Lead of x";
  r.holder = "h";
  r.owner = "o";
  r.parent = "p";
  r.url = "u";
  r.lead = "Ann";
  r.lead_current = true;
  // Comparing keys this way relies on the parsed document keeping them in the order they were
  // written.
  auto doc = json_text::parse(to_json(r));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts",     "kind",   "node",   "cwd",   "session_id",   "harness",
                                            "title",  "ref",    "name",   "actor", "model",        "effort",
                                            "phase",  "detail", "reason", "team",  "holder",       "owner",
                                            "parent", "url",    "area",   "lead",  "lead_current", "cursor"}));
  EXPECT_EQ((*doc)["lead_current"], true);
  // lead is still set here, so the flag alone decides whether the key appears.
  r.lead_current = false;
  EXPECT_EQ(to_json(r).find("lead_current"), std::string::npos);
  EXPECT_EQ(rows_json({}), "[]");
}

TEST(FeedRowArea, ExactCaseSensitiveLookup) {
  struct Case {
    std::string_view kind, area;
  };
  // One kind for each named area, then a changed letter case, a trailing space and an empty kind,
  // which all fall through to other.
  for (const auto& c : std::vector<Case>{{"pr_merged", "ship"},
                                         {"node_ended", "backlog"},
                                         {"session_spawn_refused", "agents"},
                                         {"sendmessage_fallback", "mail"},
                                         {"composer_shell_refused", "mux"},
                                         {"daemon_restarted", "fleet"},
                                         {"main_ci_changed", "ci"},
                                         {"Pr_merged", "other"},
                                         {"pr_merged ", "other"},
                                         {"", "other"}})
    EXPECT_EQ(area_of(c.kind), c.area) << c.kind;
}

TEST(FeedRowOrder, NoTimeFirstOffsetsTieSubMillisecondTiesBytewiseTexts) {
  EXPECT_FALSE(time_key("2024-05-01T10:00:00").valid) << "no offset";
  // 12:00 at two hours ahead of UTC is 10:00 UTC, the same instant.
  EXPECT_EQ(time_key("2024-05-01T12:00:00+02:00"), time_key("2024-05-01T10:00:00Z"));
  // Both fractions are cut to 123 ms; rounding would give 123 and 124.
  EXPECT_EQ(time_key("2026-01-01T00:00:00.1234Z"), time_key("2026-01-01T00:00:00.1239Z"));
  EXPECT_LT(time_key("2026-01-01T00:00:00.123Z"), time_key("2026-01-01T00:00:00.124Z"));
  EXPECT_EQ(time_key("word").ms, 0);

  // Each pair: the first sorts strictly before the second.
  struct Case {
    FeedRow a, b;
    const char* why;
  };
  // An empty node that is present, kept for the last check, where it must tie with an absent one.
  FeedRow with_node = bare("2026-01-01T00:00:00Z", "k");
  with_node.node = "";
  FeedRow node_a = bare("2026-01-01T00:00:00Z", "k");
  node_a.node = "a";
  // The bytes are C3 and A9: as signed chars they would be negative and sort before z, which is
  // 7A.
  FeedRow high = bare("2026-01-01T00:00:00Z", "k", "\xc3\xa9");
  std::vector<Case> cases{
      {bare("word", "z"), bare("1970-01-01T00:00:00Z", "a"), "no time before every time"},
      {bare("2026-01-01T00:00:00Z", "k"), bare("2026-01-01T00:00:01Z", "a"), "earlier first"},
      {bare("2026-01-01T01:00:00+01:00", "a"), bare("2026-01-01T00:00:00Z", "b"), "equal instants order by kind"},
      {bare("2026-01-01T00:00:00Z", "k"), node_a, "an absent node before a present one"},
      {bare("2026-01-01T00:00:00Z", "k", "ab"), bare("2026-01-01T00:00:00Z", "k", "abc"), "a prefix first"},
      {bare("2026-01-01T00:00:00Z", "k", "z"), high, "bytes compare unsigned"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(order_key(c.a), order_key(c.b)) << c.why;
    // The reverse is checked too, so a pair that ties or compares both ways fails.
    EXPECT_FALSE(order_key(c.b) < order_key(c.a)) << c.why;
  }
  // The two rows differ only in ts, whose text is not part of the key: both become the same
  // invalid time.
  EXPECT_EQ(order_key(bare("x", "k")), order_key(bare("y", "k"))) << "two no-times tie";
  EXPECT_EQ(order_key(bare("2026-01-01T00:00:00Z", "k")), order_key(with_node)) << "absent counts as empty";
}

TEST(FeedRowText, OneLine) {
  EXPECT_EQ(one_line("word\r\nsecond"), "word");
  EXPECT_EQ(one_line("\nsecond"), "");
  EXPECT_EQ(one_line("tail\r"), "tail\r");
  EXPECT_EQ(one_line(""), "");
  EXPECT_EQ(one_line("a\r\r\nb"), "a\r");
}

TEST(FeedRowText, SessionHandleShapes) {
  struct Case {
    std::string_view text;
    bool handle;
  };
  // The near misses include four pieces, a g among the hex digits, an underscore or nothing in the
  // middle, five digits at the end and a date whose first piece is no stamp. The all-nines stamp
  // passes because its digits are not checked as a date.
  for (const auto& c : std::vector<Case>{{"0189ABCD-1234-5678-9abc-DEF012345678", true},
                                         {"0189abcd-1234-5678-9abc", false},
                                         {"0189abcd-1234-5678-9abc-def01234567g", false},
                                         {"20260101T120000Z-worker7-a1b2c3", true},
                                         {"99999999T999999Z-x-000000", true},
                                         {"20260101T120000Z-work_er-a1b2c3", false},
                                         {"20260101T120000Z--a1b2c3", false},
                                         {"20260101T120000Z-w-a1b2c", false},
                                         {"2026-01-01", false},
                                         {"", false},
                                         {"worker", false}})
    EXPECT_EQ(is_session_handle(c.text), c.handle) << c.text;
}

TEST(FeedRowText, ScopeHolds) {
  EXPECT_TRUE(scope_holds(" a , b ,c", "b"));
  // The piece is trimmed but the item is not, so the item's leading space prevents a match.
  EXPECT_FALSE(scope_holds("a,b", " b"));
  EXPECT_TRUE(scope_holds("", ""));
  EXPECT_FALSE(scope_holds("ab,c", "a"));
  EXPECT_TRUE(scope_holds("n1, n2", "n2"));
  using V = std::vector<std::string_view>;
  EXPECT_EQ(comma_pieces("a,,b"), (V{"a", "", "b"})) << "the node filter hands all three on";
  EXPECT_EQ(comma_pieces(""), (V{""}));
  EXPECT_EQ(comma_pieces(","), (V{"", ""}));
}

TEST(FeedRowCursor, SixStringsWithEmptiesForAbsentValues) {
  // A ts that is no time still has to come through as written.
  FeedRow r = bare("not a time", "day_boundary", "day \"end\"");
  EXPECT_EQ(cursor_text(r), R"(["not a time","day_boundary","","","","day \"end\""])");
  r.node = "n";
  r.session_id = "s";
  r.ref = "7";
  EXPECT_EQ(cursor_text(r), R"(["not a time","day_boundary","n","s","7","day \"end\""])");
}

}  // namespace
}  // namespace jiv::feed
