// The terminal's ground: the start theme and whether it is painted, a theme
// applied later with its pending ground, and the write between frames.

#include "mux/input/theme_ground.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/compositor.h"
#include "mux/view/view.h"

namespace jiv::client::theme_ground {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// Collects what would go to the terminal; it is built on descriptor -1, so no real one is touched.
// With `fail` set, write still records the bytes but returns EIO.
struct Captured : TerminalOut {
  Captured() : TerminalOut(-1) {}
  int write(std::string_view b) override {
    bytes.append(b);
    return fail ? EIO : 0;
  }
  std::string bytes;
  bool fail = false;
};

// A view whose settings come from one pinned configuration file.
struct Ground {
  fs::path config = t::tree() / "ground" / "config.toml";
  // Built from `config`, which must therefore be declared above it. COLORFGBG is cleared so that
  // the terminal running the tests cannot pick the theme.
  t::EnvScope env{{{"JIV_CONFIG", config.string()}, {"COLORFGBG", std::nullopt}}};
  View view{24, 80, "s", LayoutView{}, t::tree() / "view" / "mux-view.json"};
  std::vector<std::string> stored;
  std::optional<std::string> store_error;
  // Records the pair before answering, so a save that fails is listed in `stored` too. It captures
  // `this`, so a copied Ground would still record into the first one.
  StoreSetting store = [this](std::string k, std::string v) {
    stored.push_back(k + "=" + v);
    return store_error;
  };
  void configure(const std::string& toml) { t::write_file(config, toml); }
};

proto::Color rgb(uint8_t r, uint8_t g, uint8_t b) { return proto::Color{proto::Color::Kind::Rgb, 0, r, g, b}; }

// Each row pairs a configuration and a COLORFGBG value with the theme expected and whether a
// sequence comes back. "0;15" alone picks jivane-paper, a light ground, so nothing is painted;
// with the same theme named in the configuration the ground did not pick it, and it is painted.
TEST(ThemeGround, TheStartThemeIsPaintedUnlessALightGroundPickedIt) {
  struct Case {
    const char* name;
    std::string toml;
    std::optional<std::string> colorfgbg;
    std::string theme;
    bool painted;
  };
  const std::vector<Case> cases = {
      {"the dark default is painted", "", std::nullopt, "jivane-superscript", true},
      {"a light ground is left alone", "", "0;15", "jivane-paper", false},
      {"a dark ground gets the default", "", "15;0", "jivane-superscript", true},
      {"an explicit light theme is painted", "[mux]\ntheme = \"jivane-paper\"\n", "0;15", "jivane-paper", true},
      {"painting off", "[mux]\npaint_background = false\n", std::nullopt, "jivane-superscript", false},
      {"an unreadable switch counts as on", "[mux]\npaint_background = \"maybe\"\ntheme = \"gruvbox\"\n",
       std::nullopt, "gruvbox", true},
      {"a theme without a ground has no sequence", "[mux]\ntheme = \"terminal\"\n", std::nullopt, "terminal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ground g;
    g.configure(c.toml);
    // Declared after `g`, so this value overrides the cleared one for the case and its scope ends
    // before g's does.
    t::EnvScope fgbg({{"COLORFGBG", c.colorfgbg}});
    const LaunchTheme launch = launch_theme(g.config.parent_path(), g.view);
    EXPECT_EQ(launch.theme.name, c.theme);
    EXPECT_EQ(g.view.theme.name, c.theme);
    // False has two causes in the table: painting declined, or, for "terminal", painting allowed
    // but no sequence to give.
    EXPECT_EQ(launch.ground_sequence.has_value(), c.painted);
    if (c.painted) {
      EXPECT_EQ(launch.ground_sequence, theme::ground_set(launch.theme));
      EXPECT_EQ(launch.ground, launch.theme.background);
    }
    EXPECT_EQ(launch.warning, std::nullopt);
    // The start hands its sequence to the caller and leaves nothing for the drain.
    EXPECT_FALSE(g.view.pending_ground);
  }
  // The dark default's ground and colours.
  Ground g;
  g.configure("");
  const LaunchTheme dark = launch_theme(g.config.parent_path(), g.view);
  EXPECT_EQ(dark.ground, rgb(0x14, 0x14, 0x14));
  // OSC 11 sets the background, OSC 10 the foreground and OSC 4 a palette entry; only the start of
  // the palette is pinned here.
  EXPECT_TRUE(dark.ground_sequence->starts_with("\x1b]11;#141414\x1b\\\x1b]10;#e8e8e8\x1b\\\x1b]4;0;"));
}

// An unknown configured name falls back with a warning, and the user themes are loaded all the
// same.
TEST(ThemeGround, TheStartLoadsTheUserThemesAndReportsAnUnknownName) {
  Ground g;
  g.configure("[mux]\ntheme = \"nope\"\n[mux.themes.dusk]\ninherit = \"gruvbox\"\n");
  const LaunchTheme launch = launch_theme(g.config.parent_path(), g.view);
  EXPECT_EQ(launch.theme.name, "jivane-superscript");
  EXPECT_EQ(launch.warning, "unknown mux theme \"nope\", using jivane-superscript");
  EXPECT_EQ(g.view.aux.user_theme_names, std::vector<std::string>{"dusk"});
  ASSERT_EQ(g.view.user_themes.size(), 1u);
  EXPECT_EQ(g.view.user_themes[0].second.base, "gruvbox");
}

TEST(ThemeGround, ApplyPendsTheGroundStoresTheChoiceAndSaysHowItWent) {
  Ground g;
  // The user's gruvbox has a white base, so the 0x28 ground expected below shows that the built-in
  // was used.
  g.configure("[mux.themes.gruvbox]\nbase = \"#ffffff\"\n[mux.themes.dusk]\ninherit = \"jivane-paper\"\n");
  // apply looks only in the view's list for user themes, so they have to be loaded first.
  reload_user_themes(g.view, g.config.parent_path());
  apply(g.view, "gruvbox", g.store);
  // The built-in wins over the user theme of its name.
  EXPECT_EQ(g.view.theme.name, "gruvbox");
  ASSERT_TRUE(g.view.pending_ground);
  EXPECT_EQ(g.view.pending_ground->text, *theme::ground_set(theme::from_name("gruvbox").theme));
  EXPECT_EQ(g.view.pending_ground->ground, rgb(0x28, 0x28, 0x28));
  EXPECT_EQ(g.view.notice(), "theme: gruvbox");
  // A later apply replaces the change not yet written; a theme without a ground resets the terminal's.
  apply(g.view, " terminal ", g.store);
  // The lookup trims the name, while the stored value further down keeps its spaces.
  EXPECT_EQ(g.view.theme.name, "terminal");
  ASSERT_TRUE(g.view.pending_ground);
  EXPECT_EQ(g.view.pending_ground->text, std::string(theme::kGroundReset));
  EXPECT_EQ(g.view.pending_ground->ground, std::nullopt);
  // A user theme, by its exact name.
  apply(g.view, "dusk", g.store);
  EXPECT_EQ(g.view.theme.name, "dusk");
  // dusk sets no colours itself; this ground comes from the jivane-paper it inherits.
  EXPECT_EQ(g.view.pending_ground->ground, rgb(0xf7, 0xf7, 0xf7));
  // An unknown name is the default with its warning; a failed save keeps the theme and says so.
  apply(g.view, "Nope", g.store);
  EXPECT_EQ(g.view.theme.name, "jivane-superscript");
  EXPECT_EQ(g.view.notice(), "unknown mux theme \"Nope\", using jivane-superscript");
  g.store_error = "exit 1";
  apply(g.view, "catppuccin", g.store);
  EXPECT_EQ(g.view.theme.name, "catppuccin");
  EXPECT_EQ(g.view.notice(), "theme catppuccin holds for this session only: settings could not be saved");
  // Every apply stored exactly once, including the unknown name and the save that failed.
  EXPECT_EQ(g.stored, (std::vector<std::string>{"mux.theme=gruvbox", "mux.theme= terminal ", "mux.theme=dusk",
                                                "mux.theme=Nope", "mux.theme=catppuccin"}));
}

TEST(ThemeGround, WithPaintingOffAThemeChangeWritesNothingAndDropsAPendingOne) {
  Ground g;
  // The string "off" reads as false. The quoted "theme.brand" is one TOML key with a dot in it,
  // not a nested table.
  g.configure("[mux]\npaint_background = \"off\"\n\"theme.brand\" = \"#010203\"\n");
  // Stands for a change that was queued earlier and not written yet.
  g.view.pending_ground = View::PendingGround{"\x1b]11;#000000\x1b\\", rgb(0, 0, 0)};
  apply(g.view, "gruvbox", g.store);
  EXPECT_EQ(g.view.theme.name, "gruvbox");
  EXPECT_EQ(g.view.theme.brand, rgb(1, 2, 3));  // the role overrides still apply
  EXPECT_FALSE(g.view.pending_ground);
  Compositor comp;
  Captured out;
  bool full = false;
  // With the pending change gone the drain returns at once, so output, redraw flag and compositor
  // all stay as they were.
  drain_pending_ground(g.view, comp, full, out);
  EXPECT_EQ(out.bytes, "");
  EXPECT_FALSE(full);
  EXPECT_EQ(comp.ground(), std::nullopt);
}

TEST(ThemeGround, TheDrainWritesOnceSetsTheGroundAndAsksForAFullRedraw) {
  Ground g;
  g.configure("");
  apply(g.view, "gruvbox", g.store);
  Compositor comp;
  Captured out;
  bool full = false;
  drain_pending_ground(g.view, comp, full, out);
  // Background and foreground only: gruvbox sends no palette, unlike the dark default above.
  EXPECT_EQ(out.bytes, "\x1b]11;#282828\x1b\\\x1b]10;#ebdbb2\x1b\\");
  EXPECT_EQ(comp.ground(), rgb(0x28, 0x28, 0x28));
  EXPECT_TRUE(full);
  EXPECT_FALSE(g.view.pending_ground);
  // Nothing pending: nothing written, no redraw asked for.
  full = false;
  out.bytes.clear();
  drain_pending_ground(g.view, comp, full, out);
  EXPECT_FALSE(full);
  EXPECT_EQ(out.bytes, "");
  // A failed write is ignored: the ground still changes (here it is cleared).
  apply(g.view, "terminal", g.store);
  // Set after apply, since only the drain writes to the terminal.
  out.fail = true;
  drain_pending_ground(g.view, comp, full, out);
  EXPECT_TRUE(full);
  EXPECT_EQ(comp.ground(), std::nullopt);
  // Checked while compiling, so a reset sequence of another length breaks the build instead of a
  // run.
  static_assert(theme::kGroundReset.size() == 21);
}

}  // namespace
}  // namespace jiv::client::theme_ground
