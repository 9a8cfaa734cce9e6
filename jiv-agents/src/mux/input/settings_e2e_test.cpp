// The real jiv in a terminal against the scripted mux server: the keys modal
// opened by its chord, filtered and run; the settings toggles with a hung
// configuration write; and the key settings edited in a stand-in editor while
// the client keeps off the terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;

// jiv attached in a 40×120 terminal to the scripted server answering with one
// pane, its configuration in the test's tree.
struct Attached : testing::AttachedJiv {
  explicit Attached(const TermHarness::Env& extra = {})
      : AttachedJiv(testing::one_pane_layout(38, 92), "w ",
                    {.extra = testing::env_then({{"JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string()}}, extra)}) {}
  void open_keys() {
    h->keys("\x02?");
    ASSERT_TRUE(h->wait_for_screen("⏎ runs the selected chord")) << h->screen();
  }
};

TEST(SettingsEndToEnd, KeysModalRunsAFilteredBinding) {
  Attached s;
  s.open_keys();
  const size_t base = s.count();
  s.h->keys("/split");
  ASSERT_TRUE(s.h->wait_for_screen("/split")) << s.h->screen();
  s.h->keys("\r");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Command\":{\"SplitDir\":\"Right\"}}"});
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("keybindings") == std::string::npos; })) << s.h->screen();
  s.detach();
}

TEST(SettingsEndToEnd, KeysModalTakesAChordAndCloses) {
  Attached s;
  s.open_keys();
  const size_t base = s.count();
  s.h->keys("c");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Command\":\"NewTab\"}"});
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("runs the selected chord") == std::string::npos; }))
      << s.h->screen();
  // The keys go to the pane again.
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 2));
  EXPECT_EQ(s.after(base)[1], "{\"Input\":[122]}");
  s.detach();
}

TEST(SettingsEndToEnd, NoMatchRingsTheBell) {
  Attached s;
  s.open_keys();
  const size_t base = s.count();
  s.h->keys("/zzz");
  ASSERT_TRUE(s.h->wait_for_screen("no matching binding")) << s.h->screen();
  const std::string before = s.h->bytes();
  const size_t bells = static_cast<size_t>(std::count(before.begin(), before.end(), '\x07'));
  s.h->keys("\r");
  EXPECT_TRUE(t::eventually([&] {
    const std::string b = s.h->bytes();
    return static_cast<size_t>(std::count(b.begin(), b.end(), '\x07')) > bells;
  }));
  // Esc closes it; nothing reached the server meanwhile.
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("no matching binding") == std::string::npos; }));
  EXPECT_EQ(s.count(), base);
  s.detach();
}

TEST(SettingsEndToEnd, StatusRowToggleWithAHungWriteStaysApplied) {
  Attached s(TermHarness::Env{{"FAKE_SLEEP", "30"}});
  s.h->keys("\x02S");
  ASSERT_TRUE(s.h->wait_for_screen("focus follows mouse")) << s.h->screen();
  const size_t base = s.count();
  s.h->keys("j\r");  // the status row is the second toggle
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base)[0], "{\"Resize\":{\"rows\":39,\"cols\":92}}");
  EXPECT_TRUE(s.h->wait_for_screen("status row holds for this session only: settings could not be saved")) << s.h->screen();
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("focus follows mouse") == std::string::npos; }));
  s.detach();
}

TEST(SettingsEndToEnd, KeybindingsTabHandsOverToTheKeysModalAndBack) {
  Attached s;
  s.h->keys("\x02S");
  ASSERT_TRUE(s.h->wait_for_screen("focus follows mouse")) << s.h->screen();
  s.h->keys("\t");
  ASSERT_TRUE(s.h->wait_for_screen("add theme file")) << s.h->screen();
  s.h->keys("\t");
  ASSERT_TRUE(s.h->wait_for_screen("⏎ runs the selected chord")) << s.h->screen();
  // Esc leaves the keys modal for the settings, on the theme tab it came from.
  s.h->keys("\x1b");
  ASSERT_TRUE(s.h->wait_for_screen("add theme file")) << s.h->screen();
  EXPECT_EQ(s.h->screen().find("runs the selected chord"), std::string::npos);
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("add theme file") == std::string::npos; }));
  s.detach();
}

// A stand-in editor: it says it is running, reads one line from the terminal
// into its log, adds a rebind to the file it was given and exits 0.
fs::path editor_script() {
  const fs::path p = t::tree() / "bin" / "keys-editor";
  t::write_file(p,
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "printf 'editing\\n' > \"$d/started\"\n"
                "IFS= read -r line\n"
                "printf '%s\\n' \"$line\" > \"$d/typed\"\n"
                "printf '[mux.keys]\\nnew-tab = \"t\"\\nfind = \"nope-key\"\\n' >> \"$1\"\n"
                "exit 0\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(SettingsEndToEnd, EditorGetsTheTerminalAndTheKeysReload) {
  const fs::path ed = editor_script();
  Attached s(TermHarness::Env{{"EDITOR", ed.string()}});
  s.open_keys();
  // The edit row is the last selectable row; extra j's only scroll.
  s.h->keys(std::string(120, 'j'));
  ASSERT_TRUE(s.h->wait_for_screen("edit keys in")) << s.h->screen();
  const size_t base = s.count();
  const size_t mouse_on = s.h->bytes().size();
  s.h->keys("\r");
  ASSERT_TRUE(t::eventually([&] { return fs::exists(ed.parent_path() / "started"); }, 20s));
  s.h->keys("hello editor\r");
  ASSERT_TRUE(t::eventually([&] { return fs::exists(ed.parent_path() / "typed"); }, 20s));
  std::ifstream typed(ed.parent_path() / "typed");
  std::string line;
  std::getline(typed, line);
  EXPECT_EQ(line, "hello editor");
  // The client takes the terminal back once the editor has exited: its mouse modes
  // go on again and a full frame follows. What is typed before that is the editor's
  // and is flushed, so the Esc below waits for it.
  ASSERT_TRUE(t::eventually(
      [&] {
        const std::string since = s.h->bytes().substr(mouse_on);
        const auto on = since.find("\x1b[?1002h\x1b[?1003h\x1b[?1006h");
        return on != std::string::npos && since.find("\x1b[2J", on) != std::string::npos;
      },
      20s));
  // The keys modal stays open, rebuilt; closed, the refused rebind is the notice.
  ASSERT_TRUE(s.h->wait_for_screen("⏎ runs the selected chord")) << s.h->screen();
  s.h->keys("\x1b");
  ASSERT_TRUE(s.h->wait_for_screen("config.mux.keys.find")) << s.h->screen();
  const std::string since = s.h->bytes().substr(mouse_on);
  const auto off = since.find("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l");
  const auto on = since.find("\x1b[?1002h\x1b[?1003h\x1b[?1006h");
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(on, std::string::npos);
  EXPECT_LT(off, on);
  // The first frame after the take-back is a full one: it starts by clearing the screen.
  EXPECT_NE(since.find("\x1b[2J", on), std::string::npos);
  // Raw mode is back: the new chord goes out without a line end, and what the
  // editor was typed never went to the pane.
  s.h->keys("\x02t");
  ASSERT_TRUE(s.wait(base, 1));
  for (const auto& body : s.after(base)) EXPECT_EQ(body.find("Input"), std::string::npos) << body;
  EXPECT_EQ(s.after(base).back(), "{\"Command\":\"NewTab\"}");
  s.detach();
}

}  // namespace
}  // namespace jiv::client
