// The real jiv attached in a terminal to the scripted server, with the jiv,
// claude, codex and opencode stand-ins: the composer opens, loads its catalog in
// the background, launches and shows the server's answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::agent_launcher {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;

std::string layout_message(const std::string& cwd) {
  return client::testing::one_pane_layout(38, 92, {}, client::testing::workspace_w(cwd));
}

// A search path with the named stand-ins and the system's own programs (git, sh).
std::string search_path(const std::vector<std::string>& programs) {
  const fs::path dir = t::tree() / "path";
  fs::create_directories(dir);
  for (const auto& p : programs) fs::create_symlink(t::fake_bin(p), dir / p);
  return dir.string() + ":/usr/bin:/bin";
}

// jiv attached in a 40×120 terminal with the composer open, the harness stand-ins
// `harnesses` on its search path and no jiv-agents program named.
struct Composer : client::testing::AttachedJiv {
  size_t base = 0;

  explicit Composer(std::optional<std::string> ver, const TermHarness::Env& extra = {},
                    std::vector<std::string> harnesses = {"claude", "codex", "opencode"})
      : AttachedJiv(layout_message((t::tree() / "work").string()), "w ",
                    {.extra = client::testing::env_then({{"JIV_STATE_DIR", (t::tree() / "state").string()},
                                                         {"JIV_AGENTS_BIN", std::nullopt},
                                                         {"PATH", search_path(harnesses)}},
                                                        extra),
                     .ver = std::move(ver)}) {
    base = count();
    h->keys("\x02i");
    EXPECT_TRUE(h->wait_for_screen("new agent")) << h->screen();
  }
  ~Composer() {
    // Esc clears a busy phase, then closes; the prefix then detaches.
    for (int i = 0; i < 3 && h->screen().find("new agent") != std::string::npos; ++i) {
      h->keys("\x1b");
      t::eventually([&] { return h->screen().find("new agent") == std::string::npos; }, 2s);
    }
    detach();
  }
  // Waits until the catalog named the harness on its chip.
  void catalog_loaded(const std::string& harness = "claude") {
    EXPECT_TRUE(h->wait_for_screen(harness + "  ▾", 30s)) << h->screen();
  }
  std::vector<std::string> sent() const { return after(base); }
  // Types `text` and waits until the prompt shows `echo`, so every key before it was handled.
  void type_and_see(const std::string& text, const std::string& echo) {
    h->keys(text);
    EXPECT_TRUE(h->wait_for_screen(echo)) << h->screen();
  }
};

TEST(LauncherEndToEnd, FirstLaunchWaitsThenFocusesTheLaunchedPane) {
  Composer c("109");
  c.catalog_loaded();
  c.server->push(fakes::mux_launch_answer(1, R"({"kind":"starting"})"));
  c.type_and_see("fix it", "❯ fix it");
  c.h->keys("\r");
  ASSERT_TRUE(c.h->wait_for_screen("starting...")) << c.h->screen();
  // Pending: a second Enter sends nothing; the typed marker shows it was handled.
  c.type_and_see("\r!", "❯ fix it!");
  c.server->broadcast(R"({"AgentLaunch":{"request_id":1,"state":{"kind":"launched","name":"w1","pane":7,"seed_delivered":false}}})");
  ASSERT_TRUE(c.h->wait_for_screen("launched w1 (interactive launch; no seed sent)")) << c.h->screen();
  ASSERT_TRUE(c.server->wait_received(c.base + 2, 20s));
  const auto sent = c.sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string& launch = sent[0];
  EXPECT_EQ(launch.rfind(R"({"AgentLaunch":{"request_id":1,"revision":)", 0), 0u) << launch;
  size_t at = 0;
  for (const char* key : {"request_id", "revision", "cwd", "harness", "substrate", "model", "provider", "route",
                          "model_names_harness", "effort", "permission_mode", "placement", "portal", "split", "node",
                          "message", "extra_flags", "worktree", "branch", "force"}) {
    const auto found = launch.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << launch;
    at = found;
  }
  EXPECT_NE(launch.find(R"("harness":"claude","substrate":"",)"), std::string::npos) << launch;
  EXPECT_NE(launch.find(R"("message":"fix it","extra_flags":[],"worktree":true,)"), std::string::npos) << launch;
  EXPECT_EQ(sent[1], R"({"Command":{"FocusPane":7}})");
  EXPECT_EQ(t::read_file(Composer::mux_dir() / "composer-last-harness"), "claude\n");
}

TEST(LauncherEndToEnd, OldServersRefuseLocallyAndTheNextRequestTakesTheNextId) {
  Composer c("90", {{"FAKE_JIV_POLICY_EXIT", "0"}, {"FAKE_JIV_POLICY_STDOUT", "never"}});
  c.catalog_loaded();
  c.type_and_see("--verbose ", "--verbose <value>");
  c.h->keys("\r");
  ASSERT_TRUE(c.h->wait_for_screen("refused: ")) << c.h->screen();
  c.h->keys("\x0f");
  ASSERT_TRUE(c.h->wait_for_screen("does not support provider pins or extra launch flags")) << c.h->screen();
  // The pill goes (Backspace on the empty prompt); the plain launch needs no newer wire.
  c.h->keys("\x7f");
  c.type_and_see("go", "❯ go");
  c.h->keys("\r");
  ASSERT_TRUE(c.server->wait_received(c.base + 1, 20s));
  const auto sent = c.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"AgentLaunch":{"request_id":2,)", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find(R"("worktree":false,"branch":null)"), std::string::npos) << sent[0];
}

TEST(LauncherEndToEnd, LocalRefusalsSendNothing) {
  struct Case {
    std::optional<std::string> ver;
    TermHarness::Env knobs;
    std::vector<std::string> harnesses;
    std::string shown;
  } cases[] = {
      {"94", {}, {"claude"}, "does not support worktree launches; reconnect"},
      {std::nullopt, {}, {"claude"}, "does not support worktree launches; reconnect"},
      {"109", {}, {"codex"}, "claude: not installed"},
      {"109", {{"FAKE_JIV_POLICY_EXIT", "0"}, {"FAKE_JIV_POLICY_STDOUT", "   "}}, {"claude"},
       "worktree policy unread; pick the box explicitly"},
  };
  for (const auto& k : cases) {
    fs::remove_all(t::tree() / "path");
    Composer c(k.ver, k.knobs, k.harnesses);
    c.catalog_loaded();
    c.type_and_see("fix it", "❯ fix it");
    c.h->keys("\r");
    // ctrl+o shows the refusal whole.
    EXPECT_TRUE(c.h->wait_for_screen("refused: ")) << k.shown << "\n" << c.h->screen();
    c.h->keys("\x0f");
    EXPECT_TRUE(c.h->wait_for_screen(k.shown)) << k.shown << "\n" << c.h->screen();
    // A marker key after the refusal: the composer handled the Enter and sent nothing.
    c.type_and_see("!", "❯ fix it!");
    EXPECT_TRUE(c.sent().empty()) << k.shown;
  }
}

TEST(LauncherEndToEnd, ElevenRowsShowNoComposer) {
  Composer c("109");
  c.h->resize(11, 120);
  EXPECT_TRUE(t::eventually([&] { return c.h->screen().find("new agent") == std::string::npos; }, 20s))
      << c.h->screen();
  c.h->resize(12, 120);
  EXPECT_TRUE(c.h->wait_for_screen("new agent")) << c.h->screen();
}

TEST(LauncherEndToEnd, TheComposerTakesTypingAndClicksAndLetsBoundChordsThrough) {
  Composer c("109");
  c.catalog_loaded();
  c.type_and_see("fix", "❯ fix");
  // A bound chord typed inside the prompt runs its action; the bytes around it stay typing.
  c.h->keys("\x02n");
  ASSERT_TRUE(c.server->wait_received(c.base + 1, 20s));
  c.type_and_see("it", "❯ fixit");
  // A click on the pane beneath the sheet reaches neither the pane nor its focus.
  c.h->keys("\x1b[<0;100;30M\x1b[<0;100;30m");
  c.type_and_see("!", "❯ fixit!");
  EXPECT_EQ(c.sent(), std::vector<std::string>{R"({"Command":"NextTab"})"});
  // A lone Esc, held by the scanner until the chord wait ends, still reaches the composer and closes it.
  c.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return c.h->screen().find("new agent") == std::string::npos; }, 5s))
      << c.h->screen();
}

}  // namespace
}  // namespace jiv::client::agent_launcher
