// `jiv mux kill-server` as the operator runs it, against real servers that
// `pane run` starts: kept panes survive, unkept ones refuse the kill, and the
// selector picks its servers from the listing.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::jiv_run;
using testing::mux_dir;
using testing::server_env;
using testing::StartedServer;

// The pane id is the first line of the command's output, so "7\n" gives "7"; with no newline at
// all, `substr` keeps the whole text. A failed run is recorded here, but the calling test still
// goes on with whatever was printed. The child sleeps long enough to be running while the checks
// are made.
std::string started_pane(std::map<std::string, std::optional<std::string>> env = server_env()) {
  auto run = jiv_run({"mux", "pane", "run", "--", "sleep", "120"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

TEST(KillServerE2E, AKeptPaneOutlivesAGracefulKill) {
  StartedServer cleanup;
  const std::string id = started_pane();
  auto kill = jiv_run({"mux", "kill-server", "--json"});
  ASSERT_EQ(kill.exit_code, 0) << kill.err;
  const Json out = Json::parse(kill.out);
  EXPECT_EQ(out["note"], "killed session \"main\" (graceful)");
  EXPECT_EQ(out["path"], "graceful");
  ASSERT_EQ(out["preserved"].size(), 1u) << kill.out;
  // `pane_id` is a JSON number while `id` is the text the command printed, so the number is turned
  // into text before comparing.
  EXPECT_EQ(std::to_string(out["preserved"][0]["pane_id"].get<uint64_t>()), id);
  const auto keeper = out["preserved"][0]["keeper_pid"].get<int>();
  // Signal 0 delivers nothing; a result of 0 only tells that the process still exists.
  EXPECT_EQ(::kill(keeper, 0), 0) << "the keeper holds its pane past the server";
  EXPECT_TRUE(out["ended"].empty());
  EXPECT_FALSE(fs::exists(mux_dir() / "main.sock"));
  EXPECT_FALSE(fs::exists(mux_dir() / "main.pid"));
  // The keeper still answers on its own socket with no server left to ask.
  auto keepers = jiv_run({"mux", "pane", "keeper", "list", "--json"});
  ASSERT_EQ(keepers.exit_code, 0) << keepers.err;
  const Json rows = Json::parse(keepers.out);
  ASSERT_EQ(rows.size(), 1u) << keepers.out;
  EXPECT_EQ(rows[0]["keeper_pid"], keeper);
  EXPECT_EQ(rows[0]["session"], "main");
  // Unlike `pane_id` in the kill report, `pane_key` is a JSON string, so it compares with the
  // printed id directly.
  EXPECT_EQ(rows[0]["pane_key"], id);
  EXPECT_FALSE(rows[0].contains("stale")) << keepers.out;
  // A second kill is an error, not a quiet success: the surviving keeper does not count as a
  // server. With no name given, the session is "main".
  auto again = jiv_run({"mux", "kill-server"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "jiv: no server for session \"main\"\n");
}

TEST(KillServerE2E, UnkeptPanesRefuseUntilTheyAreEndedDeliberately) {
  StartedServer cleanup;
  auto env = server_env();
  // The variable names a worker path that this test never creates, and the pane then comes up with
  // no keeper, which is what makes the kill refuse.
  env["JIV_AGENTS_WORKER_BIN"] = (jiv::testing::tree() / "no-worker").string();
  const std::string id = started_pane(env);
  auto refused = jiv_run({"mux", "kill-server"});
  EXPECT_EQ(refused.exit_code, 1);
  // `rfind(prefix, 0) == 0` means "starts with". The child's pid differs from run to run, so the
  // expected text stops just before it and the check on the ending covers the rest.
  EXPECT_EQ(
      refused.err.rfind(
          "jiv: session \"main\" hosts 1 unkept pane(s); killing the server ends them:\n  pane " + id + " child ", 0),
      0u)
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with("\nend them deliberately with: jiv mux kill-server main --end-unkept\n"));
  EXPECT_TRUE(fs::exists(mux_dir() / "main.sock")) << "nothing is stopped on a refusal";
  // The name is written out here and left out above; both runs reach the same session.
  auto ended = jiv_run({"mux", "kill-server", "main", "--end-unkept"});
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out.rfind("killed session \"main\" (graceful)\nended: pane " + id + " child ", 0), 0u) << ended.out;
  EXPECT_FALSE(fs::exists(mux_dir() / "main.sock"));
}

TEST(KillServerE2E, TheSelectorSparesABusyStaleServerUntilAll) {
  StartedServer cleanup;
  EXPECT_EQ(jiv_run({"mux", "pane", "keeper", "list"}).out, "no keeper panes\n");
  // With nothing to stop, the selector still succeeds and says "done".
  auto none = jiv_run({"mux", "kill-server", "--stale-idle"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "done\n");
  EXPECT_EQ(none.err, "");

  (void)started_pane();
  // A server recording an old wire is stale; its one pane spares it from --stale-idle.
  jiv::testing::write_file(mux_dir() / "main.ver", "59");
  // A plain file under a socket's name gives the listing a row that is not live. It lands in
  // "other", which is reported but not stopped by either flag.
  jiv::testing::write_file(mux_dir() / "gone.sock", "");
  auto spared = jiv_run({"mux", "kill-server", "--stale-idle", "--json"});
  EXPECT_EQ(spared.exit_code, 0) << spared.err;
  // The raw text is compared instead of parsed JSON, so the key order and the closing newline are
  // held as well.
  EXPECT_EQ(spared.out, R"({"restarted":[],"spared":["main"],"wedged":[],"other":["gone"],"refused":[],"sessions":[]})"
                        "\n");
  EXPECT_EQ(spared.err,
            "jiv: mux session 'main' has 1 live pane(s); its stale-wire server is spared. Use `jiv agents restart "
            "--mux` (or kill-server --all) to force-kill it.\n");
  EXPECT_TRUE(fs::exists(mux_dir() / "main.sock"));

  // `--all` also takes the spared class, so "main" goes now. Its pane is kept, as in the first
  // test, so there is no refusal, and the leftover "gone" row does not make the run fail.
  auto all = jiv_run({"mux", "kill-server", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "done\n");
  EXPECT_EQ(all.err, "jiv: 1 non-live mux row(s) (not restarted): [\"gone\"]\n");
  EXPECT_FALSE(fs::exists(mux_dir() / "main.sock"));
}

TEST(KillServerE2E, TheSelectorRefusesUnkeptPanesAndFailsTheRun) {
  StartedServer cleanup;
  auto env = server_env();
  env["JIV_AGENTS_WORKER_BIN"] = (jiv::testing::tree() / "no-worker").string();
  (void)started_pane(env);
  // `--all` widens which servers are picked but does not stand in for `--end-unkept`: the one
  // server is refused, stays up, and turns the exit code to 1.
  auto run = jiv_run({"mux", "kill-server", "--all", "--json"});
  EXPECT_EQ(run.exit_code, 1);
  const Json out = Json::parse(run.out);
  EXPECT_EQ(out["refused"], Json::array({"main"}));
  EXPECT_EQ(out["restarted"], Json::array());
  ASSERT_EQ(out["sessions"].size(), 1u);
  EXPECT_EQ(out["sessions"][0]["killed"], false);
  // The refusal is the same text in both places; only stderr adds the "jiv: " prefix and a
  // newline.
  EXPECT_EQ(run.err, "jiv: " + out["sessions"][0]["refusal"].get<std::string>() + "\n");
  EXPECT_TRUE(fs::exists(mux_dir() / "main.sock"));
}

TEST(KillServerE2E, TheKillSwitchesAreAlternatives) {
  // Each case joins two ways of choosing what to stop: two selectors, a selector with the
  // single-server switch, and a name with a selector.
  const std::vector<std::vector<std::string>> cases = {
      {"mux", "kill-server", "--stale-idle", "--all"},
      {"mux", "kill-server", "--end-unkept", "--all"},
      {"mux", "kill-server", "w", "--stale-idle"},
  };
  for (const auto& args : cases) {
    auto run = jiv_run(args);
    // Exit code 2 marks a command line that was refused, apart from the 1 of a kill that was
    // refused or found no server.
    EXPECT_EQ(run.exit_code, 2) << args.back();
    EXPECT_EQ(run.err.rfind("jiv mux kill-server: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace jiv::mux_cli
