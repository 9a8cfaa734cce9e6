/*
 * Tests the palette from the TOML text up to the resolved colour. Most cases fold literal text
 * straight into a local palette; one test goes through real files and the shared cache, and so has
 * to reload before and after itself. Tables of named cases drive most checks, and the name is
 * printed when a case fails.
 */
#include "mux/settings/sideline_color.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::sideline_color {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

TEST(SidelineColor, FoldMergesTablesAndSkipsWhatIsNoColourText) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* axis;
    ColorTable want;
  };
  // In the replace-and-append case codex takes the new "#FF8800" but keeps its first place, pi
  // stays, and agy goes to the end. ColorTable is compared in order, so a fold that moved codex
  // would fail.
  const Case cases[] = {
      {"nothing configured", {""}, "harness", {}},
      {"not toml", {"[sideline.colors\nharness = 3"}, "harness", {}},
      {"non-string skipped", {"[sideline.colors.model]\na = 3\nb = \"red\"\n"}, "model", {{"b", "red"}}},
      {"later file replaces and appends",
       {"[sideline.colors.harness]\ncodex = \"red\"\npi = \"blue\"\n",
        "[sideline.colors.harness]\nagy = \"green\"\ncodex = \"#FF8800\"\n"},
       "harness",
       {{"codex", "#FF8800"}, {"pi", "blue"}, {"agy", "green"}}},
      {"a later file without the table keeps it",
       {"[sideline.colors.route]\nzai = \"red\"\n", "[sideline]\nlayout = \"list\"\n"},
       "route",
       {{"zai", "red"}}},
      {"an unknown axis reads the row table", {"[sideline.colors.row]\nfast = \"cyan\"\n"}, "lane", {{"fast", "cyan"}}},
  };
  for (const auto& c : cases) {
    // A fresh palette per case; the files of one case are folded into it in reading order.
    SidelinePalette p;
    for (const char* f : c.files) fold_palette(p, f);
    EXPECT_EQ(p.table(c.axis), c.want) << c.name;
  }
}

TEST(SidelineColor, PaletteReadsGlobalThenProjectAndHoldsUntilReload) {
  const fs::path project = t::tree() / "proj";
  const fs::path global = t::tree() / "global" / "config.toml";
  // PWD decides where the project file is looked for, so the test need not change the process's
  // directory.
  t::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global.string()}, {"PWD", project.string()}});
  t::write_file(global, "[sideline.colors.harness]\ncodex = \"red\"\npi = \"blue\"\n");
  t::write_file(project / ".jiv" / "config.toml", "[sideline.colors.harness]\ncodex = \"green\"\n");
  // The cache belongs to the whole process, so a palette left by an earlier caller must go before
  // the first read.
  reload_palette();
  auto first = palette();
  EXPECT_EQ(current_lane_color(*first, "harness", "codex"), "green");
  EXPECT_EQ(current_lane_color(*first, "harness", "pi"), "blue");
  // Built-in lanes are no configured colour.
  EXPECT_EQ(current_lane_color(*first, "harness", "agy"), std::nullopt);

  t::write_file(project / ".jiv" / "config.toml", "[sideline.colors.harness]\ncodex = \"yellow\"\n");
  // The file already says yellow, but the cached palette still answers green until the reload.
  EXPECT_EQ(current_lane_color(*palette(), "harness", "codex"), "green");
  reload_palette();
  EXPECT_EQ(current_lane_color(*palette(), "harness", "codex"), "yellow");
  // The palette handed out earlier is unchanged.
  EXPECT_EQ(current_lane_color(*first, "harness", "codex"), "green");
  // Keeps this test's tables from being served to whatever runs next in the process.
  reload_palette();
}

TEST(SidelineColor, MergedAxisJsonPutsTheChosenKeyLast) {
  struct Case {
    const char* name;
    ColorTable table;
    const char* key;
    const char* colour;
    const char* want;
  };
  // The byte 0xff occurs in no UTF-8 text, so the last case must give the empty text and not JSON
  // with a replacement character.
  const Case cases[] = {
      {"an empty table", {}, "codex", "red", R"({"codex":"red"})"},
      {"a new key after every configured one", {{"pi", "blue"}, {"agy", "green"}}, "codex", "red",
       R"({"pi":"blue","agy":"green","codex":"red"})"},
      {"a recoloured key moves to the end", {{"codex", "blue"}, {"pi", "blue"}}, "codex", "#FF8800",
       R"({"pi":"blue","codex":"#FF8800"})"},
      {"quotes are escaped", {}, "a\"b", "red", R"({"a\"b":"red"})"},
      {"text that is no UTF-8 cannot be written", {}, "\xff", "red", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(merged_axis_json(c.table, c.key, c.colour), c.want) << c.name;
}

proto::Color ix(uint8_t n) { return proto::Color{proto::Color::Kind::Indexed, n, 0, 0, 0}; }

TEST(SidelineColor, RoutingRowsAndLayoutFoldFileByFile) {
  SidelinePalette p;
  // The layout " LIST " checks both the trimming and the lowercasing. The first routing row gives
  // its route as a number, which must end up as an empty text.
  fold_palette(p,
               "[sideline]\nlayout = \" LIST \"\n"
               "[[routing.models]]\nname = \"fast\"\nharness = \"claude\"\nroute = 7\n"
               "[[routing.models]]\nmodel = \"glm-5\"\ncolor = \"red\"\n");
  ASSERT_EQ(p.routing.size(), 2u);
  EXPECT_EQ(p.routing[0], (RoutingRow{"fast", "claude", "", "", "", ""}));  // a number is no text
  EXPECT_EQ(p.layout, Layout::List);
  // A later file without routing rows keeps them; a layout of another type is ignored.
  fold_palette(p, "[sideline]\nlayout = 3\n[sideline.colors.harness]\npi = \"red\"\n");
  // The second file has no routing table and a numeric layout, so both earlier values must survive
  // it.
  EXPECT_EQ(p.routing.size(), 2u);
  EXPECT_EQ(p.layout, Layout::List);
  // A file that declares rows replaces them all; elements that are no table are skipped.
  fold_palette(p, "[routing]\nmodels = [\"x\", {account = \"work\"}]\n[sideline]\nlayout = \"cards\"\n");
  // Of the two array elements "x" is a string and is dropped; the table with the account becomes
  // the single row, and both old rows are gone.
  ASSERT_EQ(p.routing.size(), 1u);
  EXPECT_EQ(p.routing[0].account, "work");
  // "cards" is not the word list, so it sets Card and replaces the List from the first file.
  EXPECT_EQ(p.layout, Layout::Card);
  EXPECT_EQ(parse_layout(std::nullopt), Layout::Card);
  EXPECT_EQ(parse_layout("  "), Layout::Card);
}

TEST(SidelineColor, ResolveWithTakesTheFirstRuleThatGivesAColour) {
  SidelinePalette p;
  // Three entries are there to be missed: the row "nothing" sets no condition, "indexed(300)" is
  // above 255, and "Cursor" differs in case from the harness key cursor.
  fold_palette(p,
               "[[routing.models]]\nname = \"fast\"\nharness = \"claude\"\naccount = \"work\"\n"
               "[[routing.models]]\nname = \"cheap\"\nmodel = \"glm-5\"\ncolor = \"#102030\"\n"
               "[[routing.models]]\nname = \"ghost\"\nharness = \"pi\"\naccount = \"home\"\n"
               "[[routing.models]]\nname = \"late\"\nharness = \"claude\"\ncolor = \"green\"\n"
               "[[routing.models]]\nname = \"later\"\nharness = \"pi\"\ncolor = \"green\"\n"
               "[[routing.models]]\nname = \"nothing\"\ncolor = \"white\"\n"
               "[sideline.colors.row]\nfast = \"magenta\"\n"
               "[sideline.colors.model]\nopus = \"light_red\"\nbad = \"indexed(300)\"\n"
               "[sideline.colors.route]\nzai = \"yellow\"\n"
               "[sideline.colors.harness]\ncodex = \"red\"\nCursor = \"white\"\n");
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O harness, model, route, account;
    std::optional<proto::Color> want;
  };
  // For pi, opus and home, the row ghost matches but has no colour of its own and none in the row
  // table. The search leaves the routing rows, skips the green row "later", and takes light_red
  // (9) from the model table. With account work, ghost does not match and "later" answers with
  // green (2).
  const Case cases[] = {
      {"a routing row without a colour takes its name's row colour", "claude", {}, {}, "work", ix(5)},
      {"a routing row's own colour", {}, "glm-5", {}, {}, proto::Color{proto::Color::Kind::Rgb, 0, 0x10, 0x20, 0x30}},
      {"the first matching row gives no colour: later rows are not scanned", "pi", "opus", {}, "home", ix(9)},
      {"the same row unmatched lets a later one answer", "pi", "opus", {}, "work", ix(2)},
      {"a condition on a text not given never matches; a later row matches", "claude", {}, {}, {}, ix(2)},
      {"a row with no condition matches nothing", {}, {}, {}, {}, std::nullopt},
      {"the model table", "gemini", "opus", {}, {}, ix(9)},
      {"a model colour that is no colour falls to the route", {}, "bad", "zai", {}, ix(3)},
      {"the built-in route colour", "codex", {}, "anthropic", {}, ix(6)},
      {"an unknown route falls to the harness table", "codex", {}, "elsewhere", {}, ix(1)},
      {"no harness: nothing", {}, {}, "elsewhere", {}, std::nullopt},
      {"the built-in harness colour", "opencode", {}, {}, {}, ix(13)},
      {"keys compare exactly", "cursor", {}, {}, {}, ix(12)},
      {"a harness with no colour anywhere", "gemini", {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_with(p, c.harness, c.model, c.route, c.account), c.want) << c.name;

  // With nothing configured only the built-in colours answer.
  const SidelinePalette none;
  // A default palette holds no tables, so codex falls to its built-in blue (4). For claude the
  // route anthropic gives cyan (6); without a route there is nothing left to answer.
  EXPECT_EQ(resolve_with(none, "codex", {}, {}, {}), ix(4));
  EXPECT_EQ(resolve_with(none, "claude", {}, "anthropic", {}), ix(6));
  EXPECT_EQ(resolve_with(none, "claude", {}, {}, {}), std::nullopt);
  // codex is a built-in harness key, and asking for it on the route axis must not find it.
  EXPECT_EQ(builtin_color("route", "codex"), std::nullopt);
  EXPECT_EQ(builtin_color("harness", "pi"), ix(11));
}

TEST(SidelineColor, DeviationTokenIsTheModelFamilyOutsideTheHarnessOwn) {
  using O = std::optional<std::string>;
  struct Case {
    O harness, model, want;
  };
  // Only the text before the first dash counts, so "gpt-5.1-codex" is judged as gpt. Without a
  // harness no family is its own, and opus is shown. " -x" has a blank family and gives nothing.
  const Case cases[] = {
      {"claude", "claude-opus-4-5", {}}, {"claude", "Opus-4", {}},        {"claude", "glm-5", "glm"},
      {"codex", "gpt-5.1-codex", {}},    {"codex", "codex", {}},          {"codex", "o3-mini", "o3"},
      {"agy", "gemini-3-pro", {}},       {"agy", "claude-sonnet", "claude"}, {"pi", "gpt-5", "gpt"},
      {{}, "opus", "opus"},              {"claude", {}, {}},              {"claude", " -x", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deviation_token(c.harness, c.model), c.want) << c.harness.value_or("-") << " " << c.model.value_or("-");
}

}  // namespace
}  // namespace jiv::sideline_color
