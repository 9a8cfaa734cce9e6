// The PR watcher's verbs as users meet them: `pr-park` over the watcher's
// state documents and `pr-watch status`, each answered in process without the
// daemon, with launchd asked through the `launchctl` stand-in.
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

ProcResult agents(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  o.env.emplace("JIV_FAKE_DIR", (tree() / "fake").string());
  o.env.emplace("PATH", fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin");
  return run(args, o);
}

TEST(PrWatchCli, PrParkListsUnparksAndSweepsTheWatchersDocuments) {
  const fs::path state = tree() / "home/.jiv/state/pr-watcher-state.json";
  // Two parked entries with different kinds of key: `#7` has no repository, while `o/r#8` names
  // one. That key puts the second in the `foreign` bucket below.
  write_file(state, R"({"#7":{"parked":"ci red","retries":4},"o/r#8":{"parked":"x","last_seen_state":"MERGED"}})");
  RunOptions o;
  o.cwd = tree();
  auto list = agents({"pr-park", "list", "--json"}, o);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  auto doc = nlohmann::json::parse(list.out);
  ASSERT_EQ(doc["rows"].size(), 2u);
  EXPECT_EQ(doc["rows"][0]["bucket"], "open");
  EXPECT_EQ(doc["rows"][1]["bucket"], "foreign");
  // The number is compared without its leading zeros, so `#007` finds `#7`.
  auto unpark = agents({"pr-park", "unpark", "#007"}, o);
  EXPECT_EQ(unpark.out, "unparked 1\n");
  // Unparking clears the reason and sets the retries back from 4 to 0. The other entry must come
  // through unchanged, including its `last_seen_state`.
  EXPECT_EQ(read_file(state), R"({"#7":{"parked":null,"retries":0},"o/r#8":{"parked":"x","last_seen_state":"MERGED"}})");
  auto sweep = agents({"pr-park", "sweep"}, o);
  // Only `o/r#8` is still parked by now, hence `of 1`. The sweep leaves it parked although it was
  // last seen merged.
  EXPECT_EQ(sweep.out, "sweep: unparked 0 handled 0 of 1\n");
  auto usage = agents({"pr-park"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: pr-park list [--json] | unpark <key>|--all-open | sweep [--cwd <dir>]\n");
  // No supervisor socket has appeared, so the verbs were answered without starting the daemon.
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/agents/supervisor.sock"));
}

// The test builds up the watcher's surroundings step by step and follows the verdict from disabled
// to dead to healthy-pending. Each step relies on the files left by the one before.
TEST(PrWatchCli, StatusJudgesTheWatcherFromItsPlistLaunchdAndJournal) {
  const fs::path agents_dir = tree() / "home/Library/LaunchAgents";
  RunOptions o;
  o.cwd = tree() / "repo";
  fs::create_directories(*o.cwd);
  auto refused = agents({"pr-watch", "status", "--verbose"}, o);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "jiv-agents pr-watch status: unknown argument --verbose\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(fs::exists(tree() / "fake/calls.jsonl")) << "nothing is run before the arguments are checked";

  // No configuration file exists yet, and that counts as disabled. Giving `-J` twice is the same
  // as giving it once.
  auto disabled = agents({"pr-watch", "status", "-J", "-J"}, o);
  EXPECT_EQ(disabled.exit_code, 0);
  EXPECT_EQ(disabled.out,
            "{\"enabled\": false, \"verdict\": \"disabled\", \"detail\": \"pr_watch.enabled=false\", \"fix\": null, "
            "\"loaded\": false, \"last_tick\": null, \"interval_seconds\": 600, \"bounce_pending\": false}\n");
  EXPECT_NE(read_file(tree() / "fake/calls.jsonl").find("\"list\""), std::string::npos)
      << "launchd is asked even for a disabled watcher";

  write_file(*o.cwd / ".jiv/config.toml", "[pr_watch]\nenabled = true\n");
  write_file(agents_dir / "local.jiv.pr-watcher.plist", "<plist/>");
  auto unloaded = agents({"pr-watch", "status"}, o);
  EXPECT_EQ(unloaded.exit_code, 0);
  EXPECT_NE(unloaded.out.find("Agent loaded: no\n"), std::string::npos) << unloaded.out;
  EXPECT_NE(unloaded.out.find("Verdict:      dead (plist present but agent not loaded)\nFix:          jiv do pr watch install\n"),
            std::string::npos)
      << unloaded.out;

  write_file(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher", "");
  // No tick has been recorded, so a loaded agent is called pending and not yet healthy.
  auto pending = agents({"pr-watch", "status", "--json"}, o);
  EXPECT_NE(pending.out.find("\"verdict\": \"healthy-pending\""), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("\"bounce_pending\": true"), std::string::npos) << pending.out;

  auto usage = agents({"pr-watch", "start"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: jiv-agents pr-watch <status|install|refresh> [--json|-J] [-N]\n");
  EXPECT_EQ(agents({"pr-watch"}).exit_code, 2);
}

TEST(PrWatchCli, ReleaseNotesAnswersOneJsonObjectOrRefusesABadPayload) {
  RunOptions o;
  o.input = "{not json";
  auto bad = agents({"release-notes"}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "release-notes: bad payload\n");
  EXPECT_EQ(bad.out, "");
  // With no `source` there is nothing to read notes from. That is answered with null and exit 0,
  // unlike a payload that does not parse.
  o.input = R"({"installed_rev":"v0"})";
  auto none = agents({"release-notes"}, o);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "{\"notes\":null}\n");
  // A source is given this time, but a revision that starts with a dash, which git would read as
  // an option, also yields null.
  o.input = R"({"installed_rev":"-v0","source":"."})";
  EXPECT_EQ(agents({"release-notes"}, o).out, "{\"notes\":null}\n");
}

// The refresh of an enabled watcher writes the plist and bounces the agent; its
// bounce record names the parent that asked, its command line cut to 160
// characters.
TEST(PrWatchCli, RefreshWritesThePlistAndRecordsWhoBounced) {
  const fs::path repo = tree() / "repo";
  write_file(repo / ".jiv/config.toml", "[pr_watch]\nenabled = true\n");
  RunOptions o;
  o.cwd = repo;
  o.env["JIV_TEST_PR_WATCH_LAUNCHCTL"] = "[[0,false],[0,false],[0,false]]";
  o.env["JIV_TEST_PR_WATCH_TICK_PID"] = "0";
  // The trailing `:` ignores its arguments and serves two ends. The 300 characters push the
  // shell's command line past the limit, and a second command keeps the shell from replacing
  // itself with `jiv-agents`, so it remains the parent to be recorded.
  const std::string script = "'" + bin("jiv-agents").string() + "' pr-watch refresh --caller cli; : " + std::string(300, 'x');
  o.env.emplace("JIV_FAKE_DIR", (tree() / "fake").string());
  auto r = run({"/bin/sh", "-c", script}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the start is compared, because launchd's `gui/` domain goes on with the user's id.
  EXPECT_EQ(r.out.rfind("pr-watch refresh: bounced gui/", 0), 0u) << r.out;
  EXPECT_TRUE(fs::exists(tree() / "home/Library/LaunchAgents/local.jiv.pr-watcher.plist"));
  auto record = nlohmann::json::parse(read_file(tree() / "home/.jiv/state/pr-watch-bounce.json"));
  EXPECT_EQ(record["caller"], "cli");
  const std::string parent = record["parent"];
  // The full command line is longer than 300 characters, so exactly 160 shows that it was cut. The
  // prefix check below shows that the beginning is the part that was kept.
  EXPECT_EQ(parent.size(), 160u) << parent;
  EXPECT_EQ(parent.rfind("/bin/sh -c ", 0), 0u) << parent;
}

}  // namespace
}  // namespace jiv::testing
