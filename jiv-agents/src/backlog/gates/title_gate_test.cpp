/*
 * Calls the gate's functions directly on titles and on rows before and after a write, with no
 * store write behind them. The first tests look at single titles: which leak classes match, what
 * the refusal quotes and how length is counted. The last one compares sets of rows to pin down
 * which titles are judged at all. Refusals are compared as whole texts.
 */
#include "backlog/gates/title_gate.h"

#include <gtest/gtest.h>

namespace jiv::backlog::title_gate {
namespace {

using graph_store::Json;

std::string leak(std::string_view id, std::string_view cls, std::string_view sample) {
  return "public title gate refused " + std::string(id) + ": title carries a " + std::string(cls) + " (\"" +
         std::string(sample) + "\"). Titles publish to the public roadmap; put paths and session ids in --details.";
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The misses mark the edges of the patterns: a bare ~ has no path after it, /homestead has no
// slash after home, and reuses-cache and the trailing z leave no word boundary beside the
// identifier. In /usr/home/x the match begins at /home, so only that part is quoted.
TEST(TitleGate, TitlesOfNewNodes) {
  struct Case {
    std::string title;
    std::vector<std::string> classes;
    std::optional<std::string> sample;  // of the first class
  } cases[] = {
      {"fix /home/dev/project build", {"home-path"}, "/home/dev/project"},
      {"clean up ~/tmp", {"home-path"}, "~/tmp"},
      {"clean up ~ now", {}, std::nullopt},
      {"open /Users/ana", {"home-path"}, "/Users/ana"},
      {"a path /usr/home/x", {"home-path"}, "/home/x"},
      {"the /homestead plan", {}, std::nullopt},
      {"retry 0A1B2C3D-0000-0000-0000-00000000000F", {"session-id"}, "0A1B2C3D-0000-0000-0000-00000000000F"},
      {"see ses-abc_123", {"session-id"}, "ses-abc_123"},
      {"SES-Upper is caseless", {"session-id"}, "SES-Upper"},
      {"reuses-cache", {}, std::nullopt},
      {"id 0a1b2c3d-0000-0000-0000-00000000000fz glued to a word", {}, std::nullopt},
      {"move ~/notes for 12345678-aaaa-bbbb-cccc-1234567890ab", {"home-path", "session-id"}, "~/notes"},
      {"plain title about the backlog", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The class list names every match in table order, while the refusal stops at the first, so a
    // title with both kinds is quoted by its path alone.
    EXPECT_EQ(title_leak_classes(c.title), c.classes) << c.title;
    auto why = refusal_message("ab-1", c.title);
    if (c.sample)
      EXPECT_EQ(why, leak("ab-1", c.classes.front(), *c.sample)) << c.title;
    else
      EXPECT_EQ(why, std::nullopt) << c.title;
  }
}

TEST(TitleGate, ALongSampleIsCutAtFiftySevenCharacters) {
  // Characters, not bytes: the path is made of two-byte letters.
  std::string path = "/home/" + repeat("é", 70);
  // The path has 76 characters, over the limit of 60, so the first 57 are kept, 6 of /home/ and 51
  // letters, and three dots bring it back to 60.
  std::string cut = "/home/" + repeat("é", 51) + "...";
  EXPECT_EQ(refusal_message("ab-2", "see " + path + " now"), leak("ab-2", "home-path", cut));
  // A match of exactly sixty characters is shown whole.
  std::string sixty = "/home/" + repeat("é", 54);
  EXPECT_EQ(refusal_message("ab-2", sixty), leak("ab-2", "home-path", sixty));
}

// A title the engine cannot decide (here: not UTF-8) is refused as a leak of
// the first class, never let through unchecked.
TEST(TitleGate, ATitleTheEngineCannotDecideIsRefused) {
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow the b of bytes.
  const std::string title = "odd \xff bytes";
  EXPECT_EQ(title_leak_classes(title), (std::vector<std::string>{"home-path", "session-id"}));
  EXPECT_EQ(refusal_message("ab-9", title), leak("ab-9", "home-path", title));
}

TEST(TitleGate, LengthIsCountedInCharactersAndALeakComesFirst) {
  // Each letter takes two bytes, so these 200 characters are 400 bytes and would fail a limit
  // counted in bytes.
  std::string at_limit = repeat("ü", 200);
  EXPECT_EQ(refusal_message("ab-3", at_limit), std::nullopt);
  EXPECT_EQ(refusal_message("ab-3", at_limit + "x"),
            "public title gate refused ab-3: title is 201 chars (limit 200). Titles render on one public line; put the "
            "rest in --details.");
  // At 306 characters this breaks both rules, and the sample ends at the space after ses-x.
  std::string long_leak = "ses-x " + repeat("a", 300);
  EXPECT_EQ(refusal_message("ab-3", long_leak), leak("ab-3", "session-id", "ses-x"));
}

// A title passes unjudged when the first stored row with its id has the same text. In the case
// with two stored n-1 rows the first says old, so the leaking title counts as a change; taking the
// later row as the twin would let it through.
TEST(TitleGate, OnlyNewOrChangedTitlesAreJudged) {
  const Json leaking = Json::parse(R"({"id":"n-1","title":"fix /home/dev/x","details":"d"})");
  const Json clean = Json::parse(R"({"id":"n-2","title":"clean"})");
  struct Case {
    const char* name;
    graph_store::Rows before, after;
    std::optional<std::string> refusal;
  } cases[] = {
      {"no rows after", {leaking}, {}, std::nullopt},
      {"a new leaking node", {clean}, {clean, leaking}, leak("n-1", "home-path", "/home/dev/x")},
      {"no rows before at all", {}, {leaking}, leak("n-1", "home-path", "/home/dev/x")},
      {"another field of a leaking node changes",
       {leaking, clean},
       {Json::parse(R"({"id":"n-1","title":"fix /home/dev/x","details":"changed"})"), clean},
       std::nullopt},
      {"a rename to a leaking title",
       {leaking, clean},
       {leaking, Json::parse(R"({"id":"n-2","title":"now ~/x"})")},
       leak("n-2", "home-path", "~/x")},
      {"a title that was not text before",
       {Json::parse(R"({"id":"n-1","title":7})")},
       {leaking},
       leak("n-1", "home-path", "/home/dev/x")},
      {"the first stored row of an id is the twin",
       {Json::parse(R"({"id":"n-1","title":"old"})"), leaking},
       {leaking},
       leak("n-1", "home-path", "/home/dev/x")},
      {"an empty title", {}, {Json::parse(R"({"id":"n-3","title":""})")}, std::nullopt},
      {"a title that is not text", {}, {Json::parse(R"({"id":"n-3","title":["~/x"]})")}, std::nullopt},
      {"a row without a text id", {}, {Json::parse(R"({"id":3,"title":"~/x"})")}, std::nullopt},
      {"the first refused row is named",
       {},
       {clean, Json::parse(R"({"id":"n-4","title":"ses-a"})"), leaking},
       leak("n-4", "session-id", "ses-a")},
  };
  for (const auto& c : cases) {
    auto got = enforce_title_gate(c.before, c.after);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
    }
  }
}

}  // namespace
}  // namespace jiv::backlog::title_gate
