#include "mux/settings/theme.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::theme {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

std::string hex(const Color& c) {
  if (c.kind == Color::Kind::Default) return "default";
  if (c.kind == Color::Kind::Indexed) return "indexed(" + std::to_string(c.index) + ")";
  char b[8];
  std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

std::string row(const Theme& th) {
  std::string s;
  for (const Color* c : {&th.border, &th.title, &th.brand, &th.needs_you, &th.green, &th.yellow, &th.red, &th.sel,
                         &th.dim, &th.chip, &th.stamp, &th.background})
    s += hex(*c) + " ";
  return s + (th.terminal ? "term" : "-");
}

TEST(Theme, BuiltinsHaveTheirValues) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"jivane-superscript", "#e8e8e8 #e8e8e8 #e8e8e8 #c5b784 #9cc49c #c5b784 #e1a6a3 #2b2b2b #b4b4b4 #e1a6a3 #e8e8e8 #141414 -"},
      {"jivane-paper", "#141414 #141414 #141414 #796823 #467748 #796823 #8f4d4b #d7d7d7 #404040 #965351 #141414 #f7f7f7 -"},
      {"terminal", "indexed(3) default indexed(3) indexed(3) indexed(2) indexed(3) indexed(1) default default default default default term"},
      {"catppuccin", "#89b4fa #89b4fa #89b4fa #f9e2af #a6e3a1 #f9e2af #f38ba8 #313244 #a6adc8 #f38ba8 #cdd6f4 #1e1e2e -"},
      {"tokyo-night", "#7aa2f7 #7aa2f7 #7aa2f7 #e0af68 #9ece6a #e0af68 #f7768e #333a54 #969dc4 #f7768e #a9b1d6 #1a1b26 -"},
      {"gruvbox", "#8ec07c #83a598 #8ec07c #fabd2f #b8bb26 #fabd2f #fc5f45 #3c3836 #a89984 #fb4934 #ebdbb2 #282828 -"},
  };
  for (const auto& [name, values] : want) {
    Named n = from_name("  " + name + " ");
    EXPECT_EQ(n.theme.name, name);
    EXPECT_EQ(row(n.theme), values) << name;
    EXPECT_FALSE(n.warning);
  }
  EXPECT_EQ(from_name("").theme.name, "jivane-superscript");
  EXPECT_FALSE(from_name("").warning);
  Named bad = from_name("Gruvbox");
  EXPECT_EQ(bad.theme.name, "jivane-superscript");
  EXPECT_EQ(bad.warning, "unknown mux theme \"Gruvbox\", using jivane-superscript");
}

TEST(Theme, HousePalettes) {
  std::string paper, sup;
  for (unsigned i = 0; i < 16; ++i) {
    paper += hex(*terminal16_slot(i, from_name("jivane-paper").theme)) + " ";
    sup += hex(*terminal16_slot(i, from_name("jivane-superscript").theme)) + " ";
  }
  EXPECT_EQ(paper, "#606060 #965351 #467748 #796823 #4c689d #8b5379 #087970 #3c3c3c #6e6e6e #ae5a56 #46884f #897615 "
                   "#5574b7 #a25b89 #068980 #292929 ");
  EXPECT_EQ(sup, "#404040 #e1a6a3 #9cc49c #c5b784 #9fb8e5 #d7a6c6 #83c6bd #cecece #555555 #dc928d #82b888 #b8a965 "
                 "#8ca8e2 #d092b9 #5ebbb2 #e8e8e8 ");
  EXPECT_FALSE(terminal16_slot(16, from_name("jivane-paper").theme));
  EXPECT_FALSE(terminal16_slot(0, from_name("gruvbox").theme));
  Theme child = from_name("jivane-paper").theme;
  child.base = child.name;
  child.name = "mine";
  EXPECT_EQ(hex(*terminal16_slot(4, child)), "#4c689d");
}

TEST(Theme, ColourForms) {
  EXPECT_EQ(hex(*parse_color(" #A0b1C2 ")), "#a0b1c2");
  EXPECT_EQ(hex(*parse_color("Indexed(255)")), "indexed(255)");
  EXPECT_FALSE(parse_color("indexed(256)"));
  EXPECT_EQ(hex(*parse_color("grey")), "indexed(8)");
  EXPECT_EQ(hex(*parse_color("LIGHT_CYAN")), "indexed(14)");
  EXPECT_FALSE(parse_color("#12345"));
  EXPECT_FALSE(parse_color("default"));
  EXPECT_EQ(hex(*parse_override_color("DEFAULT")), "default");
}

TEST(Theme, UserThemeFilesMergeInOrder) {
  fs::path dir = t::tree() / "themes";
  fs::path global = t::tree() / "global.toml";
  t::EnvScope env({{"JIV_CONFIG", std::nullopt},
                   {"JIV_REPO_ROOT", std::nullopt},
                   {"JIV_GLOBAL_SETTINGS_PATH", global.string()}});
  fs::path cwd = t::tree() / "proj";
  fs::create_directories(cwd / ".git");
  t::write_file(dir / "a.toml", "[mux.themes.night]\ndim = \"#111111\"\nchip = \"#222222\"\n"
                                "[mux.themes.Zeta]\ninherit = \" gruvbox \"\ntitle = \"DEFAULT\"\n");
  t::write_file(dir / "b.toml", "[mux.themes.night]\ndim = \"#333333\"\n[mux.themes.apple]\ninherit = \"Gruvbox\"\n"
                                "dim = 5\nshade = \"red\"\n");
  t::write_file(dir / "c.TOML", "[mux.themes.upper]\n");
  t::write_file(dir / "d.toml.bak", "[mux.themes.bak]\n");
  t::write_file(dir / "e.toml", "[mux.themes.broken\n");  // not TOML: contributes nothing
  t::write_file(t::tree() / "linked.toml", "[mux.themes.linked]\nbrand = \"blue\"\n");
  fs::create_symlink(t::tree() / "linked.toml", dir / "f.toml");
  t::write_file(cwd / ".jiv" / "config.toml", "[mux.themes.night]\nchip = \"indexed(4)\"\n[mux.themes.\" \"]\n");
  t::write_file(global, "[mux.themes.night]\nchip = \"#444444\"\nborder = \"#555555\"\n");

  UserThemes u = user_themes(cwd, dir);
  std::vector<std::string> names;
  for (const auto& [n, th] : u.themes) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "apple", "linked", "night"}));
  const Theme& night = u.themes[3].second;
  EXPECT_EQ(hex(night.dim), "#333333");       // the second theme file
  EXPECT_EQ(hex(night.chip), "indexed(4)");   // the project file, read after the global one
  EXPECT_EQ(hex(night.border), "#555555");    // the global file
  EXPECT_EQ(night.base, "jivane-superscript");
  EXPECT_EQ(hex(u.themes[0].second.title), "default");
  EXPECT_EQ(u.themes[0].second.base, "gruvbox");
  EXPECT_EQ(hex(u.themes[1].second.dim), "#b4b4b4");  // kept from the fallback parent
  EXPECT_EQ(u.warnings, (std::vector<std::string>{
                            "mux.themes.apple.inherit: unknown mux theme \"Gruvbox\", using jivane-superscript",
                            "mux.themes.apple.dim \"5\" is not #rrggbb, indexed(<n>), or an ANSI-16 name; ignored",
                            "mux.themes.apple.shade: not a theme role; ignored",
                            "mux.themes.\"\": a theme name is required; ignored",
                        }));
}

}  // namespace
}  // namespace jiv::theme
