// The row, tab and section menus of the real jiv, attached in a terminal to the
// real mux server it starts itself: each menu opened with the right click the
// operator gives it, one of its entries run (by a click or by its key), and the
// server's own answers read back with the jiv verbs a script would use.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::client::menus_e2e {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using jiv::mux_pty::testing::TermHarness;

// An SGR mouse press and release of `button` (0 left, 2 right) at a screen cell.
std::string click(int button, std::pair<int, int> at) {
  const std::string cell =
      std::to_string(button) + ";" + std::to_string(at.second + 1) + ";" + std::to_string(at.first + 1);
  return "\x1b[<" + cell + "M\x1b[<" + cell + "m";
}

// jiv attached in a 40×120 terminal to session "main", whose server it starts;
// the server goes with the test, whose tree it lives in.
struct RealAttach {
  std::unique_ptr<TermHarness> h;

  static fs::path mux_dir() { return t::tree() / "m"; }

  RealAttach() {
    const fs::path marker = t::tree() / "marker.sh";
    t::write_file(marker, "#!/bin/sh\necho READY-42\nexec /bin/sh\n");
    fs::permissions(marker, fs::perms::owner_all);
    fs::create_directories(t::tree() / "h");
    fs::create_directories(t::tree() / "proj");
    h = TermHarness::start(40, 120, {t::bin("jiv").string(), "mux", "attach", "main"}, env(), t::tree() / "proj");
  }

  ~RealAttach() {
    if (h) {
      h->keys(
          "\x02"
          "d");
      (void)h->wait_exit(20s);
    }
    const std::string pid_text = t::read_file(mux_dir() / "main.pid");
    const pid_t pid = std::atoi(pid_text.c_str());
    if (pid <= 1) return;
    // Only the server of this test's socket, never a pid reused since.
    const std::string cmd = t::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find((mux_dir() / "main.sock").string()) == std::string::npos) return;
    ::kill(pid, SIGKILL);
    (void)t::eventually([&] { return ::kill(pid, 0) != 0; }, 20s);
  }

  // What the client, the server it starts and the verbs run with: a shell that
  // says when it is up, and no agent daemon started for the rows.
  static TermHarness::Env env() {
    return client::testing::env_then(client::testing::attach_env(mux_dir()),
                                     {{"SHELL", (t::tree() / "marker.sh").string()},
                                      {"JIV_MUX_SHELL_INTEGRATION", "off"},
                                      {"JIV_AGENTS_DAEMON_BIN", "/bin/false"}});
  }

  // `jiv mux ARGS...` against this session's server, as a script would run it.
  t::ProcResult jiv(std::vector<std::string> args) const {
    t::RunOptions o;
    for (const auto& [k, v] : env()) o.env[k] = v;
    args.insert(args.begin(), {t::bin("jiv").string(), "mux"});
    return t::run(args, o);
  }

  // The server's panes, each with its workspace and tab.
  Json panes() const {
    const auto r = jiv({"pane", "ls", "--json"});
    return r.exit_code == 0 ? Json::parse(r.out, nullptr, false) : Json::array();
  }

  // Waits until the screen shows `text` and answers where it stands.
  std::pair<int, int> where(std::string_view text) {
    EXPECT_TRUE(h->wait_for_screen(text, 20s)) << text << "\n" << h->screen();
    return h->find(text).value_or(std::pair{0, 0});
  }
};

TEST(MenusEndToEnd, EachMenuOpensOnItsRightClickAndRunsAnEntry) {
  RealAttach s;
  ASSERT_TRUE(s.h);
  ASSERT_TRUE(s.h->wait_for_screen("READY-42", 20s)) << s.h->bytes();
  // Two panes side by side; the new one, focused, says which it is.
  s.h->keys("\x02%");
  Json panes;
  const auto two_panes = [&](auto&& also) {
    return t::eventually(
        [&] {
          panes = s.panes();
          return panes.is_array() && panes.size() == 2 && also();
        },
        20s);
  };
  ASSERT_TRUE(two_panes([&] { return panes[0]["tab_id"] == panes[1]["tab_id"]; })) << s.panes().dump();
  s.h->keys("echo RIGHT-$((40+2))\r");
  const auto right = s.where("RIGHT-42");

  // The row menu of the agent in the pane under a right click; its "New Tab"
  // entry, clicked, breaks that pane out into a tab of its own.
  s.h->keys(click(2, right));
  const auto new_tab = s.where("▭ New Tab");
  ASSERT_TRUE(s.h->find("⇱ Detach pane")) << s.h->screen();
  s.h->keys(click(0, {new_tab.first, new_tab.second + 2}));
  ASSERT_TRUE(two_panes([&] { return panes[0]["tab_id"] != panes[1]["tab_id"]; })) << s.panes().dump();
  EXPECT_EQ(s.h->find("▭ New Tab"), std::nullopt) << "the menu closed";
  // Which of the two is the clicked one, by what its screen holds.
  size_t clicked = 2;
  for (size_t i = 0; i < 2; ++i)
    if (s.jiv({"pane", "read", std::to_string(panes[i]["pane_id"].get<uint64_t>())}).out.find("RIGHT-42") !=
        std::string::npos)
      clicked = i;
  ASSERT_LT(clicked, 2u) << panes.dump();
  const size_t other = 1 - clicked;

  // The tab menu of the new tab under a right click on the bar; its Rename key
  // opens the name prompt, and the name typed reaches the server.
  const auto second_tab = s.where("2:");
  ASSERT_EQ(second_tab.first, 0) << s.h->screen();
  s.h->keys(click(2, second_tab));
  s.where("⇥ Move to…");
  s.h->keys("r");
  ASSERT_TRUE(t::eventually([&] { return !s.h->find("⇥ Move to…"); }, 20s)) << s.h->screen();
  s.h->keys("build\r");
  ASSERT_TRUE(two_panes([&] { return panes[clicked]["tab_name"] == "build"; })) << s.panes().dump();
  EXPECT_TRUE(panes[other]["tab_name"].is_null()) << "the first tab keeps its unnamed label: " << panes.dump();
  EXPECT_EQ(s.where("build").first, 0) << "the bar shows the name";

  // The section menu of the workspace under a right click on its sideline row;
  // its Rename key opens the name prompt for the workspace.
  const auto section = s.where("▾*proj");
  s.h->keys(click(2, {section.first, section.second + 2}));
  s.where("✕ Remove workspace");
  s.h->keys("r");
  ASSERT_TRUE(t::eventually([&] { return !s.h->find("✕ Remove workspace"); }, 20s)) << s.h->screen();
  s.h->keys("yard\r");
  ASSERT_TRUE(two_panes([&] { return panes[0]["squad_name"] == "yard" && panes[1]["squad_name"] == "yard"; }))
      << s.panes().dump();
  EXPECT_EQ(s.where("▾*yard"), section) << "the sideline shows the name";
}

}  // namespace
}  // namespace jiv::client::menus_e2e
