// `jiv mux view`, `where` and the picker through the built program, with a
// registry in the test's agents home and the scripted stand-in server.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using testing::jiv_run;
using testing::verb_of;

void two_workers() {
  jiv::testing::write_file(testing::agents_home() / "registry.json", R"({"agents":[
    {"name":"worker-a","jiv_id":"ses_a","mux":{"session":"main","pane_id":3}},
    {"name":"worker-b","jiv_id":"ses_b","harness":"codex"}]})");
}

TEST(ViewVerb, ASelectorFocusesItsAgentsPaneOrSaysWhyNot) {
  two_workers();
  fakes::MuxServer main(
      testing::mux_dir() / "main.sock",
      {fakes::mux_reply(R"({"PaneFocused":{"pane":3,"squad_id":1,"squad_name":null,"tab_id":4,"clients_moved":1}})"),
       fakes::mux_pane_list("[]")});
  auto ambiguous = jiv_run({"mux", "view", "worker"});
  EXPECT_EQ(ambiguous.exit_code, 21);
  EXPECT_EQ(ambiguous.err.rfind("jiv mux view: ambiguous selector \"worker\" matches 2 agents\n", 0), 0u)
      << ambiguous.err;
  auto focused = jiv_run({"mux", "view", "worker-a"});
  EXPECT_EQ(focused.exit_code, 0) << focused.err;
  EXPECT_EQ(focused.out, "3 squad=1 (-) tab=- tab_id=4 clients_moved=1\n");
  ASSERT_GE(main.received().size(), 1u);
  EXPECT_EQ(verb_of(main.received()[0].body), R"({"PaneFocus":{"pane":3}})");
  auto paneless = jiv_run({"mux", "view", "worker-b"});
  EXPECT_EQ(paneless.exit_code, 17);
  EXPECT_EQ(paneless.err,
            "jiv mux view: worker-b hosts no live pane (jiv_id_state: resolved); follow it with: jiv agents peek "
            "worker-b --follow\n");
  ASSERT_EQ(main.received().size(), 2u);
  EXPECT_EQ(verb_of(main.received()[1].body), R"("PaneLs")") << "the server's pane table was asked";
}

TEST(ViewVerb, WordsAndRegistriesAreRefusedBeforeAnyServerIsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  };
  const std::string none = (jiv::testing::tree() / "none").string();
  const std::vector<Case> cases = {
      {{"where", "x"}, {{"JIV_AGENTS_HOME", none}}, 18, "jiv mux where: no agent registry\n"},
      {{"view", "x"}, {{"JIV_AGENTS_HOME", none}}, 18, "jiv mux view: no agent registry\n"},
      {{"pane", "focus", "x"}, {{"JIV_AGENTS_HOME", none}}, 18, "jiv mux pane: no agent registry\n"},
      {{"view", "a", "b"}, {}, 2, "jiv mux view: takes one selector\n"},
      {{"view", "--fzf", "a"}, {}, 2, "jiv mux view: --fzf takes no selector\n"},
      {{"view", "--bogus"}, {}, 2, "jiv mux view: unknown flag: --bogus\n"},
      {{"view", "-s"}, {}, 2, "jiv mux view: -s needs a value\n"},
      {{"where", " "}, {}, 2, "jiv mux where: needs an jiv_id\n"},
      {{"view", "--fzf"}, {}, 2, "jiv mux view: --fzf needs an interactive terminal (stdin is not a TTY)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mux"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    jiv::testing::RunOptions o;
    o.stdin_file = "/dev/null";
    auto r = jiv_run(args, c.env, o);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ViewVerb, TheLeastFormsSayWhatIsMissingAndTheKeeperListNeedsNoServer) {
  two_workers();
  auto url = jiv_run({"mux", "view", "worker-a", "--url"});
  EXPECT_EQ(url.exit_code, 1);
  EXPECT_EQ(url.err, "jiv mux view: no web bridge for session main; start one with: jiv mux serve --web --session main\n");
  auto keepers = jiv_run({"mux", "pane", "keeper", "list", "--json"});
  EXPECT_EQ(keepers.exit_code, 0) << keepers.err;
  EXPECT_EQ(keepers.out, "[]\n");
  auto bad = jiv_run({"mux", "pane", "keeper", "list", "--stale-after", "2H"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv mux pane: --stale-after needs a duration like 24h, 90m or 3600, got \"2H\"\n");
}

TEST(WhereVerb, AResolvedAgentIsAskedOfItsHostingServer) {
  two_workers();
  fakes::MuxServer main(
      testing::mux_dir() / "main.sock",
      {fakes::mux_reply(
           R"({"PaneLocation":{"jiv_id":"ses_a","squad_id":1,"squad_name":"w","tabs":[[12,"build"]],"panes":[3]}})"),
       fakes::mux_reply(
           R"({"TabLocation":{"squad_id":1,"squad_name":null,"tab_id":4,"name":"ops","ordinal":2,"focus":7,"panes":[]}})")});
  auto r = jiv_run({"mux", "where", "worker-a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ses_a squad=1 (w) tabs=build/12 panes=3\n");
  EXPECT_EQ(verb_of(main.received().at(0).body), R"({"PaneWhere":{"jiv_id":"ses_a"}})");
  auto tab = jiv_run({"mux", "where", "ops", "--workspace", "w"});
  EXPECT_EQ(tab.exit_code, 0) << tab.err;
  EXPECT_EQ(tab.out, "squad=1 (-) tab=ops tab_id=4 ordinal=2 focus=7\n");
  EXPECT_EQ(verb_of(main.received().at(1).body), R"({"TabWhere":{"squad":{"SquadName":"w"},"sel":"ops"}})")
      << "no agent by that name: the selector is tried as a tab";
}

TEST(ViewVerb, AnUnknownNameIsTriedAsATabWhoseFocusedPaneIsFocused) {
  two_workers();
  const std::string location =
      R"({"TabLocation":{"squad_id":1,"squad_name":null,"tab_id":4,"name":"ops","ordinal":2,"focus":7,"panes":[]}})";
  const std::string focused =
      R"({"PaneFocused":{"pane":7,"squad_id":1,"squad_name":null,"tab_id":4,"clients_moved":0}})";
  fakes::MuxServer main(testing::mux_dir() / "main.sock", {fakes::mux_reply(location), fakes::mux_reply(focused),
                                                           fakes::mux_reply(location), fakes::mux_reply(focused)});
  auto text = jiv_run({"mux", "view", "ops"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "squad=1 (-) tab=ops tab_id=4 ordinal=2 focus=7\n7 squad=1 (-) tab=- tab_id=4 clients_moved=0\n");
  auto json = jiv_run({"mux", "view", "ops", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(
      json.out,
      "{\"squad_id\":1,\"squad_name\":null,\"tab_id\":4,\"name\":\"ops\",\"ordinal\":2,\"focus\":7,\"panes\":[]}\n")
      << "the focus reply is not printed under --json";
  const auto got = main.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(verb_of(got[0].body), R"({"TabWhere":{"squad":"CurrentRoute","sel":"ops"}})");
  EXPECT_EQ(verb_of(got[1].body), R"({"PaneFocus":{"pane":7}})");
}

TEST(PaneFocusSelector, TheFlagWinsOverTheRowsServerAndTheEnvironmentIsNotAsked) {
  jiv::testing::write_file(testing::agents_home() / "registry.json", R"({"agents":[
    {"name":"worker-a","jiv_id":"ses_a","mux":{"session":"main","pane_id":3}},
    {"name":"roamer","jiv_id":"ses_r"}]})");
  const std::string ok_focus =
      R"({"PaneFocused":{"pane":3,"squad_id":1,"squad_name":null,"tab_id":4,"clients_moved":1}})";
  fakes::MuxServer other(testing::mux_dir() / "other.sock", {fakes::mux_reply(ok_focus)});
  fakes::MuxServer main(testing::mux_dir() / "main.sock",
                        {fakes::mux_pane_list(R"([{"pane_id":8,"squad_id":1,"tab_id":4,"cwd":"/","jiv_id":"ses_r"}])"),
                         fakes::mux_reply(ok_focus)});
  auto moved = jiv_run({"mux", "pane", "focus", "worker-a", "--server", "other"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_EQ(verb_of(other.received()[0].body), R"({"PaneFocus":{"pane":3}})");
  auto found = jiv_run({"mux", "pane", "focus", "roamer"}, {{"JIV_SERVER", "other"}});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  const auto got = main.received();
  ASSERT_EQ(got.size(), 2u) << "main's pane table, not JIV_SERVER's, is asked";
  EXPECT_EQ(verb_of(got[0].body), R"("PaneLs")");
  EXPECT_EQ(verb_of(got[1].body), R"({"PaneFocus":{"pane":8}})");
}

TEST(PanePicker, AFilterThatMatchesNothingRingsAndEscapeLeavesNoLines) {
  two_workers();
  auto term = mux_pty::testing::TermHarness::start(
      24, 100, {jiv::testing::bin("jiv").string(), "mux", "view", "--fzf"},
      {{"JIV_AGENTS_HOME", testing::agents_home().string()}, {"JIV_MUX_DIR", testing::mux_dir().string()}});
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->wait_for_screen("worker-a  main/3"));
  EXPECT_EQ(term->screen().find("worker-b"), std::string::npos) << "only agents that record a pane";
  term->keys("zz");
  ASSERT_TRUE(term->wait_for_screen("filter: zz"));
  term->keys("\r");
  ASSERT_TRUE(term->wait_for_bytes("\x07"));
  term->keys("\x1b");
  auto status = term->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(term->saw("\r\x1b[2A\x1b[J")) << "the two drawn lines are erased";
  EXPECT_EQ(term->screen().find("jiv panes"), std::string::npos) << term->screen();
}

}  // namespace
}  // namespace jiv::mux_cli
