// The layout verb as the built program runs it: the control verb each command
// line sends to the scripted stand-in, the refusals that send nothing, and one
// road through a real server (read, apply, graft, read again).
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::jiv_run;
using testing::verb_of;

// The returned path goes both into command lines and into expected messages, because the verb
// names a spec file by the path it was given.
std::string spec_file(const std::string& name, const std::string& text) {
  const auto path = jiv::testing::tree() / name;
  jiv::testing::write_file(path, text);
  return path.string();
}

// The fake listens on the `main` socket because no command line here names a server. Each case
// runs the built program once and compares the body of the one message that reached the fake with
// the expected JSON text, so key order counts as well as values.
TEST(LayoutVerbE2E, EachCommandLineSendsItsOneControlVerb) {
  fakes::MuxServer main(testing::mux_dir() / "main.sock");
  const std::string apply_spec =
      spec_file("s.toml", "template = \"row-thirds\"\nslots = [\"-\", \"w1\", \"jiv:w2\"]\n");
  const std::string graft_spec =
      spec_file("g.json", R"({"version":2,"tree":{"slot":"x"},"slots":[{"name":"x","binding":"shell"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string verb;
  };
  // The text form of `get` asks for workers, while `--json` turns that off. In `apply`,
  // "jiv:alpha" and "alpha" become the same binding, and flags may name it twice although a spec
  // file may not. In `graft`, the template is expanded before sending: main-left with two slots
  // becomes a Horizontal split with weights 0.5 and 0.5 and the slot names s0 and s1. The anchor
  // "+7" is sent as 7.
  const std::vector<Case> cases = {
      {{"get"}, R"({"LayoutGet":{"scope":"Session","workers":true}})"},
      {{"--json", "get"}, R"({"LayoutGet":{"scope":"Session","workers":false}})"},
      {{"get", "--tab", "2"},
       R"({"LayoutGet":{"scope":{"Tab":{"squad":"CurrentRoute","tab":{"Index":2}}},"workers":true}})"},
      {{"get", "get", "-s", "id:4"}, R"({"LayoutGet":{"scope":{"Squad":{"SquadId":4}},"workers":true}})"},
      {{"apply", "-t", "main-left"},
       R"({"LayoutApply":{"squad":"CurrentRoute","tab":"Active","spec":{"template":"main-left","slots":[]},"focus":false}})"},
      {{"apply", "-t", "main-left", "--slot", "jiv:alpha", "--slot", "-", "--slot", "alpha", "--workspace", "w"},
       R"({"LayoutApply":{"squad":{"SquadName":"w"},"tab":"Active","spec":{"template":"main-left","slots":[{"jiv":"alpha"},"shell",{"jiv":"alpha"}]},"focus":false}})"},
      {{"apply", "--spec", apply_spec, "--focus", "--tab", "new"},
       R"({"LayoutApply":{"squad":"CurrentRoute","tab":"New","spec":{"template":"row-thirds","slots":["shell",{"jiv":"w1"},{"jiv":"w2"}]},"focus":true}})"},
      {{"graft", "-t", "main-left", "--slot", "a", "--slot", "jiv:beta", "--at", "12"},
       R"({"LayoutGraft":{"squad":"CurrentRoute","anchor":12,"spec":{"version":1,"tree":{"split":{"axis":"Horizontal","children":[{"weight":0.5,"tree":{"slot":"s0"}},{"weight":0.5,"tree":{"slot":"s1"}}]}},"slots":[{"name":"s0","binding":"anchor"},{"name":"s1","binding":{"jiv":"beta"}}]},"focus":false}})"},
      {{"graft", "--spec", graft_spec, "--at", "+7"},
       R"({"LayoutGraft":{"squad":"CurrentRoute","anchor":7,"spec":{"version":2,"tree":{"slot":"x"},"slots":[{"name":"x","binding":"shell"}]},"focus":false}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The reply is queued before the program starts, one per run, so that the command finds an
    // answer and can exit with 0.
    main.push(fakes::mux_ok());
    std::vector<std::string> args = {"mux", "layout"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 0) << cases[i].verb << ": " << r.err;
    const auto got = main.received();
    // The fake keeps its messages across runs, so after case 0 it holds one and after case 3 it
    // holds four. A larger count would mean that a command line sent more than one verb. The check
    // is an ASSERT because the next line indexes `got[i]`.
    ASSERT_EQ(got.size(), i + 1) << cases[i].verb;
    EXPECT_EQ(verb_of(got[i].body), cases[i].verb);
  }
}

// Exit code 2 marks a command line that was refused, as opposed to 1 for a failure to reach the
// server. The fake listens all the same, so a verb sent by mistake would be recorded and not just
// fail to connect.
TEST(LayoutVerbE2E, RefusalsExitTwoAndSendNothing) {
  fakes::MuxServer main(testing::mux_dir() / "main.sock");
  // Valid TOML that lacks `slots`. It serves two cases: alone it gives the missing-field refusal,
  // and together with `--slot` the refusal to combine the two wins.
  const std::string noslots = spec_file("n.toml", "template = \"main-left\"\n");
  const std::string junk = spec_file("j.txt", "{ neither");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each `err` is the beginning of the expected error text. Where the rest comes from a parser or
  // is not pinned down, as for `junk` and for `--server` without a value, the entry stops after
  // the fixed part. Several rows differ by one argument to show which check answers: one graft
  // slot fails the minimum of two, while two slots for row-thirds pass that minimum and fail the
  // arity of 3.
  const std::vector<Case> cases = {
      {{"get", "--tab"}, "jiv mux layout: --tab needs a value\n"},
      {{"get", "--focus"}, "jiv mux layout: unknown flag: --focus\n"},
      {{"get", "--server"}, "jiv mux layout: "},
      {{"apply", "--template", "grid2x2"},
       "jiv mux layout apply: unknown template grid2x2 (main-left|main-top|row-thirds|col-thirds|grid-2x2)\n"},
      {{"apply"}, "jiv mux layout apply: needs --template <name> (+ --slot ...) or --spec <file>\n"},
      {{"apply", "--spec", noslots, "--slot", "-"},
       "jiv mux layout apply: --spec cannot combine with --template/--slot\n"},
      {{"apply", "--spec", noslots}, "jiv mux layout apply: parsing " + noslots + ": missing field `slots`\n"},
      {{"apply", "--at", "3"}, "jiv mux layout apply: unknown flag: --at\n"},
      {{"graft", "-t", "main-left", "--slot", "a", "--slot", "-"},
       "jiv mux layout graft: --at <current|pane> is required\n"},
      {{"graft", "-t", "main-left", "--slot", "a", "--slot", "-", "--at", "current"},
       "jiv mux layout graft: --at current requires a numeric JIV_PANE (run it inside a mux pane)\n"},
      {{"graft", "-t", "main-left", "--slot", "a", "--at", "-"},
       "jiv mux layout graft: --at must be `current` or a numeric pane id\n"},
      {{"graft", "-t", "main-left", "--slot", "a", "--at", "12"},
       "jiv mux layout graft: a graft needs at least two --slot bindings\n"},
      {{"graft", "-t", "main-left", "--slot", "a", "--slot", "b", "--at", "12"},
       "jiv mux layout graft: graft --slot must be anchor|jiv:<id>|- (shell), got \"b\"\n"},
      {{"graft", "-t", "row-thirds", "--slot", "a", "--slot", "-", "--at", "12"},
       "jiv mux layout graft: template arity: want 3 (variadic=false), got 2\n"},
      {{"graft", "--at", "12"}, "jiv mux layout graft: needs --template <name> (+ --slot ...) or --spec <file>\n"},
      {{"graft", "--spec", junk, "--at", "12"}, "jiv mux layout graft: parsing " + junk + " (tried TOML then JSON): "},
      {{"graft", "--tab", "2"}, "jiv mux layout graft: unknown flag: --tab\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mux", "layout"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // JIV_PANE is passed as absent, so that `--at current` is refused even when the tests
    // themselves run inside a mux pane.
    auto r = jiv_run(args, {{"JIV_PANE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 2) << c.err;
    // Only as many characters as the expectation has are compared. An output shorter than that
    // still fails, since `substr` then returns the shorter text.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // Checked once after the loop, which covers all the cases because the fake's record is
  // cumulative.
  EXPECT_TRUE(main.received().empty()) << "nothing is sent before the command line holds";
}

// The command line is well formed here, so the exit code is 1. The system's text is the one for a
// missing file, because no socket exists under that name.
TEST(LayoutVerbE2E, AnUnreachableServerFailsWithItsName) {
  auto r = jiv_run({"mux", "layout", "get", "--server", "nosuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux: cannot reach session \"nosuch\": No such file or directory\n");
}

using testing::server_env;
using testing::StartedServer;

// A pane is an array in the layout JSON with its id as first element. The tab must have a `panes`
// key: indexing a const JSON object with a missing key is undefined.
std::vector<uint64_t> pane_ids(const Json& tab) {
  std::vector<uint64_t> out;
  for (const auto& p : tab["panes"]) out.push_back(p[0].get<uint64_t>());
  return out;
}

// Each step builds on the pane ids of the one before: one pane is started, an apply makes it two,
// a graft makes it three, and a refused apply must leave three.
TEST(LayoutVerbE2E, ARealServerAppliesGraftsAndReportsItsLayout) {
  // Declared first so that it outlives every later step. A failing ASSERT returns from the test
  // early, and the destructor still runs then.
  StartedServer cleanup;
  // The long sleep keeps the pane's process alive while the layout is read and changed.
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The pane id is the first line of the output. Without a newline `find` gives npos and the whole
  // text is converted.
  const uint64_t first = std::stoull(run.out.substr(0, run.out.find('\n')));

  auto got = jiv_run({"mux", "layout", "get", "--json"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  Json squads = Json::parse(got.out);
  ASSERT_EQ(squads.size(), 1u) << got.out;
  ASSERT_EQ(squads[0]["tabs"].size(), 1u);
  EXPECT_EQ(pane_ids(squads[0]["tabs"][0]), std::vector<uint64_t>{first});
  EXPECT_FALSE(squads[0]["tabs"][0].contains("workers")) << "the JSON form asks for no occupants";

  // No agent is called "nobody", so slot 1 comes back as unbound. Its pane is created anyway and
  // has an id, which the graft below uses as its anchor.
  auto applied =
      jiv_run({"mux", "layout", "apply", "-t", "main-left", "--slot", "-", "--slot", "nobody", "--json"}, server_env());
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const Json results = Json::parse(applied.out);
  ASSERT_EQ(results.size(), 2u) << applied.out;
  EXPECT_EQ(results[0]["pane_id"], first) << "slot 0 takes the plain pane";
  EXPECT_EQ(results[0]["outcome"], "shell");
  EXPECT_EQ(results[1]["outcome"], "unbound");
  const uint64_t second = results[1]["pane_id"].get<uint64_t>();

  auto text = jiv_run({"mux", "layout", "get"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The spaces around the id are part of the search, so that pane 1 is not found inside pane 12.
  // The text form asks for workers, hence the `worker=empty` that the JSON form leaves out.
  EXPECT_NE(text.out.find(" pane=" + std::to_string(first) + " worker=empty x=0 y=0 "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" pane=" + std::to_string(second) + " worker=empty "), std::string::npos) << text.out;

  // Slot "a" is the anchor itself, so the existing pane keeps its id and becomes s0. Only the "-"
  // slot adds a pane.
  auto grafted = jiv_run(
      {"mux", "layout", "graft", "-t", "main-top", "--slot", "a", "--slot", "-", "--at", std::to_string(second)},
      server_env());
  ASSERT_EQ(grafted.exit_code, 0) << grafted.err;
  // `rfind` with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(grafted.out.rfind("grafted anchor=" + std::to_string(second) + " squad=", 0), 0u) << grafted.out;
  EXPECT_NE(grafted.out.find("  slot s0 pane=" + std::to_string(second) + " Anchor\n"), std::string::npos)
      << grafted.out;

  auto after = jiv_run({"mux", "layout", "get", "--json", "--tab", "1"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  squads = Json::parse(after.out);
  const auto ids = pane_ids(squads[0]["tabs"][0]);
  // The id of the new shell pane is not known in advance, so the count stands for it. The ASSERT
  // also guards the two index accesses that follow.
  ASSERT_EQ(ids.size(), 3u) << after.out;
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], second);

  // Four slots are wanted and three are given. Three is also the present number of panes, so the
  // count below would show a partly applied layout only if panes were added or removed.
  auto refused = jiv_run({"mux", "layout", "apply", "-t", "grid-2x2", "--slot", "-", "--slot", "-", "--slot", "-"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("template arity: want 4, got 3"), std::string::npos) << refused.err;
  auto unchanged = jiv_run({"mux", "layout", "get", "--json"});
  EXPECT_EQ(Json::parse(unchanged.out)[0]["tabs"][0]["panes"].size(), 3u) << "a refused apply changes nothing";
}

}  // namespace
}  // namespace jiv::mux_cli
