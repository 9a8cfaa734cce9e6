// The arms of the verb through the built jiv-agents and the stand-ins, under a
// home, Codex home, state roots and grok home of the test's own.
#include "install/plugin_install/arms.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/state_layout/state_layout.h"
#include "install/plugin_install/testing/checkout.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::bin;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::git_in;
using testing::make_checkout;

class Arms : public ::testing::Test {
 protected:
  fs::path home = tree() / "home";
  fs::path src = tree() / "src";
  fs::path state = tree() / "state";
  // Where the stage is expected once JIV_RECLAIM_STATE_ROOT points at state. Tests compare printed
  // paths with it, so it must follow the layout the program uses.
  fs::path live = tree() / "state/plugin-stage/jiv";
  fs::path pointer = state_layout::place(tree() / "jivhome", "plugin-root");
  // Initialised after home and state, whose values it reads, so it has to stay below them. Entries
  // without a value stand for variables the child must not inherit, such as CI or a plugin root
  // from the calling session.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"CODEX_HOME", (tree() / "codex").string()},
      {"JIV_RECLAIM_STATE_ROOT", state.string()},
      {"JIV_HOME", (tree() / "jivhome").string()},
      {"JIV_AGENTS_HOME", (home / ".jiv/agents").string()},
      {"GROK_HOME", (tree() / "grok").string()},
      {"JIV_CARGO_TARGETS_BASE", (tree() / "builds").string()},
      {"UV_CACHE_DIR", (tree() / "uv").string()},
      {"PATH", jiv::testing::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin"},
      {"JIV_FAKE_DIR", (tree() / "fake").string()},
      {"CI", std::nullopt},
      {"CLAUDE_PLUGIN_ROOT", std::nullopt},
      {"CODEX_PLUGIN_ROOT", std::nullopt},
  };

  // The checkout is a git repository, since the install and the checks work from its HEAD. The one
  // skill file gives later steps something to change and commit.
  void SetUp() override {
    make_checkout(src, {{".claude-plugin/plugin.json", R"({"name":"jiv","version":"1.0.0"})"},
                        {".claude-plugin/marketplace.json", R"({"name":"jivane","plugins":[{"name":"jiv","source":"./"}]})"},
                        {"hooks/hooks.json", "{}"},
                        {"skills/a/SKILL.md", "a"}});
  }
  // Entries in more replace those of env for this call only, and one without a value takes the
  // variable away. The command runs inside the checkout unless cwd says otherwise. The fixture's
  // members are only read here, which lets two threads call it at once.
  jiv::testing::ProcResult verb(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> more = {},
                                std::optional<fs::path> cwd = std::nullopt) {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "plugin-install"};
    argv.insert(argv.end(), words.begin(), words.end());
    jiv::testing::RunOptions o;
    o.env = env;
    for (auto& [k, v] : more) o.env[k] = v;
    o.cwd = cwd ? *cwd : src;
    o.timeout_ms = 240000;
    return jiv::testing::run(argv, o);
  }
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      // On a last line without a newline, nl is npos and the huge length is cut to what remains.
      // "a\nb" and "a\nb\n" both give two items, and empty text gives none, so index 0 exists only
      // when something was printed.
      out.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // Left behind by a reclaim run, so its existence tells whether harness_install_arm got as far as
  // that step.
  fs::path reclaim_receipt() { return state / "reclaim/last-run.json"; }
};

TEST_F(Arms, ClaudeInstallThenTheRootsCheck) {
  // One export that points into a .jiv directory and one unrelated variable: the retraction must
  // take the first and keep "A".
  write_file(home / ".claude/settings.json", R"({"env":{"SCCACHE_DIR":"/x/.jiv/sccache","A":"1"}})");
  // An old copy that no root refers to, for the stale-copy step to remove.
  write_file(home / ".gemini/config/plugins/jivane/old", "o");
  auto r = verb({"claude"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string l = live.string();
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 4u) << r.out;
  // The four lines follow the order of steps in harness_install_arm: receipt, retracted exports,
  // notes on kept copies, then the removed ones.
  EXPECT_EQ(out[0], "plugin install claude: installed jiv@jivane from " + l);
  EXPECT_EQ(out[1], "removed the machine-wide CARGO_BUILD_BUILD_DIR/SCCACHE_DIR exports an older install wrote: " +
                        (home / ".claude/settings.json").string());
  // The cache Claude made registers itself, so it stays.
  EXPECT_EQ(out[2], "claude cache " + (home / ".claude/plugins/cache/jivane").string() +
                        " kept: installed_plugins.json registers " +
                        (home / ".claude/plugins/cache/jivane/jiv/1.0.0").string() + " inside it");
  EXPECT_EQ(out[3], "removed stale copies: " + (home / ".gemini/config/plugins/jivane").string());
  EXPECT_EQ(read_file(pointer), l + "\n");
  // The file is written anew with two-space indentation, so the comparison covers the layout as
  // well as the missing key.
  EXPECT_EQ(read_file(home / ".claude/settings.json"), "{\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n");
  EXPECT_TRUE(fs::exists(reclaim_receipt()));  // the disk reclaim ran applied

  auto fresh = verb({"--check", "--json"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
  auto report = json_text::parse(fresh.out);
  ASSERT_TRUE(report) << fresh.out;
  EXPECT_EQ((*report)["status"], "fresh");
  EXPECT_EQ((*report)["stage"], l);
  // The same install is found twice, through the marketplace record and through the plugin
  // registry, and marketplace comes first.
  EXPECT_EQ((*report)["roots"][0]["origin"], "marketplace");
  EXPECT_EQ((*report)["roots"][0]["status"], "fresh");
  EXPECT_EQ((*report)["roots"][1]["origin"], "registry");
  auto text = verb({"--check"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(lines(text.out)[0], "plugin root (marketplace, live): " + l);

  // Installed already: updated; forced: reinstalled even when the uninstall fails
  // (here Claude lost its record of the install).
  auto updated = verb({"claude"});
  EXPECT_EQ(lines(updated.out)[0], "plugin install claude: updated jiv@jivane from " + l) << updated.err;
  fs::remove(home / ".claude/plugins/installed_plugins.json");
  // Two things are shown at once: an uninstall that exits 3 does not stop a forced install, and
  // the unknown flag --bogus does not make the verb fail.
  auto forced = verb({"claude", "--force", "--bogus"}, {{"FAKE_CLAUDE_UNINSTALL_EXIT", "3"}});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(lines(forced.out)[0], "plugin install claude: reinstalled jiv@jivane from " + l);

  // A change committed in the checkout leaves the live stage behind HEAD.
  write_file(src / "skills/a/SKILL.md", "changed");
  // The commit matters: staleness is measured against HEAD, not against the files in the working
  // directory.
  git_in(src, {"commit", "-q", "-am", "change"});
  auto stale = verb({"--check", "-J"});
  EXPECT_EQ(stale.exit_code, 3) << stale.out;
  auto staled = json_text::parse(stale.out);
  ASSERT_TRUE(staled);
  EXPECT_EQ((*staled)["status"], "stale");
  // The command in the message uses the resolved path of the checkout, so the expected text goes
  // through canonical in case the temporary directory is reached by a symlink.
  EXPECT_EQ((*staled)["roots"][0]["blocker"],
            "plugin root " + l + " (live) differs from source HEAD in 1 file(s) (e.g. skills/a/SKILL.md). Fix: cd " +
                fs::canonical(src).string() + " && jiv config plugin install claude");
  // Naming the live stage takes the single-stage branch of check_arm, which has its own wording
  // but gives the same code 3.
  auto one = verb({"--check", "--stage", l});
  EXPECT_EQ(one.exit_code, 3);
  EXPECT_EQ(one.out, "plugin stage: stale (1 differing, 0 missing; e.g. skills/a/SKILL.md)\n");
}

TEST_F(Arms, AFailedInstallRunsNothingAfter) {
  // The same leftovers as in the successful install, put here to show that a failed one leaves
  // them in place.
  write_file(home / ".claude/settings.json", R"({"env":{"SCCACHE_DIR":"/x/.jiv/s"}})");
  write_file(home / ".gemini/config/plugins/jivane/old", "o");
  auto r = verb({"claude"}, {{"FAKE_CLAUDE_EXIT", "5"}, {"FAKE_CLAUDE_STDERR", "no marketplace for you"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "plugin install claude FAILED: claude exited 5: no marketplace for you\n");
  EXPECT_EQ(r.out, "");
  // The text is compared in its compact form, so even a rewrite that kept the values would be
  // noticed.
  EXPECT_EQ(read_file(home / ".claude/settings.json"), R"({"env":{"SCCACHE_DIR":"/x/.jiv/s"}})");
  EXPECT_TRUE(fs::exists(home / ".gemini/config/plugins/jivane/old"));
  EXPECT_FALSE(fs::exists(reclaim_receipt()));
  EXPECT_FALSE(fs::exists(pointer));
  // The marketplace step was the one call: no install followed it.
  auto calls = lines(read_file(tree() / "fake/calls.jsonl"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("marketplace","add")"), std::string::npos);
}

TEST_F(Arms, UnknownHarnessesAndNoCheckout) {
  // Names are matched by case, so "Claude" is refused, and this path does not take "codex" either.
  // The name is checked only after the stage has been built, which is why the stage exists while
  // the pointer does not.
  for (const std::string name : {"Claude", "codex"}) {
    auto r = verb({name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "plugin install " + name + " FAILED: unknown harness '" + name +
                         "'; want claude, codex, opencode, agy, grok or zcode\n");
    EXPECT_TRUE(fs::exists(live / "hooks/hooks.json"));  // the stage was rebuilt first
    EXPECT_FALSE(fs::exists(pointer));
  }
  // Clears the stage left by the loop; otherwise the later check that state does not exist could
  // not show that a failure outside a checkout builds nothing.
  fs::remove_all(state);
  fs::create_directories(tree() / "plain");
  auto outside = verb({"claude"}, {}, tree() / "plain");
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err.rfind("plugin install claude FAILED: git exited 128: fatal: not a git repository", 0), 0u)
      << outside.err;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(tree() / "fake/calls.jsonl"));
}

TEST_F(Arms, EnvOnlyCheckStageAgyHooksAndGrokStatus) {
  // A marker comment with an export below it, followed by an alias that belongs to the user.
  write_file(home / ".zshrc", "# jiv: cargo build-dir\nexport SCCACHE_DIR=/x/.jiv/s\nalias a=b\n");
  auto env_only = verb({"--env-only"});
  EXPECT_EQ(env_only.exit_code, 0);
  EXPECT_EQ(env_only.out, "removed the machine-wide CARGO_BUILD_BUILD_DIR/SCCACHE_DIR exports an older install wrote: " +
                              (home / ".zshrc").string() + "\n");
  // Settings that cannot be parsed are reported on stderr, yet the exit code stays 0, as
  // env_only_arm returns 0 whatever the retraction finds.
  write_file(home / ".claude/settings.json", "{not json");
  auto quiet = verb({"--env-only"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err.rfind("jiv plugin install: claude env: ", 0), 0u) << quiet.err;

  // A stage that does not exist has status "absent", which check_exit_code maps to 0. The next
  // case has a stage but no source to compare it with, so it is "unknown" and gives 4.
  auto absent = verb({"--check", "--stage", (tree() / "none").string(), "--json"});
  EXPECT_EQ(absent.exit_code, 0);
  EXPECT_EQ(absent.out.rfind(R"({"status":"absent",)", 0), 0u) << absent.out;
  auto unknown = verb({"--check", "--stage", src.string(), "--source", (tree() / "nowhere").string()});
  EXPECT_EQ(unknown.exit_code, 4);
  // A trailing --stage empties the field: the roots check runs, with no roots at all here.
  auto roots = verb({"--check", "claude", "--stage"});
  EXPECT_EQ(roots.exit_code, 4);
  // Claude was never installed in this test, so its marketplace record is missing. That is
  // reported as a problem, and with no root to judge, the result is unknown.
  EXPECT_EQ(lines(roots.out)[0], "plugin root: " + (home / ".claude/plugins/known_marketplaces.json").string() +
                                     " unreadable: No such file or directory");

  const fs::path hooks = tree() / "gem/hooks.json";
  const fs::path adapter = tree() / "adapter.sh";
  write_file(adapter, "#!/bin/sh\n");
  // The hooks file is given in full, which shows that a missing HOME is refused before the
  // override is used.
  auto nohome = verb({"agy", "--hooks", "--adapter", adapter.string(), "--hooks-file", hooks.string()},
                     {{"HOME", std::nullopt}});
  EXPECT_EQ(nohome.exit_code, 2);
  EXPECT_EQ(nohome.err, "plugin install agy --hooks: no HOME; cannot resolve the hooks file\n");
  auto installed = verb({"agy", "--hooks", "--adapter", adapter.string(), "--hooks-file", hooks.string(), "--json"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  auto receipt = json_text::parse(installed.out);
  ASSERT_TRUE(receipt) << installed.out;
  EXPECT_EQ((*receipt)["hooks_file"], hooks.string());
  EXPECT_TRUE(fs::exists(hooks));
  // Both flags: only the status is read.
  const std::string before = read_file(hooks);
  auto both = verb({"agy", "--hooks", "--hooks-status", "--adapter", adapter.string(), "--hooks-file", hooks.string()});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.out.rfind("agy hooks " + hooks.string() + ": ", 0), 0u) << both.out;
  // Unchanged bytes prove that the status flag won over the install flag; the "agy hooks" prefix
  // alone would not show that nothing was written.
  EXPECT_EQ(read_file(hooks), before);
  // No --adapter is passed: the status can be read without one, while an install cannot.
  auto status_json = verb({"agy", "--hooks-status", "--hooks-file", hooks.string(), "-J"});
  EXPECT_EQ(status_json.exit_code, 0);
  EXPECT_TRUE(json_text::parse(status_json.out)) << status_json.out;
  // Valid JSON, but an array where the hooks file needs an object, so the install refuses with
  // code 1 instead of replacing it.
  write_file(hooks, "[1]");
  auto refused = verb({"agy", "--hooks", "--adapter", adapter.string(), "--hooks-file", hooks.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("plugin install agy --hooks refused: ", 0), 0u) << refused.err;

  // A failing grok leaves the state unknown and gives 1. The next call gets an answer, that no
  // plugin is enabled, and a clear "absent" gives 0.
  auto grok_unknown = verb({"grok", "--status"}, {{"FAKE_GROK_EXIT", "1"}});
  EXPECT_EQ(grok_unknown.exit_code, 1);
  EXPECT_EQ(grok_unknown.out, "unknown: grok inspect --json failed or timed out\n");
  auto grok_absent = verb({"grok", "--status"});
  EXPECT_EQ(grok_absent.exit_code, 0);
  EXPECT_EQ(grok_absent.out, "absent: no enabled jiv plugin with hooks\n");
}

TEST_F(Arms, GrokAndZcodeInstallsThroughTheVerb) {
  auto grok = verb({"grok"});
  EXPECT_EQ(grok.exit_code, 0) << grok.err;
  const std::string k = (tree() / "grok/plugins/jiv").string();
  // The plugin is reached through a link to the live stage, not a copy. The status call below must
  // then report that same link path as reachable.
  EXPECT_EQ(lines(grok.out)[0], "plugin install grok: linked " + k + " -> " + live.string() + ", reachable: " + k);
  auto status = verb({"grok", "--status"});
  EXPECT_EQ(status.out, "reachable: " + k + "\n");

  fs::create_directories(home / ".zcode/cli");
  auto agy = verb({"agy"});
  EXPECT_EQ(agy.exit_code, 0) << agy.err;
  EXPECT_EQ(lines(agy.out)[0].rfind("plugin install agy: agy plugin imported; ", 0), 0u) << agy.out;
}

TEST_F(Arms, TwoZcodeInstallsAtOnceListTheStageOnce) {
  const fs::path z = home / ".zcode/cli/config.json";
  fs::create_directories(z.parent_path());
  // An existing key that both writers must carry over. If one wrote back an outdated copy of the
  // file, a key or the directory entry could be lost.
  write_file(z, R"({"keep":true})");
  // In the first round the two processes compete to add the entry; in the later rounds it is
  // already listed and must not be added again.
  for (int round = 0; round < 3; ++round) {
    jiv::testing::ProcResult a, b;
    // The lambda holds references to a and to the fixture, and only this thread writes a while the
    // main one writes b. The join has to come before the checks, which read both.
    std::thread t([&] { a = verb({"zcode"}); });
    b = verb({"zcode"});
    t.join();
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    auto doc = json_text::parse(read_file(z));
    ASSERT_TRUE(doc) << read_file(z);
    EXPECT_EQ((*doc)["keep"], true);
    // Compared with a whole one-element array, so a duplicate entry fails as surely as a missing
    // one.
    EXPECT_EQ((*doc)["plugins"]["dirs"], json_text::Json::array({live.string()}));
  }
}

}  // namespace
}  // namespace jiv::plugin_install
