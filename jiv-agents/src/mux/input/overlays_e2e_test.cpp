// The yard and the notifications bell in the real jiv, in a terminal, against
// the scripted mux server: the yard's citizens fetched through jiv and its
// front end stand-in, and the bell's announcements and questions from a
// jiv-agents stand-in first on the search path.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"

namespace jiv::client::overlays_e2e_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

proto::AgentRow overlay_agent(std::string name, std::optional<uint64_t> pane, uint32_t level) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = 1;
  a.pane_id = pane;
  a.badge = proto::AgentBadge::working;
  if (level) a.role_level = level;
  return a;
}

struct OverlaySession : client::testing::AttachedJiv {
  OverlaySession()
      : AttachedJiv(setup(), "\u25be*w",
                    client::testing::AttachOptions{
                        .extra = {{"JIV_BIN", t::bin("jiv").string()},
                                  {"JIV_PY", t::fake_bin("jiv-py").string()},
                                  {"JIV_AGENTS_BIN", (t::tree() / "path" / "jiv-agents").string()},
                                  {"PATH", (t::tree() / "path").string() + ":/usr/bin:/bin"}}}) {}

  static std::string setup() {
    t::write_file(t::tree() / "fake" / "answers" / "yard.json",
                  R"({"citizens":[{"id":"c1","name":"alpha","species":17,"harness":"codex","first_sighting":true}]})");
    const fs::path agents = t::tree() / "path" / "jiv-agents";
    // The mail projection read, the questions listing (one ready open question and one
    // answered) and the clearing of the answered, which leaves a mark behind.
    t::write_file(agents,
                  "#!/bin/sh\ncase \"$*\" in\n"
                  "'mail-threads --format json')\n"
                  "printf '%s' '{\"announcements\":[{\"ts\":\"2026-03-01T10:00:00Z\",\"from\":\"ci\","
                  "\"summary\":\"build 41 failed\",\"system\":true,\"body\":\"see the log\"}]}' ;;\n"
                  "'needs --items --json')\n"
                  "printf '%s' '{\"items\":[{\"id\":\"q-1\",\"kind\":\"question\",\"title\":\"Ship the fix?\","
                  "\"state\":\"open\",\"ready\":true,\"created_at\":\"2026-03-01T09:00:00Z\"},"
                  "{\"id\":\"q-2\",\"kind\":\"question\",\"title\":\"Old one\",\"state\":\"answered\","
                  "\"settled\":true}]}' ;;\n"
                  "'needs --clear-settled')\n"
                  "touch \"$0.cleared\"; printf '%s' '{\"cleared\":[\"q-2\"]}' ;;\n"
                  "*) exit 9 ;;\nesac\n");
    fs::permissions(agents, fs::perms::owner_all);
    return client::testing::one_pane_layout(38, 90, {overlay_agent("alpha", 1, 2), overlay_agent("beta", {}, 0)});
  }
};

TEST(OverlaysEndToEnd, TheYardShowsTheFetchedCitizenAndNWalksTheCrowd) {
  OverlaySession s;
  s.h->keys("\x02m");
  ASSERT_TRUE(s.h->wait_for_screen("\u25b8 alpha \u00b7 ibex \u00b7 codex \u00b7 team 2 \u00b7 NEW", 20s))
      << s.h->screen();
  EXPECT_TRUE(s.h->find("\\^^^/")) << s.h->screen();
  EXPECT_TRUE(s.h->find("2 citizens")) << s.h->screen();
  s.h->keys("n");
  ASSERT_TRUE(s.h->wait_for_screen("\u25b8 beta \u00b7 no yard identity", 20s)) << s.h->screen();
  s.h->keys("q");
  ASSERT_TRUE(t::eventually([&] { return !s.h->find("the yard"); }, 20s)) << s.h->screen();
  s.detach();
}

TEST(OverlaysEndToEnd, TheBellFetchesAnnouncementsMarksThemAndOpensOnItsBinding) {
  OverlaySession s;
  // The fetch runs with the sideline shown, panel closed: the button gains its unseen dot
  // beside the count of ready open questions.
  ASSERT_TRUE(s.h->wait_for_screen("\uf0f3\u00b9\u2022", 20s)) << s.h->screen();
  s.h->keys("\x02q");
  ASSERT_TRUE(s.h->wait_for_screen("\u2022 \u2699 ci: build 41 failed", 20s)) << s.h->screen();
  EXPECT_TRUE(s.h->find("  see the log")) << s.h->screen();
  EXPECT_TRUE(s.h->find("System 1")) << s.h->screen();
  EXPECT_FALSE(s.h->find("\u00b9\u2022")) << "opening marks the announcements seen";
  ASSERT_TRUE(t::eventually(
      [] { return t::read_file(t::tree() / "a" / "mux-view.json").find("2026-03-01T10:00:00Z") != std::string::npos; },
      20s))
      << "the seen mark is stored";
  s.h->keys("q");
  ASSERT_TRUE(t::eventually([&] { return !s.h->find("1-4/Tab tab"); }, 20s)) << s.h->screen();
  s.detach();
}

TEST(OverlaysEndToEnd, TheBellListsTheDesksQuestionsAndClearsTheAnswered) {
  OverlaySession s;
  // The ready open question shows on the button once the listing lands.
  ASSERT_TRUE(s.h->wait_for_screen("\uf0f3\u00b9", 20s)) << s.h->screen();
  s.h->keys("\x02q");
  ASSERT_TRUE(s.h->wait_for_screen("? Ship the fix?", 20s)) << s.h->screen();
  s.h->keys("2");
  ASSERT_TRUE(s.h->wait_for_screen("Answered (1)", 20s)) << s.h->screen();
  EXPECT_TRUE(s.h->find("? Old one")) << s.h->screen();
  EXPECT_TRUE(s.h->find("Clear all 1 answered")) << s.h->screen();
  s.h->keys("c");
  ASSERT_TRUE(t::eventually([] { return fs::exists(t::tree() / "path" / "jiv-agents.cleared"); }, 20s))
      << "the clearing door runs";
  // The notice shows on the top row, left of the button the panel covers.
  s.h->keys("q");
  ASSERT_TRUE(s.h->wait_for_screen("needs: cleared 1 settled questions", 20s)) << s.h->screen();
  s.detach();
}

}  // namespace
}  // namespace jiv::client::overlays_e2e_tests
