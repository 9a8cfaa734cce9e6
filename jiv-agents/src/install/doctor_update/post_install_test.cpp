#include "install/doctor_update/post_install.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using std::chrono::milliseconds;

fs::path post_fake() { return testing::tree() / "fake"; }

// Each stand-in call as "program word word ...".
std::vector<std::string> post_calls() {
  // With no log file the stream fails to open and the loop never runs, so "nothing was called"
  // reads as an empty list rather than an error.
  std::vector<std::string> calls;
  std::ifstream in(post_fake() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto rec = nlohmann::json::parse(line);
    std::string call = rec["program"];
    for (const auto& w : rec["argv"]) call += " " + w.get<std::string>();
    calls.push_back(call);
  }
  return calls;
}

// A machine for the steps: PATH with `jiv-py` in a directory of its own (or not),
// the uv stand-in beside it when asked, the cargo home, the Codex home.
struct Machine {
  fs::path bin = testing::tree() / "bin";
  fs::path cargo = testing::tree() / "cargo";
  fs::path source = testing::tree() / "checkout/cli";

  // Not just a getter: it creates the links and copies on disk, then returns the variables for the
  // caller to adjust and put into an EnvScope.
  std::map<std::string, std::optional<std::string>> env(bool jiv_py, bool uv, bool agents) const {
    fs::create_directories(bin);
    // The error code is ignored so that a link left by an earlier call in the same tree does not
    // throw, as happens when a test calls this in a loop.
    std::error_code ec;
    if (jiv_py) fs::create_symlink(testing::fake_bin("jiv-py"), bin / "jiv-py", ec);
    if (uv) fs::create_symlink(testing::fake_bin("uv-bin/uv"), bin / "uv", ec);
    if (agents) {
      fs::create_directories(cargo / "bin");
      fs::copy_file(testing::fake_bin("jiv-agents"), cargo / "bin/jiv-agents", fs::copy_options::overwrite_existing);
    }
    // PATH is replaced, not extended, so programs installed elsewhere on the developer's machine
    // are not picked up.
    return {{"PATH", bin.string() + ":/usr/bin:/bin"},
            {"JIV_FAKE_DIR", post_fake().string()},
            {"FAKE_UV_TOOL_DIR", (testing::tree() / "tools").string()},
            {"CARGO_HOME", cargo.string()},
            {"CODEX_HOME", (testing::tree() / "codex").string()}};
  }
};

void channel(const fs::path& codex_home, const std::string& body) {
  testing::write_file(codex_home / "jivane/plugin-channel.json", body);
}

struct Stepped {
  std::vector<std::string> failed;
  std::string out, err;
  int pauses = 0;
};

// Runs the steps with a pause that returns at once, so waiting costs no real time. `on_pause` gets
// the number of the pause, counted from 1, and can change the machine between two looks.
Stepped steps(const fs::path& source, const std::function<void(int)>& on_pause = {}) {
  Stepped s;
  std::ostringstream out, err;
  post_install_steps(source, s.failed, Streams{out, err}, [&](milliseconds d) {
    EXPECT_EQ(d, milliseconds(200));
    ++s.pauses;
    if (on_pause) on_pause(s.pauses);
  });
  s.out = out.str();
  s.err = err.str();
  return s;
}

TEST(PostInstall, WaitsForJivPyToReappearInTheToolEnvironment) {
  Machine m;
  EnvScope env(m.env(false, true, false));
  // This directory is not on PATH, so the script can only be found through the uv tool directory.
  const fs::path script = testing::tree() / "tools/jiv/bin/jiv-py";
  // It lands after one second: the sixth look finds it.
  auto s = steps(m.source, [&](int pause) {
    // The first look comes before any pause, so five pauses of 200 ms make one second and the look
    // after the fifth is the sixth.
    if (pause == 5) {
      fs::create_directories(script.parent_path());
      fs::copy_file(testing::fake_bin("jiv-py"), script);
    }
  });
  EXPECT_EQ(s.pauses, 5);
  EXPECT_TRUE(s.failed.empty()) << s.err;
  EXPECT_EQ(s.err, "");
  const auto calls = post_calls();
  const std::vector<std::string> want = {"jiv-py do pr watch refresh", "jiv-py backlog groom --refresh-agent"};
  std::vector<std::string> jiv_py;
  for (const auto& c : calls)
    if (c.rfind("jiv-py", 0) == 0) jiv_py.push_back(c);
  EXPECT_EQ(jiv_py, want);
}

TEST(PostInstall, NeverReappearingSkipsEverythingAfterIt) {
  Machine m;
  EnvScope env(m.env(false, false, true));
  // `jiv-agents` and the dev channel are both in place, so only the missing `jiv-py` can explain
  // the empty call list.
  channel(testing::tree() / "codex", R"({"channel": "dev"})");
  auto s = steps(m.source);
  // 16 pauses of 200 ms: the steps give up after 3.2 seconds of waiting.
  EXPECT_EQ(s.pauses, 16);
  EXPECT_EQ(s.err,
            "jiv doctor update: jiv-py never reappeared after the install, so the launchd agents were NOT refreshed "
            "onto the new binary. Run by hand: jiv do pr watch refresh; jiv backlog groom --refresh-agent\n");
  EXPECT_EQ(s.failed, std::vector<std::string>{"jiv-py reappearance (launchd refresh skipped)"});
  EXPECT_TRUE(post_calls().empty());  // no restage, no Codex refresh
}

TEST(PostInstall, AFailedRefreshIsNotedAndTheNextStepsStillRun) {
  Machine m;
  auto vars = m.env(true, false, true);
  // Three different exit codes tie each warning to its own step. The groom call is left to
  // succeed, which shows it still runs after the refresh before it failed.
  vars["FAKE_JIV_PY_PR_WATCH_REFRESH_EXIT"] = "2";
  vars["FAKE_PLUGIN_RESTAGE_EXIT"] = "3";
  vars["FAKE_JIV_PY_CODEX_REFRESH_EXIT"] = "4";
  EnvScope env(vars);
  channel(testing::tree() / "codex", R"({"channel": "dev"})");
  auto s = steps(m.source);
  EXPECT_EQ(s.pauses, 0);
  EXPECT_EQ(s.err,
            "jiv doctor update: WARNING: post-install `pr watch refresh` exited 2; continuing\n"
            "jiv doctor update: WARNING: post-install plugin restage exited 3; continuing\n"
            "jiv doctor update: WARNING: post-install codex refresh exited 4; continuing\n");
  EXPECT_EQ(s.failed, (std::vector<std::string>{"post-install pr watch refresh", "post-install plugin restage",
                                                "post-install codex refresh"}));
  EXPECT_EQ(post_calls(), (std::vector<std::string>{
                              "jiv-py do pr watch refresh", "jiv-py backlog groom --refresh-agent",
                              "jiv-agents plugin-install --restage --source " + m.source.string(),
                              "jiv-py config plugin install codex --force"}));
}

TEST(PostInstall, TheCodexRefreshOnlyOnTheDevChannel) {
  struct Case {
    bool codex_home_set;
    std::optional<std::string> body;
    bool refreshed;
  } cases[] = {
      {true, std::string(R"({"channel": "dev"})"), true},
      {false, std::string(R"({"channel": "dev"})"), true},  // read from $HOME/.codex
      {true, std::string(R"({"channel": "release"})"), false},
      {true, std::string("not json"), false},
      {true, std::string(R"({"channel": ["dev"]})"), false},
      {true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Machine m;
    auto vars = m.env(true, false, true);
    const fs::path home = testing::tree() / "home";
    vars["HOME"] = home.string();
    // Without CODEX_HOME the channel file has to be found under the HOME set above.
    if (!c.codex_home_set) vars["CODEX_HOME"] = std::nullopt;
    EnvScope env(vars);
    const fs::path codex = c.codex_home_set ? testing::tree() / "codex" : home / ".codex";
    // The cases share one tree, so the channel file and call log of the previous case must go.
    // Otherwise the "release" case would still find the Codex call logged by the "dev" case before
    // it.
    fs::remove_all(codex);
    fs::remove_all(post_fake());
    if (c.body) channel(codex, *c.body);
    auto s = steps(m.source);
    EXPECT_TRUE(s.failed.empty());
    const auto calls = post_calls();
    const bool ran = std::find(calls.begin(), calls.end(), "jiv-py config plugin install codex --force") != calls.end();
    EXPECT_EQ(ran, c.refreshed) << c.body.value_or("<none>") << " codex home set " << c.codex_home_set;
  }
}

TEST(PostInstall, NoJivAgentsInTheCargoHomeSkipsTheRestageAndTheCodexRefresh) {
  Machine m;
  EnvScope env(m.env(true, false, false));
  // The dev channel is set, so the missing Codex call comes from the absent `jiv-agents` and not
  // from the channel.
  channel(testing::tree() / "codex", R"({"channel": "dev"})");
  auto s = steps(m.source);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(s.out + s.err, "");
  EXPECT_EQ(post_calls(),
            (std::vector<std::string>{"jiv-py do pr watch refresh", "jiv-py backlog groom --refresh-agent"}));
}

TEST(MuxFrontDoor, CompiledFromTheCheckoutWhenItHasTheCrate) {
  const fs::path checkout = testing::tree() / "checkout";
  const fs::path cargo_home = testing::tree() / "cargo";
  EnvScope env({{"PATH", testing::fake_bin("cargo-bin/cargo").parent_path().string() + ":/usr/bin:/bin"},
                {"JIV_FAKE_DIR", post_fake().string()},
                {"FAKE_CARGO_INSTALL_BINS", testing::fake_bin("jiv").string()}});
  std::ostringstream out, err;
  install_mux_front_door(checkout / "cli", cargo_home, Streams{out, err});
  EXPECT_EQ(out.str() + err.str(), "");  // no crates/jiv: nothing
  EXPECT_TRUE(post_calls().empty());
  // The crate is looked for beside `cli`, in the parent of the source path; creating the directory
  // is enough to turn the build on.
  fs::create_directories(checkout / "crates/jiv");
  install_mux_front_door(checkout / "cli", cargo_home, Streams{out, err});
  const std::string args = "install --path " + (checkout / "crates/jiv").string() + " --bins --root " +
                           cargo_home.string();
  EXPECT_EQ(out.str(), "jiv doctor update: refreshing mux front door: cargo " + args +
                           "\njiv doctor update: mux front door refreshed (crates/jiv -> `jiv`)\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::is_regular_file(cargo_home / "bin/jiv"));
  EXPECT_EQ(post_calls(), std::vector<std::string>{"cargo " + args});
  EnvScope failing("FAKE_CARGO_INSTALL_EXIT", "101");
  std::ostringstream out2, err2;
  install_mux_front_door(checkout / "cli", cargo_home, Streams{out2, err2});
  EXPECT_EQ(err2.str(),
            "jiv doctor update: WARNING: mux front door install failed (exit 101); `jiv` may be absent/stale; continuing\n");
}

fs::path restart_script(const std::string& name, const std::string& body) {
  const fs::path p = testing::tree() / name;
  testing::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755));
  return p;
}

// The kept failure belongs to the process and the first one wins, so a failure from another test
// would spoil the checks. When other tests share the process this one returns without checking
// anything.
TEST(ChainedRestart, TheFirstFailureOfTheProcessIsKept) {
  if (!testing::alone_in_this_process()) return;
  std::ostringstream out, err;
  chained_restart_if_drifted("/opt/jiv-agents", true, Streams{out, err});
  EXPECT_EQ(out.str(), "Would run: /opt/jiv-agents restart --if-drifted\n");
  chained_restart_if_drifted(restart_script("ok", "exit 0").string(), false, Streams{out, err});
  // Neither a restart that exits 0 nor a program that cannot be started counts as a refused
  // restart.
  chained_restart_if_drifted((testing::tree() / "missing").string(), false, Streams{out, err});
  EXPECT_EQ(restart_failure(), std::nullopt);
  const fs::path args_seen = testing::tree() / "args";
  // The script records its arguments and prints "a", "b" and an empty line to stderr. The kept
  // message ends in "b": the last line with text, not the whole output.
  chained_restart_if_drifted(
      restart_script("first", "echo \"$@\" > " + args_seen.string() + "; printf 'a\\nb\\n\\n' >&2; exit 1").string(),
      false, Streams{out, err});
  EXPECT_EQ(testing::read_file(args_seen), "restart --if-drifted\n");
  // Exit 5 with "c" would give a different message, so the unchanged text below proves that the
  // first failure stays.
  chained_restart_if_drifted(restart_script("second", "echo c >&2; exit 5").string(), false, Streams{out, err});
  EXPECT_EQ(restart_failure(), "the daemon swap exited 1: b");
  EXPECT_EQ(out.str(), "Would run: /opt/jiv-agents restart --if-drifted\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace jiv::doctor_update
