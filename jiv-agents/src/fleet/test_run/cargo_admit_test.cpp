#include "fleet/test_run/cargo_admit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "os/census/census.h"

namespace jiv::test_run {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Env = std::map<std::string, std::optional<std::string>>;

// Pairs are read from left to right and the first bad one decides the error: "--worktree=/w"
// followed by "--cargo-pid" is one pair with an unknown flag, so the error is about the flag and
// not about a missing value. The largest pid taken is 4294967295, the top of 32 bits; 4294967296
// is refused and does not wrap to 0. An empty worktree value counts as given.
TEST(CargoAdmitArgs, PairsOfFlagsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::uint32_t pid = 0;
    std::string worktree;
  };
  const Case cases[] = {
      {{}, "--cargo-pid is required", 0, ""},
      {{"--worktree", "/w"}, "--cargo-pid is required", 0, ""},
      {{"--cargo-pid", "7"}, "--worktree is required", 0, ""},
      {{"--cargo-pid", "+7", "--worktree", "/w"}, "", 7, "/w"},
      {{"--worktree", "/a", "--cargo-pid", "4294967295", "--worktree", "/b"}, "", 4294967295u, "/b"},
      {{"--cargo-pid", "1", "--cargo-pid", "2", "--worktree", ""}, "", 2, ""},
      {{"--cargo-pid", "4294967296"}, "--cargo-pid: not a pid: 4294967296", 0, ""},
      {{"--cargo-pid", "-1"}, "--cargo-pid: not a pid: -1", 0, ""},
      {{"--cargo-pid", "+"}, "--cargo-pid: not a pid: +", 0, ""},
      {{"--cargo-pid", ""}, "--cargo-pid: not a pid: ", 0, ""},
      {{"--cargo-pid", "12a"}, "--cargo-pid: not a pid: 12a", 0, ""},
      {{"--cargo-pid"}, "--cargo-pid needs a value", 0, ""},
      {{"--cargo-pid", "1", "--bogus"}, "--bogus needs a value", 0, ""},
      {{"--bogus", "x", "--cargo-pid", "1"}, "unrecognized argument: --bogus", 0, ""},
      {{"--worktree=/w", "--cargo-pid"}, "unrecognized argument: --worktree=/w", 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_cargo_admit_args(c.args);
    std::string shown;
    // The arguments joined by spaces label each failure, since the table rows have no names.
    for (const auto& a : c.args) shown += a + " ";
    if (c.error.empty()) {
      // The error text is read only when the assertion fails, which is when the variant holds a
      // string; on success this std::get would throw.
      ASSERT_TRUE(std::holds_alternative<CargoAdmitArgs>(r)) << shown << std::get<std::string>(r);
      EXPECT_EQ(std::get<CargoAdmitArgs>(r).cargo_pid, c.pid) << shown;
      EXPECT_EQ(std::get<CargoAdmitArgs>(r).worktree, c.worktree) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << shown;
      EXPECT_EQ(std::get<std::string>(r), c.error) << shown;
    }
  }
}


// The doors run as the wrappers run them: the real jiv-agents, for a real process
// named cargo (the stand-in), in an unattended Claude session unless a case says
// it is the user's.
class CargoDoors : public ::testing::Test {
 protected:
  // TMPDIR has to name an existing directory. For a missing one fs::temp_directory_path reports an
  // error and readout_dir in cargo_wait.cpp falls back to /tmp, so the readouts would land outside
  // the test tree.
  void SetUp() override { fs::create_directories(t::tree() / "tmp"); }

  // Gives the canonical path because the tests build holder texts and marker names from it and
  // compare them as strings with what the door wrote; a symlink above the tree must not give one
  // checkout two spellings.
  fs::path checkout(const std::string& name, const std::string& config = "") {
    const fs::path p = t::tree() / name;
    fs::create_directories(p);
    if (!config.empty()) t::write_file(p / ".jiv" / "config.toml", config);
    return fs::canonical(p);
  }

  static Env agent(Env extra = {}) {
    // The doors read CI; a suite that itself runs on CI must get the answers a workstation gets.
    Env e = {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ATTENDED", "0"}, {"TMPDIR", (t::tree() / "tmp").string()},
             {"CI", std::nullopt}};
    // The extras are assigned last, so a case can replace a default: {"CI", "1"} overrides the
    // unset CI above. A value of nullopt stands for a variable that must be absent.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Clears both marks of an agent, since either one alone makes the door treat the cargo as an
  // agent's, and the shell that runs the suite may have them set.
  static Env user(Env extra = {}) {
    Env e = {{"TMPDIR", (t::tree() / "tmp").string()}, {"CLAUDECODE", std::nullopt}, {"JIV_AGENT_SELF", std::nullopt},
             {"CI", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // A long-lived cargo working in `dir`.
  pid_t cargo(const fs::path& dir, std::map<std::string, std::string> env = {}) {
    const pid_t p = ::fork();
    if (p == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::setenv("JIV_FAKE_DIR", (t::tree() / "fake").c_str(), 1);
      ::setenv("TMPDIR", (t::tree() / "tmp").c_str(), 1);
      // Applied after the two defaults, so a caller's value wins over them.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // The program is started with "cargo" as its first word, and the census in cargo_wait.cpp
      // knows a cargo by the file name of that word.
      const std::string bin = t::fake_bin("cargo-bin/cargo").string();
      ::execl(bin.c_str(), "cargo", "test", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    kids_.adopt(p);
    return p;
  }

  // Runs a door to its end and collects its output. The two-minute limit keeps a door that
  // unexpectedly waits from hanging the suite.
  static t::ProcResult door(const std::string& sub, pid_t cargo_pid, const fs::path& wt, Env env) {
    t::RunOptions o;
    o.env = std::move(env);
    o.cwd = t::tree();
    o.timeout_ms = 120000;
    return t::run({t::bin("jiv-agents").string(), "test-run", sub, "--cargo-pid", std::to_string(cargo_pid),
                   "--worktree", wt.string()},
                  o);
  }

  // A door left running, its stderr in a file.
  struct Running {
    // wait() reaps the child, so call it once for each door; a second waitpid would fail and leave
    // the status at 0, which reads as success.
    pid_t pid = -1;
    fs::path err;
    std::string text() const { return t::read_file(err); }
    int wait() const {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Follows the shell's convention, so a door that exits with 143 and one killed outright by
      // SIGTERM (128 + 15) give the same number.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  };
  // Starts a door and returns while it is still running. The caller has to end it, by a signal or
  // by letting it through, and then call wait().
  Running start_door(const std::string& sub, pid_t cargo_pid, const fs::path& wt, const Env& env) {
    // Counts over the whole test process, so two doors started in one test write to different
    // files.
    static int n = 0;
    Running r;
    r.err = t::tree() / ("door-" + std::to_string(++n) + ".err");
    r.pid = ::fork();
    if (r.pid == 0) {
      const int fd = ::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      // Changes only the listed variables on top of the inherited environment; a nullopt entry
      // unsets its variable.
      for (const auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      const std::string bin = t::bin("jiv-agents").string(), pid = std::to_string(cargo_pid), w = wt.string();
      ::execl(bin.c_str(), bin.c_str(), "test-run", sub.c_str(), "--cargo-pid", pid.c_str(), "--worktree", w.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return r;
  }
  // Looks through the whole stderr so far, so text printed before the call matches too. To prove a
  // new event, ask for words the door could not have printed earlier.
  static bool says(const Running& r, const std::string& what) {
    return t::eventually([&] { return r.text().find(what) != std::string::npos; }, std::chrono::seconds(90));
  }

  // Gives the empty text for a free key and also for a claim that is neither live nor suspect, so
  // comparing with "" checks that nobody holds the slot now.
  static std::string holder_of(const std::string& key) {
    auto [state, rec] = claims::status(key, std::nullopt);
    return rec && (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) ? rec->holder : "";
  }
  static bool hold(const std::string& key, const std::string& holder, pid_t pid) {
    claims::AcquireOpts o;
    o.pid = pid;
    return claims::acquire(key, holder, o).acquired();
  }
  // The priority grant names a worktree and not a process, so it carries no pid and ends by its
  // ttl, here 600000 ms or ten minutes. The holder has the same form as in the command that
  // poll_held prints for the user.
  static void grant(const fs::path& wt) {
    claims::AcquireOpts o;
    o.ttl_ms = 600000;
    o.pid_unavailable = true;
    ASSERT_TRUE(claims::acquire("test:priority", "worktree:" + wt.string(), o).acquired());
  }
  // The generation and the reason come back word for word in the notice of the waiting door, so a
  // test that matches the notice depends on the values set here.
  static void stop_tests() {
    fleet_incident::IncidentRecord r;
    r.state = "stopped";
    r.generation = 7;
    r.changed_at = "2026-01-01T00:00:00Z";
    r.changed_by = "operator";
    r.reason = "disk full";
    r.scopes = {"tests"};
    t::write_file(fleet_incident::fleet_stop_path(paths::AgentsHome::from_env()), fleet_incident::record_text(r));
  }
  static fs::path lane_of(const std::string& key, const std::string& lane) {
    return claim_queue::lane_dir_for(*claims::claim_path(key, std::nullopt), lane);
  }
  // Adds up the tickets waiting for one key over the four lane directories. A directory that
  // cannot be scanned adds nothing, so a lane nobody has entered counts as empty.
  static std::size_t tickets(const std::string& key) {
    std::size_t n = 0;
    for (const char* lane : {"priority", "repair", "prepush", "queue"})
      if (auto names = claim_queue::scan_names(lane_of(key, lane))) n += names->size();
    return n;
  }

  t::ChildProcesses kids_;
};

// The steps build on each other: c1 takes slot 0, c2 takes slot 1, and only then is c3 refused for
// want of a slot. Moving a step changes what the later ones find.
TEST_F(CargoDoors, TheRunDoorRefusesAgentTestsAndAdmitsTheRest) {
  // A file under target/debug/deps with a hash at its end has the shape of a test binary as cargo
  // builds it; the door judges the program by this path.
  const std::string deps = "/target/debug/deps/suite-0123456789abcdef";
  const fs::path frozen = checkout("frozen", "[build]\nagent_freeze = true\n");
  const fs::path w = checkout("w");
  const pid_t c1 = cargo(w), c2 = cargo(w), c3 = cargo(w);

  // Both refusals fit this call, a frozen checkout and a test binary. The expected text shows that
  // the freeze is answered first.
  auto r = door("run-admit", c1, frozen, agent({{"JIV_CARGO_RUN_PROGRAM", frozen.string() + deps}}));
  EXPECT_EQ(r.exit_code, 86);
  EXPECT_EQ(r.err, freeze_refusal() + "\n");
  r = door("run-admit", c1, frozen, agent({{"JIV_CARGO_RUN_PROGRAM", frozen.string() + deps}, {"CI", "1"}}));
  EXPECT_EQ(r.exit_code, 86) << "on CI the freeze is lifted, and an agent's test binary is still refused";
  EXPECT_EQ(r.err, test_refusal() + "\n");
  r = door("run-admit", c1, frozen, user({{"JIV_CARGO_RUN_PROGRAM", frozen.string() + deps}}));
  EXPECT_EQ(r.exit_code, 0) << "the user's cargo is never frozen: " << r.err;
  EXPECT_EQ(holder_of("test:cargo-run:0"), "") << "and takes no claim";

  // A doctest binary does not sit in deps, yet it is refused as a test as well.
  r = door("run-admit", c1, w, agent({{"JIV_CARGO_RUN_PROGRAM", "/x/target/debug/rustdoctest/r"}}));
  EXPECT_EQ(r.exit_code, 86);
  EXPECT_EQ(r.err, test_refusal() + "\n");
  // With the grant, the same kind of test binary that was refused above is let in.
  grant(w);
  r = door("run-admit", c1, w, agent({{"JIV_CARGO_RUN_PROGRAM", w.string() + deps}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string h1 = "cargo:" + w.string() + ":" + std::to_string(c1);
  auto [state, rec] = claims::status("test:cargo-run:0", std::nullopt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->holder, h1);
  EXPECT_EQ(rec->pid, c1);
  // The claim has no expiry, so it is tied to the cargo's pid and not to a clock.
  EXPECT_FALSE(rec->expires_at);
  // The checkout's config sets no limit, so this also pins the default of two run slots.
  EXPECT_EQ(rec->reason, "cargo run slot 0 of 2, waited 0s");
  EXPECT_TRUE(rec->metadata.contains("owner_chain") && rec->metadata["owner_chain"].is_array()) << rec->metadata.dump();
  EXPECT_FALSE(rec->metadata.contains("full_suite"));
  // The grant has to go before the next calls, or the cargos of this worktree would still be in
  // the priority lane and c3 would not get the plain refusal of the normal lane.
  ASSERT_TRUE(claims::release("test:priority", "worktree:" + w.string(), std::nullopt, std::nullopt));

  r = door("run-admit", c2, w, agent({{"JIV_CARGO_RUN_PROGRAM", "/w/target/debug/app"}}));
  EXPECT_EQ(r.exit_code, 0) << "a program that is no test takes the free slot: " << r.err;
  EXPECT_EQ(holder_of("test:cargo-run:1"), "cargo:" + w.string() + ":" + std::to_string(c2));
  // Slots 0 and 1 are now held by c1 and c2, and a cargo in the normal lane is turned away instead
  // of waiting.
  r = door("run-admit", c3, w, agent());
  EXPECT_EQ(r.exit_code, 86);
  EXPECT_EQ(r.err, slots_refusal() + "\n");
  EXPECT_EQ(tickets("test:cargo-run:0"), 0u) << "a try-lock takes no ticket";

  // A cargo that a slot holder started runs inside its admission.
  const pid_t parent = cargo(w, {{"FAKE_CARGO_COMPILE", "cargo"}});
  // Slot 0 passes from c1 to the parent while c2 keeps slot 1. With both slots full, the nested
  // cargo can be let in only because of its ancestor.
  ASSERT_TRUE(claims::release("test:cargo-run:0", h1, std::nullopt, std::nullopt));
  ASSERT_TRUE(hold("test:cargo-run:0", "cargo:" + w.string() + ":" + std::to_string(parent), parent));
  std::uint32_t nested = 0;
  // The child appears some time after the fork, so this polls the process table until the parent
  // has a descendant, and keeps the last one listed.
  ASSERT_TRUE(t::eventually([&] {
    for (std::uint32_t d : census::descendants(census::process_table(), static_cast<std::uint32_t>(parent))) nested = d;
    return nested != 0;
  }));
  r = door("run-admit", static_cast<pid_t>(nested), w, agent());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The slot still names the parent: the nested cargo was admitted without a claim of its own.
  EXPECT_EQ(holder_of("test:cargo-run:0"), "cargo:" + w.string() + ":" + std::to_string(parent));
}

// Both run slots are free here, so the refusal can come only from the ticket in the repair lane.
TEST_F(CargoDoors, ACargoQueuedInAnEarlierLaneRefusesANormalOne) {
  const fs::path w = checkout("w");
  const pid_t c = cargo(w);
  const pid_t waiting = kids_.sleeper();
  // The ticket is entered for a sleeping child, a live process that never asks for the slot, so
  // the queue stays as it is during the call.
  ASSERT_TRUE(claim_queue::enter_as(lane_of("test:cargo-run:0", "repair"), static_cast<std::uint32_t>(waiting)));
  const auto r = door("run-admit", c, w, agent());
  EXPECT_EQ(r.exit_code, 86);
  EXPECT_EQ(r.err, slots_refusal() + " A repair lane cargo is queued ahead of this one.\n");
  EXPECT_EQ(holder_of("test:cargo-run:0"), "") << "though a slot was free";
}

// Covers three ways past a stop of the tests scope: the user's cargo ignores it, a signal ends an
// agent's wait, and removing the stop record lets the agent go on to a slot.
TEST_F(CargoDoors, TheUsersCargoPassesAFleetStopAndAnAgentsWaitsItOut) {
  const fs::path w = checkout("w");
  const pid_t c = cargo(w);
  stop_tests();
  const auto r = door("run-admit", c, w, user());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(holder_of("test:cargo-run:0"), "");

  const auto held = start_door("run-admit", c, w, agent());
  ASSERT_TRUE(says(held, "test-run: fleet stop holds tests (generation 7, reason: disk full); this cargo waits at admission\n"));
  ::kill(held.pid, SIGINT);
  // The code here is the bare signal number, 2 for SIGINT. A signal during the later slot wait
  // gives 128 + 2 = 130 instead.
  EXPECT_EQ(held.wait(), 2) << "a signal at the fleet gate ends the door with its number";
  EXPECT_EQ(holder_of("test:cargo-run:0"), "");

  const auto lifted = start_door("run-admit", c, w, agent());
  ASSERT_TRUE(says(lifted, "this cargo waits at admission"));
  // The door is already waiting when the record is deleted, so this shows that it looks for the
  // stop again and not just at its start.
  fs::remove(fleet_incident::fleet_stop_path(paths::AgentsHome::from_env()));
  EXPECT_EQ(lifted.wait(), 0) << lifted.text();
  EXPECT_NE(lifted.text().find("test-run: fleet stop lifted; cargo admission resumes\n"), std::string::npos);
  EXPECT_EQ(holder_of("test:cargo-run:0"), "cargo:" + w.string() + ":" + std::to_string(c));
}

// The prepush lane is what makes this cargo wait; in the normal lane it would be refused at once
// because both slots are held.
TEST_F(CargoDoors, ASignalDuringTheSlotWaitEndsTheWaitAndItsMarker) {
  const fs::path w = checkout("w"), other = checkout("other");
  const pid_t c = cargo(w), h0 = cargo(other), h1 = cargo(other);
  ASSERT_TRUE(hold("test:cargo-run:0", "cargo:" + other.string() + ":" + std::to_string(h0), h0));
  ASSERT_TRUE(hold("test:cargo-run:1", "cargo:" + other.string() + ":" + std::to_string(h1), h1));
  const auto waiting = start_door("run-admit", c, w, agent({{"JIV_CARGO_CLASS", "prepush"}}));
  ASSERT_TRUE(says(waiting, "cargo admission: holding (prepush lane); 2 of 2 cargo run slots held by cargo:" +
                                other.string() + ":" + std::to_string(h0) + " (pid " + std::to_string(h0) + "), cargo:"));
  // The only waiter has place 0 in the queue, and queue_part adds one before printing, hence
  // position 1.
  EXPECT_NE(waiting.text().find("; queue depth 1, position 1"), std::string::npos) << waiting.text();
  // The marker is named after the checkout and not after the pid, and a wait for a run slot writes
  // one too.
  const fs::path marker = *claims::build_waiters_dir() / (claims::encode_key(w.string()) + ".json");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(tickets("test:cargo-run:0"), 1u);
  ::kill(waiting.pid, SIGINT);
  // poll_held answers a signal with 128 plus its number, so SIGINT gives 130.
  EXPECT_EQ(waiting.wait(), 130);
  EXPECT_FALSE(fs::exists(marker)) << "the wait's marker goes with it";
  EXPECT_EQ(tickets("test:cargo-run:0"), 0u) << "and its ticket";
}

// Three cargos of one checkout build as the user. Only the first gets a claim; the others compile
// with none, and the claim of the first is left alone.
TEST_F(CargoDoors, TheUsersBuildTakesTheFirstSlotOrCompilesBesideItOnce) {
  const fs::path w = checkout("w");
  const pid_t first = cargo(w), second = cargo(w), install = cargo(w);
  auto r = door("build-admit", first, w, user());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto [state, rec] = claims::status("build:cargo", std::nullopt);
  ASSERT_TRUE(rec);
  const std::string h = "cargo:" + w.string() + ":" + std::to_string(first);
  EXPECT_EQ(rec->holder, h);
  EXPECT_EQ(rec->reason, "cargo build; user origin admits at once (law d-705a00a3)");
  EXPECT_TRUE(rec->metadata.empty()) << "the user's build carries no owners";
  EXPECT_EQ(holder_of("test:cargo-run:0"), "") << "nor a run slot";
  const std::string beside = "cargo admission: user build compiles beside " + h + "; the user's cargo never waits (law d-705a00a3)\n";
  // The second cargo comes twice to show that its notice is not repeated. The third row has an
  // agent's environment but is the install build, so it is treated as the user's and gets its own
  // first notice.
  for (const auto& [pid, env, err] : std::vector<std::tuple<pid_t, Env, std::string>>{
           {second, user(), beside}, {second, user(), ""}, {install, agent({{"JIV_INSTALL_BUILD", "1"}}), beside}}) {
    r = door("build-admit", pid, w, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, err) << "the beside notice comes once per cargo";
  }
  EXPECT_EQ(holder_of("build:cargo"), h);
}

// A cap of 0 means no compile slot can ever be granted, so the door stays parked for as long as
// the test needs it. The test then takes the run slot away to see the door queue for it again.
TEST_F(CargoDoors, AnAgentBuildAtCapZeroPollsAndComesBackForALostRunSlot) {
  const fs::path w = checkout("w");
  const pid_t c = cargo(w);
  const std::string h = "cargo:" + w.string() + ":" + std::to_string(c);
  const auto parked = start_door("build-admit", c, w, agent({{"JIV_TEST_BUILD_SLOTS", "0"}}));
  // The words about load come from capacity_part, which prints them for any count of 0, here
  // forced by the variable and not by real load.
  ASSERT_TRUE(says(parked, "cargo admission: holding; load is over 150, so only the user's cargo compiles; holders: no "
                           "holder; the load caps the compile slots; waited "));
  EXPECT_EQ(holder_of("test:cargo-run:0"), h) << "the build holds its run slot while it waits";
  EXPECT_EQ(holder_of("build:cargo"), "");
  // The test plays the taker by releasing the claim in the holder's name while the door is parked.
  ASSERT_TRUE(claims::release("test:cargo-run:0", h, std::nullopt, std::nullopt));
  ASSERT_TRUE(says(parked, "cargo admission: the run slot of " + h +
                               " was taken while parked at the build door; re-queueing for a slot\n"));
  ASSERT_TRUE(t::eventually([&] { return holder_of("test:cargo-run:0") == h; }, std::chrono::seconds(60)))
      << "it queues at the run door again, with no immediate refusal, and comes back: " << parked.text();
  EXPECT_EQ(parked.text().find("[cargo slots]"), std::string::npos);
  ::kill(parked.pid, SIGTERM);
  EXPECT_EQ(parked.wait(), 143);
  EXPECT_EQ(holder_of("build:cargo"), "") << "no compile slot at a cap of 0";
}

// Without a takeover the two cargos would block each other: a holds the only run slot and waits to
// compile, while b holds the only compile slot and waits for the run slot. The rule tested here
// breaks the tie in favour of the one that can already compile.
TEST_F(CargoDoors, ABuildHolderTakesTheRunSlotOfACargoParkedAtTheBuildDoor) {
  // Both checkouts set the limit, because each door reads the config of its own checkout.
  const std::string one_slot = "[test]\nmax_cargo_runs = 1\n";
  const fs::path a = checkout("a", one_slot), b = checkout("b", one_slot);
  const pid_t ca = cargo(a), cb = cargo(b);
  const std::string ha = "cargo:" + a.string() + ":" + std::to_string(ca);
  const std::string hb = "cargo:" + b.string() + ":" + std::to_string(cb);
  ASSERT_TRUE(hold("build:cargo", hb, cb));
  const auto parked = start_door("build-admit", ca, a, agent({{"JIV_TEST_BUILD_SLOTS", "1"}}));
  ASSERT_TRUE(says(parked, "1 of 1 compile slots at this load held by " + hb));
  EXPECT_EQ(holder_of("test:cargo-run:0"), ha);

  // The taker does not wait for a to finish; it gets the slot of a cargo that is parked at the
  // build door, and wait() returns 0.
  const auto taker = start_door("run-admit", cb, b, agent({{"JIV_CARGO_CLASS", "prepush"}}));
  EXPECT_EQ(taker.wait(), 0) << taker.text();
  EXPECT_NE(taker.text().find("cargo admission: build holder takes test:cargo-run:0 from " + ha +
                              " (parked at the build door)\n"),
            std::string::npos)
      << taker.text();
  EXPECT_EQ(holder_of("test:cargo-run:0"), hb);
  ASSERT_TRUE(says(parked, "cargo admission: the run slot of " + ha + " was taken while parked at the build door"));
  ASSERT_TRUE(says(parked, "1 of 1 cargo run slots held by " + hb)) << "back in line at the run door, behind the taker";
  ::kill(parked.pid, SIGTERM);
  EXPECT_EQ(parked.wait(), 143) << "a signal during a slot wait";
}

// Uses the same repair ticket as the test of the earlier lane above. The only difference is the
// compile slot this cargo already holds, and that turns the refusal into an admission.
TEST_F(CargoDoors, ABuildSlotHolderTakesAFreeRunSlotAheadOfTheQueue) {
  const fs::path w = checkout("w");
  const pid_t c = cargo(w);
  const std::string h = "cargo:" + w.string() + ":" + std::to_string(c);
  ASSERT_TRUE(hold("build:cargo", h, c));
  const pid_t waiting = kids_.sleeper();
  ASSERT_TRUE(claim_queue::enter_as(lane_of("test:cargo-run:0", "repair"), static_cast<std::uint32_t>(waiting)));
  const auto r = door("run-admit", c, w, agent());
  EXPECT_EQ(r.exit_code, 0) << "a repair ticket refuses a normal cargo, not one already compiling: " << r.err;
  auto [state, rec] = claims::status("test:cargo-run:0", std::nullopt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->holder, h);
  EXPECT_EQ(rec->reason, "cargo run slot; build:cargo holder");
  EXPECT_TRUE(rec->metadata.contains("owner_chain")) << rec->metadata.dump();
}

// A run slot is taken over only if the marker belongs to the cargo that holds it and its waiting
// process is the one that wrote it. Each half of the test breaks one of these conditions, and the
// holder keeps its slot both times.
TEST_F(CargoDoors, AMarkerOfAnotherCargoOrOfAReusedPidTakesNothing) {
  const std::string one_slot = "[test]\nmax_cargo_runs = 1\n";
  const fs::path a = checkout("a", one_slot), b = checkout("b", one_slot);
  const pid_t ca = cargo(a), cb = cargo(b);
  const pid_t later = kids_.sleeper();  // started long after the marker says its wait began
  const std::string ha = "cargo:" + a.string() + ":" + std::to_string(ca);
  const std::string hb = "cargo:" + b.string() + ":" + std::to_string(cb);
  ASSERT_TRUE(hold("build:cargo", hb, cb));
  ASSERT_TRUE(hold("test:cargo-run:0", ha, ca));
  const fs::path marker = *claims::build_waiters_dir() / (claims::encode_key(a.string()) + ".json");
  const auto write_marker = [&](pid_t cargo_pid) {
    // A since_ms of 1 is one millisecond after the epoch, so the sleeper started later than the
    // wait it is said to be doing, which marks its pid as reused.
    t::write_file(marker, nlohmann::json({{"pid", later}, {"cargo_pid", cargo_pid}, {"worktree", a.string()},
                                          {"holder", hb}, {"lane", "normal"}, {"since_ms", 1}})
                              .dump());
  };
  // The marker names a cargo other than ca, the holder of the run slot.
  write_marker(ca + 100000);
  const auto taker = start_door("run-admit", cb, b, agent({{"JIV_CARGO_CLASS", "prepush"}}));
  ASSERT_TRUE(says(taker, "cargo admission: holding (prepush lane); 1 of 1 cargo run slots held by " + ha));
  EXPECT_TRUE(fs::exists(marker)) << "another cargo's marker is kept";
  // Now the cargo matches and only the start time of the waiting process is wrong. The taker is
  // still polling, so it picks up the rewritten file without a restart.
  write_marker(ca);
  ASSERT_TRUE(t::eventually([&] { return !fs::exists(marker); })) << "a reused pid's marker is removed";
  ::kill(taker.pid, SIGTERM);
  EXPECT_EQ(taker.wait(), 143);
  EXPECT_EQ(taker.text().find("takes"), std::string::npos) << taker.text();
  EXPECT_EQ(holder_of("test:cargo-run:0"), ha);
}

// Four cargos go through the build door by themselves at about the same time, with one compile
// slot between them, and each logs when its work began and ended.
TEST_F(CargoDoors, ManyCargosNeverCompileTogetherPastTheCap) {
  const fs::path w = checkout("w");
  std::vector<pid_t> cargos;
  for (int i = 0; i < 4; ++i)
    cargos.push_back(cargo(w, {{"FAKE_CARGO_DOORS", "build-admit"},
                               {"FAKE_CARGO_JIV_AGENTS", t::bin("jiv-agents").string()},
                               {"FAKE_CARGO_WORK_MS", "1500"},
                               {"JIV_CARGO_CLASS", "prepush"},
                               {"JIV_TEST_BUILD_SLOTS", "1"},
                               {"CLAUDECODE", "1"},
                               {"CLAUDE_CODE_SESSION_ATTENDED", "0"}}));
  std::vector<std::pair<long long, long long>> spans;
  for (pid_t p : cargos) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    const fs::path log = t::tree() / "fake" / ("cargo-" + std::to_string(p) + ".doors");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << t::read_file(log) << t::read_file(t::tree() / "fake" / ("cargo-" + std::to_string(p) + ".err"));
    std::ifstream in(log);
    std::string word;
    // The -1 values show up a log without a work or done line, which the checks below then reject.
    long long value = 0, work = -1, done = -1;
    while (in >> word >> value) {
      if (word == "build-admit") {
        EXPECT_EQ(value, 0);
      }
      if (word == "work") work = value;
      if (word == "done") done = value;
    }
    ASSERT_GE(work, 0);
    ASSERT_GE(done, work);
    spans.emplace_back(work, done);
  }
  // Once sorted by start, comparing neighbours is enough: if each span begins after the one before
  // it ended, no two overlap. Spans of 0 to 1500 and 1600 to 3100 pass; a second start at 1500 or
  // earlier fails.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    EXPECT_GT(spans[i].first, spans[i - 1].second) << "one compile slot: cargo " << i << " began before the last ended";
}

}  // namespace
}  // namespace jiv::test_run
