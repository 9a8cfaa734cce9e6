/*
 * Tests how a theme is found and turned into colours: lookup by name, colour texts, user themes
 * merged from several files, the escape sequences that paint the terminal's ground, and the final
 * choice for a working folder. Colours are compared as text through hex and row, and escape
 * sequences through shown, which makes ESC visible. Tests that read settings point the JIV_
 * variables at their own tree or unset them, so the result depends only on files written here. The
 * last two tests run the whole path, from config file to chosen theme and joined warnings.
 */
#include "mux/settings/theme.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::theme {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The two kinds without RGB values return first, since r, g and b mean nothing for them.
std::string hex(const Color& c) {
  if (c.kind == Color::Kind::Default) return "default";
  if (c.kind == Color::Kind::Indexed) return "indexed(" + std::to_string(c.index) + ")";
  // Room for #, six digits and the closing NUL. %02x keeps leading zeros, so 10 prints as 0a.
  char b[8];
  std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

// The expected rows in the next test follow this field order, so a change here shifts each of
// them. The last word tells whether the theme is marked as the terminal's own.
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
    // Blanks around a name are ignored, but case is not: "Gruvbox" below is unknown.
    Named n = from_name("  " + name + " ");
    EXPECT_EQ(n.theme.name, name);
    EXPECT_EQ(row(n.theme), values) << name;
    EXPECT_FALSE(n.warning);
  }
  // An empty name means no choice was made, so it gives the default theme without a warning.
  EXPECT_EQ(from_name("").theme.name, "jivane-superscript");
  EXPECT_FALSE(from_name("").warning);
  Named bad = from_name("Gruvbox");
  EXPECT_EQ(bad.theme.name, "jivane-superscript");
  EXPECT_EQ(bad.warning, "unknown mux theme \"Gruvbox\", using jivane-superscript");
}

TEST(Theme, HousePalettes) {
  std::string paper, sup;
  // Walks the 16 ANSI slots; dereferencing each one also relies on both house themes having the
  // full set.
  for (unsigned i = 0; i < 16; ++i) {
    paper += hex(*terminal16_slot(i, from_name("jivane-paper").theme)) + " ";
    sup += hex(*terminal16_slot(i, from_name("jivane-superscript").theme)) + " ";
  }
  EXPECT_EQ(paper, "#606060 #965351 #467748 #796823 #4c689d #8b5379 #087970 #3c3c3c #6e6e6e #ae5a56 #46884f #897615 "
                   "#5574b7 #a25b89 #068980 #292929 ");
  EXPECT_EQ(sup, "#404040 #e1a6a3 #9cc49c #c5b784 #9fb8e5 #d7a6c6 #83c6bd #cecece #555555 #dc928d #82b888 #b8a965 "
                 "#8ca8e2 #d092b9 #5ebbb2 #e8e8e8 ");
  // Empty for two separate reasons: slot 16 is past the end, and gruvbox has no palette of its
  // own.
  EXPECT_FALSE(terminal16_slot(16, from_name("jivane-paper").theme));
  EXPECT_FALSE(terminal16_slot(0, from_name("gruvbox").theme));
  Theme child = from_name("jivane-paper").theme;
  // base must take the name before the next line overwrites it. The palette is then found through
  // the parent, so a theme called mine still gets paper's slot 4.
  child.base = child.name;
  child.name = "mine";
  EXPECT_EQ(hex(*terminal16_slot(4, child)), "#4c689d");
}

TEST(Theme, ColourForms) {
  EXPECT_EQ(hex(*parse_color(" #A0b1C2 ")), "#a0b1c2");
  // Names and the indexed form ignore case. The index must be 0 to 255 and may have blanks and a
  // plus sign, so 256, -1 and an empty pair of brackets are refused.
  EXPECT_EQ(hex(*parse_color("Indexed(255)")), "indexed(255)");
  EXPECT_FALSE(parse_color("indexed(256)"));
  EXPECT_EQ(hex(*parse_color("indexed( +7 )")), "indexed(7)");
  EXPECT_FALSE(parse_color("indexed(-1)"));
  EXPECT_FALSE(parse_color("indexed()"));
  EXPECT_EQ(hex(*parse_color("grey")), "indexed(8)");
  EXPECT_EQ(hex(*parse_color("LIGHT_CYAN")), "indexed(14)");
  EXPECT_FALSE(parse_color("#12345"));
  // The word default is no colour for parse_color; parse_override_color accepts it.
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
  // Blanks around an inherit value are trimmed, so " gruvbox " finds its parent.
  t::write_file(dir / "a.toml", "[mux.themes.night]\ndim = \"#111111\"\nchip = \"#222222\"\n"
                                "[mux.themes.Zeta]\ninherit = \" gruvbox \"\ntitle = \"DEFAULT\"\n");
  // An unknown parent and a value of the wrong type do not drop the theme: apple stays, falls back
  // to jivane-superscript, and each fault gives a warning.
  t::write_file(dir / "b.toml", "[mux.themes.night]\ndim = \"#333333\"\n[mux.themes.apple]\ninherit = \"Gruvbox\"\n"
                                "dim = 5\nshade = \"red\"\n");
  // The .toml ending is matched exactly, so neither this file nor the .bak file below adds a
  // theme.
  t::write_file(dir / "c.TOML", "[mux.themes.upper]\n");
  t::write_file(dir / "d.toml.bak", "[mux.themes.bak]\n");
  t::write_file(dir / "e.toml", "[mux.themes.broken\n");  // not TOML: contributes nothing
  t::write_file(t::tree() / "linked.toml", "[mux.themes.linked]\nbrand = \"blue\"\n");
  // A link to a regular file is followed like a file in the folder itself.
  fs::create_symlink(t::tree() / "linked.toml", dir / "f.toml");
  // The blank table name is trimmed to nothing, which is why its warning shows empty quotes.
  t::write_file(cwd / ".jiv" / "config.toml", "[mux.themes.night]\nchip = \"indexed(4)\"\n[mux.themes.\" \"]\n");
  t::write_file(global, "[mux.themes.night]\nchip = \"#444444\"\nborder = \"#555555\"\n");

  UserThemes u = user_themes(cwd, dir);
  std::vector<std::string> names;
  for (const auto& [n, th] : u.themes) names.push_back(n);
  // Byte order puts the capital Z before the lower-case names, and the indexes used below depend
  // on it.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "apple", "linked", "night"}));
  // Sources override each other role by role, not theme by theme. The chip goes from #222222 in
  // a.toml to #444444 in the global file to indexed(4) in the project file, while dim and border
  // keep the last value set for them.
  const Theme& night = u.themes[3].second;
  EXPECT_EQ(hex(night.dim), "#333333");       // the second theme file
  EXPECT_EQ(hex(night.chip), "indexed(4)");   // the project file, read after the global one
  EXPECT_EQ(hex(night.border), "#555555");    // the global file
  EXPECT_EQ(night.base, "jivane-superscript");
  EXPECT_EQ(hex(u.themes[0].second.title), "default");
  EXPECT_EQ(u.themes[0].second.base, "gruvbox");
  EXPECT_EQ(hex(u.themes[1].second.dim), "#b4b4b4");  // kept from the fallback parent
  // Warnings follow the themes in name order, with the bad parent ahead of the bad roles, and the
  // nameless table comes last.
  EXPECT_EQ(u.warnings, (std::vector<std::string>{
                            "mux.themes.apple.inherit: unknown mux theme \"Gruvbox\", using jivane-superscript",
                            "mux.themes.apple.dim \"5\" is not #rrggbb, indexed(<n>), or an ANSI-16 name; ignored",
                            "mux.themes.apple.shade: not a theme role; ignored",
                            "mux.themes.\"\": a theme name is required; ignored",
                        }));
}


// OSC text as a test reads it: ESC shown as "^[".
std::string shown(const std::optional<std::string>& s) {
  // Keeps a missing sequence apart from an empty one.
  if (!s) return "none";
  std::string out;
  for (char c : *s) out += c == '\x1b' ? std::string("^[") : std::string(1, c);
  return out;
}

// Builds the expected OSC 4 sequences, one per slot, each closed by ESC and a backslash. Slot 3 of
// superscript reads ^[]4;3;#c5b784^[\. The parameter type accepts only arrays of exactly 16.
std::string palette(const char* const (&slots)[16]) {
  std::string out;
  for (int n = 0; n < 16; ++n) out += "^[]4;" + std::to_string(n) + ";" + slots[n] + "^[\\";
  return out;
}

TEST(ThemeGround, GroundSetWritesBackgroundForegroundAndTheHousePalette) {
  const char* const superscript[16] = {"#404040", "#e1a6a3", "#9cc49c", "#c5b784", "#9fb8e5", "#d7a6c6",
                                       "#83c6bd", "#cecece", "#555555", "#dc928d", "#82b888", "#b8a965",
                                       "#8ca8e2", "#d092b9", "#5ebbb2", "#e8e8e8"};
  const char* const paper[16] = {"#606060", "#965351", "#467748", "#796823", "#4c689d", "#8b5379",
                                 "#087970", "#3c3c3c", "#6e6e6e", "#ae5a56", "#46884f", "#897615",
                                 "#5574b7", "#a25b89", "#068980", "#292929"};
  // The order is fixed: OSC 11 sets the background, OSC 10 the foreground, and the palette follows
  // if the theme has one.
  EXPECT_EQ(shown(ground_set(from_name("jivane-superscript").theme)),
            "^[]11;#141414^[\\^[]10;#e8e8e8^[\\" + palette(superscript));
  // With no house palette the output stops after the foreground, and the terminal theme below
  // sends nothing at all.
  EXPECT_EQ(shown(ground_set(from_name("gruvbox").theme)), "^[]11;#282828^[\\^[]10;#ebdbb2^[\\");
  EXPECT_EQ(shown(ground_set(from_name("terminal").theme)), "none");
  // A user theme derived from paper keeps paper's palette, its own chip notwithstanding.
  std::vector<std::string> warnings;
  Theme derived = materialize_user_theme("mine", {{"inherit", "jivane-paper"}, {"chip", "#010203"}}, warnings);
  EXPECT_EQ(shown(ground_set(derived)), "^[]11;#f7f7f7^[\\^[]10;#141414^[\\" + palette(paper));
  // A background that is no RGB colour paints nothing.
  Theme indexed = materialize_user_theme("ix", {{"base", "indexed(0)"}}, warnings);
  // indexed(0) has no RGB value to send, and without a background the foreground is left out too.
  EXPECT_EQ(shown(ground_set(indexed)), "none");
  // Colour texts pad with zeros.
  Theme padded = materialize_user_theme("pad", {{"inherit", "gruvbox"}, {"base", "#000aff"}, {"stamp", "#0a0b0c"}},
                                        warnings);
  // base supplies the background and stamp the foreground.
  EXPECT_EQ(shown(ground_set(padded)), "^[]11;#000aff^[\\^[]10;#0a0b0c^[\\");
  // A foreground that is no RGB colour leaves the terminal's foreground alone.
  Theme on_terminal = materialize_user_theme("t", {{"inherit", "terminal"}, {"base", "#202020"}}, warnings);
  EXPECT_EQ(shown(ground_set(on_terminal)), "^[]11;#202020^[\\");
  // The four materialize calls above share this list, so one check covers them all.
  EXPECT_TRUE(warnings.empty());
  // A theme's name never reaches the terminal, however it is spelled.
  Theme named = from_name("gruvbox").theme;
  named.name = "\x1b]52;c;evil\x07";
  EXPECT_EQ(shown(ground_set(named)), "^[]11;#282828^[\\^[]10;#ebdbb2^[\\");
}

TEST(ThemeGround, LightMeansEveryChannelAtLeast128) {
  EXPECT_TRUE(is_light(*parse_color("#808080")));
  EXPECT_TRUE(is_light(*parse_color("#f7f7f7")));
  // One channel at 7f, which is 127, is enough to make a colour dark.
  EXPECT_FALSE(is_light(*parse_color("#7f8080")));
  // Index 15 is often white, but its real colour is up to the terminal, so it does not count as
  // light.
  EXPECT_FALSE(is_light(*parse_color("indexed(15)")));
  EXPECT_FALSE(is_light(Color{}));
}

TEST(ThemeChoice, TheTerminalGroundPicksWhenNoThemeIsSet) {
  fs::path cwd = t::tree() / "choice";
  fs::create_directories(cwd / ".git");
  t::EnvScope scope({{"JIV_CONFIG", std::nullopt}, {"JIV_REPO_ROOT", std::nullopt},
                     {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "no-global.toml").string()}});
  struct Case {
    std::optional<std::string> colorfgbg;
    std::string theme;
  };
  // The last field of COLORFGBG is the background, however many fields there are: "0;15" ends in
  // 15 and picks paper, "15;0" ends in 0 and picks superscript. A word, a number above 255 or an
  // unset variable falls back to superscript.
  for (const auto& c : std::vector<Case>{{"0;15", "jivane-paper"},
                                         {"15;0", "jivane-superscript"},
                                         {"7", "jivane-paper"},
                                         {"0;default;+15", "jivane-paper"},
                                         {"default;default", "jivane-superscript"},
                                         {"0;256", "jivane-superscript"},
                                         {std::nullopt, "jivane-superscript"}}) {
    t::EnvScope env({{"COLORFGBG", c.colorfgbg}});
    // A missing theme key and a theme of blanks both count as not set.
    for (const char* config : {"", "[mux]\ntheme = \"   \"\n"}) {
      t::write_file(cwd / ".jiv" / "config.toml", config);
      const Chosen chosen = theme_for(cwd);
      EXPECT_EQ(chosen.theme.name, c.theme) << c.colorfgbg.value_or("unset");
      EXPECT_TRUE(chosen.ground_picked);
      EXPECT_EQ(chosen.warning, std::nullopt);
    }
  }
  // A set theme is never picked by the ground, even a light one.
  t::EnvScope env({{"COLORFGBG", std::optional<std::string>("15;0")}});
  // The last field 0 would pick superscript, so getting paper shows that the setting won.
  t::write_file(cwd / ".jiv" / "config.toml", "[mux]\ntheme = \" jivane-paper \"\n");
  const Chosen paper = theme_for(cwd);
  EXPECT_EQ(paper.theme.name, "jivane-paper");
  EXPECT_FALSE(paper.ground_picked);
}

TEST(ThemeChoice, OverridesApplyUnderAnyThemeAndWarningsJoinUserThemesFirst) {
  fs::path cwd = t::tree() / "overrides";
  fs::create_directories(cwd / ".git");
  t::EnvScope scope({{"JIV_CONFIG", std::nullopt}, {"JIV_REPO_ROOT", std::nullopt}, {"COLORFGBG", std::nullopt},
                     {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "no-global.toml").string()}});
  // The quoted keys contain a real dot and sit directly under [mux]; they are overrides of the
  // chosen theme, not entries of a user theme.
  t::write_file(cwd / ".jiv" / "config.toml",
                "[mux]\ntheme = \"gruvbox\"\n\"theme.border\" = \"default\"\n\"theme.brand\" = \"#12345\"\n"
                "\"theme.needs_you\" = \"#010203\"\n"
                "[mux.themes.gruvbox]\nborder = \"#ffffff\"\n[mux.themes.a]\nshade = \"red\"\n"
                "[mux.themes.b]\ndim = \"x\"\n");
  const Chosen chosen = theme_for(cwd);
  // The built-in gruvbox wins over the user theme of its name.
  EXPECT_EQ(chosen.theme.name, "gruvbox");
  EXPECT_EQ(hex(chosen.theme.border), "default");
  // The bad override is dropped with a warning, and gruvbox's own brand colour stays.
  EXPECT_EQ(hex(chosen.theme.brand), "#8ec07c");
  EXPECT_EQ(hex(chosen.theme.needs_you), "#010203");
  // Problems of user themes are reported even when those themes are not chosen. They come first,
  // in name order, then the overrides, joined by a semicolon and a blank.
  EXPECT_EQ(chosen.warning,
            "mux.themes.a.shade: not a theme role; ignored; "
            "mux.themes.b.dim \"x\" is not #rrggbb, indexed(<n>), or an ANSI-16 name; ignored; "
            "mux.theme.brand \"#12345\" is not #rrggbb, indexed(<n>), an ANSI-16 name, or default; ignored");
  // An unknown name falls back with its warning after the others.
  t::write_file(cwd / ".jiv" / "config.toml", "[mux]\ntheme = \"Gruvbox\"\n");
  // The earlier warnings are gone because theme_for reads the rewritten config afresh.
  const Chosen unknown = theme_for(cwd);
  EXPECT_EQ(unknown.theme.name, "jivane-superscript");
  EXPECT_EQ(unknown.warning, "unknown mux theme \"Gruvbox\", using jivane-superscript");
}

}  // namespace
}  // namespace jiv::theme
