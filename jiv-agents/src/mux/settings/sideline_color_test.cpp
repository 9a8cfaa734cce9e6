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
    SidelinePalette p;
    for (const char* f : c.files) fold_palette(p, f);
    EXPECT_EQ(p.table(c.axis), c.want) << c.name;
  }
}

TEST(SidelineColor, PaletteReadsGlobalThenProjectAndHoldsUntilReload) {
  const fs::path project = t::tree() / "proj";
  const fs::path global = t::tree() / "global" / "config.toml";
  t::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global.string()}, {"PWD", project.string()}});
  t::write_file(global, "[sideline.colors.harness]\ncodex = \"red\"\npi = \"blue\"\n");
  t::write_file(project / ".jiv" / "config.toml", "[sideline.colors.harness]\ncodex = \"green\"\n");
  reload_palette();
  auto first = palette();
  EXPECT_EQ(current_lane_color(*first, "harness", "codex"), "green");
  EXPECT_EQ(current_lane_color(*first, "harness", "pi"), "blue");
  // Built-in lanes are no configured colour.
  EXPECT_EQ(current_lane_color(*first, "harness", "agy"), std::nullopt);

  t::write_file(project / ".jiv" / "config.toml", "[sideline.colors.harness]\ncodex = \"yellow\"\n");
  EXPECT_EQ(current_lane_color(*palette(), "harness", "codex"), "green");
  reload_palette();
  EXPECT_EQ(current_lane_color(*palette(), "harness", "codex"), "yellow");
  // The palette handed out earlier is unchanged.
  EXPECT_EQ(current_lane_color(*first, "harness", "codex"), "green");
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

}  // namespace
}  // namespace jiv::sideline_color
