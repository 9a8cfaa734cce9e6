/*
 * Checks the life of an owner chain: how it is read from a process table, when a claim carrying it
 * counts as orphaned, and what the release then does. The rules are tested on handmade tables, a
 * scripted probe and chosen ages, so their limits can be hit exactly. The release tests start real
 * process trees, take claims for them and call `release_orphan_holders`, then look at the stderr
 * line, the processes and the claim store. Pids of children already reaped serve as the owners
 * that are gone.
 */
#include "fleet/cargo_orphans/cargo_orphans.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::cargo_orphans {
namespace {

std::uint32_t gone_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Reaping matters: until then the pid still belongs to a zombie and has not left the process
  // table.
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

using Json = nlohmann::ordered_json;

// The command is a filler, since the owner walk and the signal order go by pid and parent alone.
census::ProcessRow row(std::uint32_t pid, std::uint32_t ppid) { return {pid, ppid, "x"}; }

TEST(OwnerMetadata, TheLiveAncestorsBelowTheTopmost) {
  const auto me = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  const auto dead = gone_pid();
  const std::int64_t my_start = claims::probe_pid(me).start_ms;
  const std::uint32_t cargo = 4'000'000;  // beyond any real pid: only the table knows it

  // Cleared first, so a whole-suite run of these very tests doesn't add "full_suite" to the dumps
  // compared below.
  jiv::testing::EnvScope partial("JIV_TEST_FULL", std::nullopt);
  EXPECT_FALSE(owner_metadata(cargo, {row(me, parent)})) << "a pid not in the table has no owners";

  // From cargo the walk takes `dead`, then `me`, and stops at `parent`, whose own parent is
  // process 1. The probe then drops `dead`, which leaves `me` alone with its start time.
  auto chain = owner_metadata(cargo, {row(cargo, dead), row(dead, me), row(me, parent), row(parent, 1)});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->dump(), nlohmann::ordered_json({{"owner_chain", {{me, my_start}}}}).dump())
      << "the dead link is left out, and the topmost ancestor below process 1 too";

  // A parent of 0 ends the walk like a parent of 1, so `me` is the topmost ancestor here and is
  // left out.
  auto top = owner_metadata(cargo, {row(cargo, me), row(me, 0)});
  ASSERT_TRUE(top);
  EXPECT_TRUE((*top)["owner_chain"].empty());
  EXPECT_EQ(owner_metadata(cargo, {row(cargo, 1)})->dump(), R"({"owner_chain":[]})") << "a child of process 1";

  // A process that is its own parent would keep the walk going for ever. The step limit ends it,
  // and as `me` is alive all 32 repeats pass the probe.
  auto looped = owner_metadata(me, {row(me, me)});
  ASSERT_TRUE(looped);
  EXPECT_EQ((*looped)["owner_chain"].size(), 32u) << "the walk stops after 32 steps";

  // Only the exact text "1" counts; neither other words for yes nor a leading space is accepted.
  for (const auto& [value, full] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"yes", false},
                                    std::pair{" 1", false}}) {
    jiv::testing::EnvScope suite("JIV_TEST_FULL", value);
    EXPECT_EQ(owner_metadata(cargo, {row(cargo, me)})->dump(),
              full ? R"({"owner_chain":[],"full_suite":true})" : R"({"owner_chain":[]})")
        << "JIV_TEST_FULL=" << value;
  }
}

TEST(OrphanReason, AnOwnerThatCannotBeInspectedCountsAsPresent) {
  // Pid 7 exists but may not be inspected, 8 is alive since 5,000, and any other pid gets the
  // default probe, which reads as gone.
  const auto probe = [](std::int64_t pid) {
    if (pid == 7) return claims::PidProbe{claims::PidProbe::Kind::AccessDenied, 0};
    if (pid == 8) return claims::PidProbe{claims::PidProbe::Kind::Alive, 5'000};
    return claims::PidProbe{};
  };
  const Json denied({{"owner_chain", Json::array({Json::array({7, 123}), Json::array({8, 5'000})})}});
  // Acquired at 0 and looked at 1 ms later, the claim is far below the cap, so the owners alone
  // decide.
  EXPECT_EQ(orphan_reason(denied, 0, 1, 3'600'000, probe), std::nullopt);
  // An owner that can't be inspected doesn't end the scan: the next entry is still examined and
  // gives the reason.
  const Json then_gone({{"owner_chain", Json::array({Json::array({7, 123}), Json::array({9, 1})})}});
  EXPECT_EQ(orphan_reason(then_gone, 0, 1, 3'600'000, probe), "owner pid 9 is gone");
  // 2 to the 40th is 1099511627776, more than a pid can be. This call goes through the real probe,
  // not the scripted one.
  const Json huge({{"owner_chain", Json::array({Json::array({std::int64_t{1} << 40, 1})})}});
  EXPECT_EQ(orphan_reason(huge, 0, 1, 3'600'000), "owner pid 1099511627776 is gone") << "past the pid range";
}

TEST(ReleaseOrphanHolders, TheHoldersDescendantsAreSignalledBeforeIt) {
  const std::vector<census::ProcessRow> table = {row(30, 1), row(12, 10), row(10, 5), row(11, 10), row(13, 12),
                                                 row(14, 99)};
  // 13 belongs to the tree through 12, while 30 and 14 hang elsewhere. Descendants keep the
  // table's order whatever their depth, hence 12, 11, 13, and the holder comes last although its
  // row stands third.
  EXPECT_EQ(signal_order(table, 10), (std::vector<std::uint32_t>{12, 11, 13, 10}));
  EXPECT_EQ(signal_order({}, 10), (std::vector<std::uint32_t>{10})) << "an empty table signals the holder alone";
}

TEST(OwnerMetadata, TheMachinesTableKnowsThisProcess) {
  auto mine = owner_metadata(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)["owner_chain"].is_array());
  // The chain is rightly empty when this process's parent is itself the topmost ancestor below
  // process 1, so the nearest owner is checked only when there is one.
  if (getppid() > 1 && !(*mine)["owner_chain"].empty()) {
    EXPECT_EQ((*mine)["owner_chain"][0][0], static_cast<std::uint32_t>(getppid())) << "the nearest owner first";
  }
}

TEST(OrphanReason, TheCapFirstThenTheFirstGoneOwner) {
  const auto me = static_cast<std::int64_t>(getpid());
  const std::int64_t start = claims::probe_pid(me).start_ms;
  const std::int64_t dead = gone_pid();
  constexpr std::int64_t kHour = 3'600'000, kNow = 100'000'000'000;
  struct Case {
    const char* name;
    Json metadata;
    // Turned into an acquisition time of kNow minus this; an age of kNow therefore means a claim
    // taken at 0.
    std::int64_t age_ms;
    std::int64_t cap_ms;
    std::optional<std::string> reason;
  };
  // The cap is passed only by strictly more: 3,600,000 ms is kept and 3,600,001 is not. Minutes
  // are cut, so 90,001 ms over a 90,000 ms cap reads "held 1m, over the 1m cap". The start slack
  // works alike in both directions, 1,000 ms being kept and 1,001 not. Two of the malformed
  // entries name the dead pid, so reading them by mistake would produce a reason.
  const Case cases[] = {
      {"no owner chain, however old", Json::object(), kNow, kHour, std::nullopt},
      {"an owner chain that is no array", Json({{"owner_chain", "x"}}), kNow, kHour, std::nullopt},
      {"held exactly the cap", Json({{"owner_chain", Json::array()}}), kHour, kHour, std::nullopt},
      {"one ms over the cap", Json({{"owner_chain", Json::array()}}), kHour + 1, kHour, "held 60m, over the 60m cap"},
      {"a cap of 90 s", Json({{"owner_chain", Json::array()}}), 90'001, 90'000, "held 1m, over the 1m cap"},
      {"a whole suite is not capped", Json({{"owner_chain", Json::array()}, {"full_suite", true}}), kNow, kHour,
       std::nullopt},
      {"but its owners still count",
       Json({{"owner_chain", Json::array({Json::array({dead, 1})})}, {"full_suite", true}}), kNow, kHour,
       "owner pid " + std::to_string(dead) + " is gone"},
      {"a start 1,000 ms away is the same owner", Json({{"owner_chain", Json::array({Json::array({me, start + 1000})})}}),
       0, kHour, std::nullopt},
      {"1,001 ms away is a reused pid", Json({{"owner_chain", Json::array({Json::array({me, start + 1001})})}}), 0,
       kHour, "owner pid " + std::to_string(me) + " is gone"},
      {"earlier by 1,001 ms too", Json({{"owner_chain", Json::array({Json::array({me, start - 1001})})}}), 0, kHour,
       "owner pid " + std::to_string(me) + " is gone"},
      {"entries that are no pair of integers are passed over",
       Json({{"owner_chain", Json::array({"a", Json::array({dead}), Json::array({dead, "x"}), Json::array({1.5, 2}),
                                          Json::array({me, start})})}}),
       0, kHour, std::nullopt},
      {"the first gone owner names the reason",
       Json({{"owner_chain", Json::array({Json::array({me, start}), Json::array({dead, 5})})}}),
       0, kHour, "owner pid " + std::to_string(dead) + " is gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(orphan_reason(c.metadata, kNow - c.age_ms, kNow, c.cap_ms), c.reason) << c.name;
}

TEST(OrphanReason, TheHoldCapFromTheOperator) {
  // A plus sign is accepted. Zero, negatives, a leading space, a fraction, empty text and a number
  // too large for 64 bits all fall back to one hour, so a mistyped setting can't switch the cap
  // off.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 3'600'000}, {"90", 90'000}, {"+90", 90'000}, {"0", 3'600'000},  {"-5", 3'600'000},
      {" 90", 3'600'000},        {"1.5", 3'600'000}, {"", 3'600'000}, {"99999999999999999999", 3'600'000},
  };
  for (const auto& [text, cap] : cases) {
    jiv::testing::EnvScope scope("JIV_CARGO_MAX_HOLD_SECS", text);
    EXPECT_EQ(hold_cap_ms(), cap) << text.value_or("(unset)");
  }
}

// A cargo stand-in with a compile child, working until it is signalled.
pid_t start_cargo_tree(jiv::testing::ChildProcesses& kids) {
  const pid_t p = ::fork();
  if (p == 0) {
    ::setenv("JIV_FAKE_DIR", (jiv::testing::tree() / "fake").c_str(), 1);
    ::setenv("FAKE_CARGO_COMPILE", "rustc", 1);
    const std::string bin = jiv::testing::fake_bin("cargo-bin/cargo").string();
    ::execl(bin.c_str(), "cargo", "build", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kids.adopt(p);
  return p;
}

std::string captured_stderr(const std::function<void()>& body) {
  const auto path = jiv::testing::tree() / "stderr";
  // The swap is made on the descriptor because the release writes its line straight to
  // STDERR_FILENO, past any C++ stream. The duplicate is what lets the real stderr be put back.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return jiv::testing::read_file(path);
}

TEST(ReleaseOrphanHolders, AnOrphanedHoldersTreeIsSignalledAndItsClaimFreed) {
  jiv::testing::ChildProcesses kids;
  const pid_t holder_pid = start_cargo_tree(kids);
  std::uint32_t compile = 0;
  // The tree needs time to grow. Signalling before the compile child exists would leave nothing to
  // show that descendants are reached.
  ASSERT_TRUE(jiv::testing::eventually([&] {
    for (std::uint32_t d : census::descendants(census::process_table(), static_cast<std::uint32_t>(holder_pid))) compile = d;
    return compile != 0;
  }));
  const std::int64_t dead = gone_pid();
  const std::string holder = "cargo:/w:" + std::to_string(holder_pid);
  claims::AcquireOpts o;
  // The claim must name the holder's own pid: the release signals only a live process that started
  // no later than the claim was acquired.
  o.pid = holder_pid;
  o.metadata = Json({{"owner_chain", Json::array({Json::array({dead, 1})})}});
  ASSERT_TRUE(claims::acquire("build:cargo", holder, o).acquired());
  claims::AcquireOpts plain;
  plain.pid = static_cast<std::int32_t>(getpid());
  ASSERT_TRUE(claims::acquire("build:cargo:1", "cargo:/w:mine", plain).acquired()) << "no owner chain: never touched";
  // A live process that started after its claim says it was acquired is not the claim's.
  const pid_t later = kids.sleeper();
  auto reused = claims::testing::pid_claim("build:cargo:2", "cargo:/w:later", later);
  // Its owner is as dead as the first claim's, so what spares this claim lies in its holder and
  // not in its chain.
  reused.metadata = Json({{"owner_chain", Json::array({Json::array({dead, 1})})}});
  ASSERT_TRUE(claims::testing::seed(*claims::claims_dir_for(std::nullopt), {reused}));

  const std::string err = captured_stderr(
      [&] { release_orphan_holders({"build:cargo", "build:cargo:1", "build:cargo:2"}, jiv::testing::tree()); });
  // Compared whole, so a line about either of the other two claims would fail here.
  EXPECT_EQ(err, "cargo admission: freed build:cargo from " + holder + " (owner pid " + std::to_string(dead) +
                     " is gone); its cargo tree got SIGTERM\n");
  int status = 0;
  // The holder is this test's own child, so its wait status can show that SIGTERM ended it.
  ASSERT_EQ(::waitpid(holder_pid, &status, 0), holder_pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The compile child isn't a child of the test and can't be waited for, so it is polled until its
  // pid is gone.
  EXPECT_TRUE(jiv::testing::eventually([&] { return claims::probe_pid(compile).kind == claims::PidProbe::Kind::Gone; }))
      << "its compile child got the signal too";
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).first, claims::ClaimState::Free);
  EXPECT_EQ(claims::status("build:cargo:1", std::nullopt).second->holder, "cargo:/w:mine");
  EXPECT_TRUE(claims::status("build:cargo:2", std::nullopt).second) << "the reused pid's claim stays";
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  EXPECT_EQ(::kill(later, 0), 0) << "and its process was not signalled";
}

// A stand-in agent session whose cargo holds the build slot; the agent then
// ends and leaves its cargo running.
TEST(ReleaseOrphanHolders, ACargoWhoseAgentEndedIsStoppedAndItsSlotFreed) {
  jiv::testing::ChildProcesses kids;
  const pid_t agent = ::fork();
  if (agent == 0) {
    // Started inside the agent, so that the agent, and not the test, is the cargo's parent.
    start_cargo_tree(kids);
    for (;;) ::pause();
  }
  kids.adopt(agent);
  // Only the agent knows the cargo's pid, as the fork happened there; the test finds it again by
  // parent and command.
  std::uint32_t cargo = 0;
  ASSERT_TRUE(jiv::testing::eventually([&] {
    for (const auto& r : census::process_table())
      if (r.ppid == static_cast<std::uint32_t>(agent) && r.command.rfind("cargo", 0) == 0) cargo = r.pid;
    return cargo != 0 && !census::descendants(census::process_table(), cargo).empty();
  }));
  // Must be read while the agent lives. Once it ends the cargo gets another parent, and a new walk
  // would no longer meet the agent.
  auto metadata = owner_metadata(cargo);
  ASSERT_TRUE(metadata);
  ASSERT_FALSE((*metadata)["owner_chain"].empty());
  EXPECT_EQ((*metadata)["owner_chain"][0][0], static_cast<std::uint32_t>(agent)) << "the agent is its nearest owner";
  const std::string holder = "cargo:/w:" + std::to_string(cargo);
  claims::AcquireOpts o;
  o.pid = static_cast<std::int32_t>(cargo);
  o.metadata = *metadata;
  ASSERT_TRUE(claims::acquire("build:cargo", holder, o).acquired());

  // The same call is made first with the agent alive, which shows that its death alone brings the
  // release below.
  EXPECT_EQ(captured_stderr([&] { release_orphan_holders({"build:cargo"}, jiv::testing::tree()); }), "")
      << "while its owners live the claim stays";
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).first, claims::ClaimState::Live);

  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  // The agent has been killed and reaped by now, so its pid is gone. The claim's metadata hasn't
  // changed; the chain recorded earlier is what gives the cargo away.
  const std::string err =
      captured_stderr([&] { release_orphan_holders({"build:cargo"}, jiv::testing::tree()); });
  EXPECT_EQ(err, "cargo admission: freed build:cargo from " + holder + " (owner pid " + std::to_string(agent) +
                     " is gone); its cargo tree got SIGTERM\n");
  EXPECT_TRUE(jiv::testing::eventually([&] { return claims::probe_pid(cargo).kind == claims::PidProbe::Kind::Gone; }))
      << "the orphaned cargo got the signal";
  // Clears up if the wait above ran out. The cargo was adopted in the agent's copy of `kids`, so
  // the test's own `kids` doesn't know it.
  if (claims::probe_pid(cargo).kind != claims::PidProbe::Kind::Gone) ::kill(static_cast<pid_t>(cargo), SIGKILL);
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).first, claims::ClaimState::Free);
}

}  // namespace
}  // namespace jiv::cargo_orphans
