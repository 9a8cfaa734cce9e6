/*
 * Checks how live use of build output is detected, from parsing raw ps, lsof and git output up to
 * the set of build directories and trees that must count as in use. Most cases replace the outside
 * world through PATH, a fake cargo or JIV_TEST_LIVE_CARGO_CWDS, while one forks a process named
 * cargo and waits for the real ps and lsof to show it. A thread through the cases is the
 * difference between an empty answer, meaning nothing is live, and no answer or a refusal word,
 * meaning that the state could not be learned.
 */
#include "fleet/build_dirs/live.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/agents_listing.h"
#include "fleet/build_dirs/managed.h"
#include "registry/row/registry_entry.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The match is a prefix of the program's file name, so cargo-clippy counts, while rustc under a
// .cargo directory does not. Pids that are negative or not numeric are dropped, "+7" reads as 7,
// and a line with a pid but no command is skipped.
TEST(LiveCargo, TheProcessListingsAreReadAsPsAndLsofWriteThem) {
  EXPECT_EQ(matching_command_pids("  123 /usr/local/bin/cargo\n45 rustc\n-5 cargo\nabc cargo\n+7 cargo-clippy\n99\n"
                                  "12 /home/u/.cargo/bin/rustc\n",
                                  "cargo"),
            (std::vector<std::uint32_t>{123, 7}));
  // A bare "n" line still yields an entry, the empty path, so callers must expect one. The "p" and
  // "f" lines add nothing.
  EXPECT_EQ(read_lsof_cwds("p123\nfcwd\nn/a/b\np4\nfcwd\nn/a/b\nn\n"), (std::vector<fs::path>{"/a/b", "/a/b", ""}));
}

TEST(LiveCargo, TheOperatorsListStandsInForBothListings) {
  // An empty directory as the whole PATH means neither ps nor lsof can be found.
  const fs::path nothing = t::tree() / "no-programs";
  fs::create_directories(nothing);
  t::EnvScope path("PATH", nothing.string());
  EXPECT_EQ(live_cwds("cargo"), std::nullopt) << "without ps there is no live listing";
  {
    // The empty piece between the two colons is dropped instead of becoming an empty path.
    t::EnvScope two("JIV_TEST_LIVE_CARGO_CWDS", "/a::/b");
    EXPECT_EQ(live_cwds("cargo"), (std::vector<fs::path>{"/a", "/b"})) << "and nothing was run for it";
  }
  // Set but empty means that no cargo is live, which differs from the nullopt of a listing that
  // could not be read.
  t::EnvScope none("JIV_TEST_LIVE_CARGO_CWDS", "");
  EXPECT_EQ(live_cwds("cargo"), std::vector<fs::path>{});
}

TEST(LiveCargo, NoCargoRunningAsksLsofNothing) {
  const fs::path bin = t::tree() / "bin";
  // One row has a bare name and one a full path, and neither program's file name begins with
  // cargo.
  t::write_file(bin / "ps", "#!/bin/sh\nprintf '    1 init\\n  200 /usr/bin/rustc\\n'\n");
  fs::permissions(bin / "ps", fs::perms::owner_all);
  t::EnvScope path("PATH", bin.string());  // no lsof there: running it would fail the listing
  EXPECT_EQ(live_cwds("cargo"), std::vector<fs::path>{});
  t::EnvScope live("JIV_TEST_LIVE_CARGO_CWDS", "");
  EXPECT_EQ(live_shards({t::tree()}, t::tree() / "base"), std::set<fs::path>{});
}

TEST(LiveCargo, ARunningCargoMakesItsTreesBuildDirectoriesLive) {
  t::ChildProcesses kids;
  const fs::path tree = t::tree() / "w";
  t::write_file(tree / "crates" / "a" / "Cargo.toml", "[package]\nname = \"a\"\n");
  fs::create_directories(tree / "crates" / "a" / "src");
  const pid_t cargo = ::fork();
  if (cargo == 0) {
    // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it inherited from the test process.
    if (::chdir((tree / "crates" / "a" / "src").c_str()) != 0) ::_exit(127);
    ::setenv("JIV_FAKE_DIR", (t::tree() / "fake").c_str(), 1);
    const std::string bin = t::fake_bin("cargo-bin/cargo").string();
    ::execl(bin.c_str(), "cargo", "build", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kids.adopt(cargo);
  // lsof reports the resolved directory, so the expected path must be canonical too.
  const fs::path where = fs::canonical(tree / "crates" / "a" / "src");
  // Polling is needed because the child shows up as cargo in that directory only after both its
  // chdir and its exec.
  ASSERT_TRUE(t::eventually([&] {
    const auto live = live_cwds("cargo");
    return live && std::find(live->begin(), live->end(), where) != live->end();
  })) << "ps and lsof find the running cargo's directory";

  // From here the listing is fixed by the variable, so other cargo processes on the machine cannot
  // change the result. One directory lies inside the tree and one outside it.
  t::EnvScope env({{"CARGO", t::fake_bin("cargo-bin/cargo").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_TEST_LIVE_CARGO_CWDS", where.string() + ":" + (t::tree() / "outside").string()}});
  const fs::path base = t::tree() / "base";
  const auto shards = live_shards({tree}, base);
  ASSERT_TRUE(shards);
  // The tree has one manifest, and it is resolved twice, once under the base and once under
  // cargo's own setting, which gives two directories.
  ASSERT_EQ(shards->size(), 2u) << "the base's directory and cargo's own";
  EXPECT_EQ(shards->count(phys(tree / "crates" / "a") / "target"), 1u);
  t::EnvScope elsewhere("JIV_TEST_LIVE_CARGO_CWDS", (t::tree() / "outside").string());
  EXPECT_EQ(live_shards({tree}, base), std::set<fs::path>{}) << "a cargo outside every tree adds nothing";
  // A failed metadata run makes the whole set unknown. An empty set here would wrongly say that
  // nothing is being built.
  t::EnvScope failing({{"JIV_TEST_LIVE_CARGO_CWDS", where.string()}, {"FAKE_CARGO_METADATA_EXIT", "1"}});
  EXPECT_EQ(live_shards({tree}, base), std::nullopt);
}

TEST(RegisteredTrees, GitsWorktreesOrTheDirectoryAlone) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "git", "-C", repo.string()});
    return t::run(args).exit_code;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  // git worktree add needs a commit to check out, so an empty one is made, with the identity given
  // inline to avoid depending on the user's git configuration.
  ASSERT_EQ(git({"-c", "user.email=a@b", "-c", "user.name=a", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", (t::tree() / "wt").string()}), 0);
  // git lists the main worktree first and prints resolved paths, hence the order and the canonical
  // forms.
  EXPECT_EQ(registered_trees(repo), (std::vector<fs::path>{fs::canonical(repo), fs::canonical(t::tree() / "wt")}));
  const fs::path plain = t::tree() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(registered_trees(plain), std::vector<fs::path>{plain}) << "a failing git names the directory alone";
}

state::RegistryEntry registry_row(std::string name, fs::path cwd, state::AgentStatus s) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.cwd = cwd.string();
  e.status = s;
  return e;
}

// Without a cwd the row's directory is left unset, which is how the unplaced cases are built.
claude_roster::ClaudeAgentRow claude_row(std::optional<std::string> state, std::optional<fs::path> cwd,
                                         std::optional<std::string> session) {
  auto r = claude_roster::ClaudeAgentRow::make("j1", std::move(state));
  if (cwd) r.cwd = cwd->string();
  r.session_id = std::move(session);
  return r;
}

TEST(OccupiedTrees, TheSessionsThatStillHoldATree) {
  const fs::path a = t::tree() / "a", b = t::tree() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::vector<fs::path> trees = {a, b};
  using S = state::AgentStatus;
  using Set = std::set<fs::path>;
  using Quiet = std::map<std::string, std::optional<std::int64_t>>;
  // With a grace of 600, a quiet time of 600 releases the tree and 599 still holds it. A null
  // value means that the quiet time is unknown, which also holds the tree.
  const Quiet quiet = {{"s-grace", 600}, {"s-less", 599}, {"s-unknown", std::nullopt}};
  struct Case {
    const char* name;
    std::vector<state::RegistryEntry> registry;
    claude_roster::ClaudeAgentsSnapshot roster;
    std::variant<Set, std::string> want;
  };
  const auto snapshot = [](std::vector<claude_roster::ClaudeAgentRow> rows) {
    claude_roster::ClaudeAgentsSnapshot s;
    s.rows = std::move(rows);
    return s;
  };
  // This listing has no rows, only a warning, and that alone is enough for the refusal.
  claude_roster::ClaudeAgentsSnapshot warned;
  warned.warnings = {"row without a short id"};
  const Case cases[] = {
      {"an exited row does not occupy, an idle one does",
       {registry_row("x", a, S::Exited), registry_row("y", b / "sub", S::Idle)}, snapshot({}), Set{fs::canonical(b)}},
      {"stopped and quiet exactly the grace", {}, snapshot({claude_row("stopped", a, "s-grace")}), Set{}},
      {"one second less", {}, snapshot({claude_row("stopped", a, "s-less")}), Set{fs::canonical(a)}},
      {"missing from the quiet map", {}, snapshot({claude_row("done", a, "s-missing")}), Set{fs::canonical(a)}},
      {"quiet unknown", {}, snapshot({claude_row("failed", a, "s-unknown")}), Set{fs::canonical(a)}},
      {"running outside every tree", {}, snapshot({claude_row("running", t::tree(), "s")}), Set{}},
      {"running without a directory", {}, snapshot({claude_row("running", std::nullopt, "s")}),
       std::string(kRosterRowUnplaced)},
      {"done without a directory", {}, snapshot({claude_row("done", std::nullopt, "s")}), Set{}},
      {"a warned listing", {registry_row("y", a, S::Busy)}, warned, std::string(kRosterUnread)},
      {"an unknown listing", {}, claude_roster::ClaudeAgentsSnapshot::make_unknown("timed out"),
       std::string(kRosterUnread)},
  };
  for (const auto& c : cases) EXPECT_EQ(occupied_trees(trees, c.registry, c.roster, quiet, 600), c.want) << c.name;
  // This is the same row that was released above at 600 seconds. With no entry in the map it holds
  // its tree again.
  EXPECT_EQ(occupied_trees(trees, {}, snapshot({claude_row("stopped", a, "s-grace")}), Quiet{}, 600),
            (std::variant<Set, std::string>(Set{fs::canonical(a)})))
      << "an empty quiet map proves no quiet";
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
