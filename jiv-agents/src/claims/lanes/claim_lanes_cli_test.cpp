/*
 * Drives the four operations through their stream-taking overloads and compares status, both
 * outputs and, where it matters, the row left in the store. Most tests run in this one process and
 * depend on call order, because a lane gets the lowest slot it can take; each expects to start
 * with no slot held. The race test instead forks takers that start together, bind their slot to
 * themselves and report through a pipe, so that killing one frees its slot.
 */
#include "claims/lanes/claim_lanes_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/lanes/lanes.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"

namespace jiv::claim_lanes_cli {
namespace {

namespace fs = std::filesystem;
namespace lanes = claims::lanes;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

using Answer = t::Captured;

enum class Op { Acquire, Release, Count, Reconcile };

// Reconcile leaves the switch and is handled by the final return, so the lambda returns a value on
// every path while the switch still names each enumerator.
Answer call(Op op, const std::vector<std::string>& args) {
  return t::captured([&](std::ostream& out, std::ostream& err) {
    switch (op) {
      case Op::Acquire:
        return run_lane_acquire(args, out, err);
      case Op::Release:
        return run_lane_release(args, out, err);
      case Op::Count:
        return run_lane_count(args, out, err);
      case Op::Reconcile:
        break;
    }
    return run_lane_reconcile(args, out, err);
  });
}

// The cap is text, so a test can pass forms such as "+2"; the extra words follow the two required
// options.
Answer take(const std::string& lane, const std::string& cap, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--lane", lane, "--max-lanes", cap};
  args.insert(args.end(), more.begin(), more.end());
  return call(Op::Acquire, args);
}

// Fails the test both when the read fails and when there is no row. ASSERT macros need a void
// function, so it records the failure and returns an empty record for the caller to go on with.
claims::ClaimRecord stored(const std::string& key) {
  auto rec = claim_store::read(key, std::nullopt);
  if (!rec || !*rec) {
    ADD_FAILURE() << "no stored claim for " << key;
    return {};
  }
  return **rec;
}

const std::string kCapFull2 = "lane cap full (max_lanes=2)\n";
// The command's own constant is local to its source file, so the text is repeated here and has to
// change along with it.
const std::string kBadTtl = "validation error: --ttl must parse (e.g. 1h, 30m)\n";

TEST(LaneCommands, BadInputIsRefusedWithItsLineAndTouchesNothing) {
  const std::string usage = kUsage;
  struct Case {
    Op op;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The numbers sit just past a limit: 18446744073709551616 is 2^64, 4294967296 is 2^32 and
  // 2147483648 is 2^31. A cap of 0 does parse, so its refusal comes from acquire_lane_slot with a
  // validation line instead of the usage text.
  const Case cases[] = {
      {Op::Acquire, {}, 2, "", usage},
      {Op::Acquire, {"--max-lanes", "2"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a"}, 2, "", "lane-acquire requires --max-lanes\n" + usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "extra"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--reason", "r"}, 2, "", usage},
      {Op::Acquire, {"--max-lanes", "2", "--lane"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--domain"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "-1"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "+"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2x"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "18446744073709551616"}, 2, "", usage},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "0"}, 2, "", "validation error: max_lanes must be >= 1, got 0\n"},
      {Op::Acquire, {"--lane", "", "--max-lanes", "2"}, 2, "", "validation error: lane_id must be non-empty\n"},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--ttl"}, 2, "", kBadTtl},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--ttl", "0s"}, 2, "", kBadTtl},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--ttl", "-5m"}, 2, "", kBadTtl},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--ttl", "1d"}, 2, "", kBadTtl},
      {Op::Acquire, {"--lane", "a", "--max-lanes", "2", "--ttl", "  "}, 2, "", kBadTtl},
      // The store's TTL range: a refused input, never a full cap.
      {Op::Acquire,
       {"--lane", "a", "--max-lanes", "2", "--ttl", "30"},
       2,
       "",
       "validation error: ttl_ms=30000 out of range [60000, 86400000]\n"},
      {Op::Release, {}, 2, "", usage},
      {Op::Release, {"--lane"}, 2, "", usage},
      {Op::Release, {"--json"}, 2, "", usage},
      {Op::Release, {"--lane", "a", "--max-lanes", "2"}, 2, "", usage},
      {Op::Reconcile, {}, 2, "", usage},
      {Op::Reconcile, {"--lane", "a", "--json"}, 2, "", usage},
      {Op::Reconcile, {"--pid", "12"}, 2, "", usage},
      {Op::Reconcile, {"--lane", "a", "--pid"}, 2, "", usage},
      {Op::Reconcile, {"--lane", "a", "--pid", "4294967296"}, 2, "", usage},
      {Op::Reconcile, {"--lane", "a", "--pid", "2147483648"}, 2, "", usage},
      {Op::Reconcile, {"--lane", "a", "--pid", "-3"}, 2, "", usage},
      // Without a pid there is nothing to re-bind, and the store is not asked.
      {Op::Reconcile, {"--lane", "a"}, 0, "no slot to reconcile for lane a\n", ""},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    auto a = call(c.op, c.args);
    EXPECT_EQ(a.code, c.code) << what;
    EXPECT_EQ(a.out, c.out) << what;
    EXPECT_EQ(a.err, c.err) << what;
  }
  // Checked once after the whole table. It also covers the "30" TTL case, which lists the slots
  // before its range is checked and must still leave no file behind.
  EXPECT_EQ(t::files_under(t::tree()), std::vector<fs::path>{}) << "a refused command wrote something";
}

TEST(LaneCommands, TheCapIsHeldByLiveLanesAndALaneGetsItsOwnSlotBack) {
  EXPECT_EQ(take("A", "2").out, "acquired lane slot lane-slot:0 for lane A\n");
  // Slot 0 is held by A, so the walk moves on to slot 1.
  EXPECT_EQ(take("B", "+2").out, "acquired lane slot lane-slot:1 for lane B\n");
  // Slots 0 and 1 are both held and no store error occurred, which makes this a full cap with
  // status 1.
  auto c = take("C", "2");
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, kCapFull2);
  // A lane that asks again gets the slot it holds, whatever the cap now says.
  auto again = take("A", "5", {"--domain", "web", "-J"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, R"({"key":"lane-slot:0","holder":"parallel-lane:A","lane_id":"A","domain":"web"})"
                       "\n");
  // The lane_id was added by acquire_lane_slot. The domain is new as well: A's first call gave
  // none, so asking again replaced the stored metadata.
  EXPECT_EQ(stored("lane-slot:0").metadata, Json::parse(R"({"domain":"web","lane_id":"A"})"));
  EXPECT_EQ(take("B", "2", {"--json"}).out,
            R"({"key":"lane-slot:1","holder":"parallel-lane:B","lane_id":"B","domain":null})"
            "\n");

  EXPECT_EQ(call(Op::Count, {"stray", "words"}).out, "2\n");
  EXPECT_EQ(call(Op::Count, {"x", "-J"}).out, "{\"active_lanes\":2}\n");

  auto rel = call(Op::Release, {"--json", "--lane", "B"});
  EXPECT_EQ(rel.code, 0);
  EXPECT_EQ(rel.out, "{\"lane_id\":\"B\",\"released\":true}\n");
  // The outer value shows that the read worked, the inner nullopt that the row is gone.
  EXPECT_EQ(claim_store::read("lane-slot:1", std::nullopt).value(), std::nullopt);
  // Releasing a lane that holds nothing is done too.
  EXPECT_EQ(call(Op::Release, {"--lane", "C"}).out, "released lane C\n");
  // C was refused before; now the walk passes A's slot 0 and takes the slot B gave up.
  EXPECT_EQ(take("C", "2").out, "acquired lane slot lane-slot:1 for lane C\n");
  EXPECT_EQ(call(Op::Count, {}).out, "2\n");
}

TEST(LaneCommands, TtlTextsGiveTheLeaseTheyName) {
  struct Case {
    const char* ttl;
    std::int64_t ms;
  };
  // A bare number counts as seconds, so "90" is 90 * 1000 ms, and blanks around the text are
  // ignored. The null entry leaves the option out and expects the default of one hour.
  const Case cases[] = {{"90", 90'000}, {"2h", 7'200'000}, {" 5m ", 300'000}, {"600s", 600'000}, {nullptr, 3'600'000}};
  int lane = 0;
  for (const auto& c : cases) {
    // Each case uses a new lane and so a new slot; the cap of 8 leaves room for all five.
    std::string id = "t" + std::to_string(lane++);
    std::vector<std::string> more;
    if (c.ttl) more = {"--ttl", c.ttl};
    auto a = take(id, "8", more);
    ASSERT_EQ(a.code, 0) << a.err;
    // From "acquired lane slot lane-slot:0 for lane t0" this drops the fixed prefix, and the next
    // line cuts at the first space, leaving "lane-slot:0".
    auto key = a.out.substr(std::string("acquired lane slot ").size());
    key = key.substr(0, key.find(' '));
    auto rec = stored(key);
    ASSERT_TRUE(rec.expires_at.has_value()) << key;
    EXPECT_EQ(*rec.expires_at - rec.acquired_at, c.ms) << (c.ttl ? c.ttl : "no --ttl");
    // Acquiring binds the slot to the calling process, which here is the test itself.
    EXPECT_EQ(rec.pid, static_cast<std::int32_t>(::getpid()));
  }
}

TEST(LaneCommands, ALaneThatHoldsASlotIsToldWhyItCannotRenewIt) {
  ASSERT_EQ(take("A", "2").code, 0);
  // 59 * 1000 is 1000 ms short of the minimum. The lane's own slot is found first, so the refusal
  // comes from renewing that slot and not from walking the others.
  auto a = take("A", "2", {"--ttl", "59s"});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.err, "validation error: ttl_ms=59000 out of range [60000, 86400000]\n");
}

TEST(LaneCommands, AStoreThatFailsIsReportedAsAFailureNotAsAFullCapOrNoLanes) {
  // The claims root is a regular file: no store can be opened under it.
  t::write_file(*claims_root::global_claims_root(), "not a directory\n");
  struct Case {
    Op op;
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // Acquire and count both fail while listing the slots, before one is tried. Reconcile is given a
  // pid because without one it would return success before reaching the store.
  const Case cases[] = {
      {Op::Acquire, {"--lane", "a", "--max-lanes", "3"}, 3, "transient error: "},
      {Op::Count, {}, 3, "transient error: "},
      {Op::Count, {"--json"}, 3, "transient error: "},
      {Op::Release, {"--lane", "a"}, 1, "Error: "},
      {Op::Reconcile, {"--lane", "a", "--pid", "1"}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    auto a = call(c.op, c.args);
    EXPECT_EQ(a.code, c.code) << what << ": " << a.out << a.err;
    EXPECT_EQ(a.out, "") << what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(a.err.rfind(c.err_start, 0), 0u) << what << ": " << a.err;
    EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << what << ": " << a.err;
  }
}

TEST(LaneCommands, ReconcileRebindsTheLanesOwnSlotToTheGivenProcess) {
  t::ChildProcesses kids;
  // A live process other than this one, so that the new pid in the row can be told from the one
  // acquiring put there.
  pid_t backer = kids.sleeper();
  ASSERT_EQ(take("A", "1", {"--domain", "d"}).code, 0);
  // B holds nothing, and reconcile must not hand it A's slot although the pid is valid.
  EXPECT_EQ(call(Op::Reconcile, {"--lane", "B", "--pid", std::to_string(backer)}).out,
            "no slot to reconcile for lane B\n");

  auto r = call(Op::Reconcile, {"--pid", "+" + std::to_string(backer), "--lane", "A"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reconciled lane slot lane-slot:0 for lane A\n");
  auto rec = stored("lane-slot:0");
  EXPECT_EQ(rec.pid, backer);
  // Reconcile passes no TTL, so the one-hour lease from acquiring is gone and only the process
  // keeps the slot.
  EXPECT_EQ(rec.expires_at, std::nullopt);
  // Acquiring again replaces the metadata, so reconcile has to carry the domain over from the old
  // row.
  EXPECT_EQ(rec.metadata, Json::parse(R"({"domain":"d","lane_id":"A"})"));

  // The slot now lives and dies with that process, not with this one.
  EXPECT_EQ(take("B", "1").err, "lane cap full (max_lanes=1)\n");
  kids.kill_one(backer);
  // With a cap of 1 there is only slot 0, and nobody released it: B can get it only because its
  // process is dead.
  EXPECT_EQ(take("B", "1").out, "acquired lane slot lane-slot:0 for lane B\n");
}

TEST(LaneCommands, WithoutAnyClaimsRootSlotsLiveInTheRepositorySpace) {
  t::EnvScope no_root("JIV_CLAIMS_ROOT", std::nullopt);
  // The directory slot keys are stored in when the variable is unset. The assertion after it is a
  // precondition: were both directories the same, the test could not tell where a slot went.
  auto own = claims_root::claims_dir("lane-slot:0", std::nullopt);
  ASSERT_OK(own);
  ASSERT_NE(*own, *claims::claims_dir_for(std::nullopt)) << "the repository space must differ from the home's";

  EXPECT_EQ(take("A", "2").out, "acquired lane slot lane-slot:0 for lane A\n");
  // Reads that one directory directly, without going through the listing the commands use.
  ASSERT_OK_AND_ASSIGN(auto there, claim_store::rows_in(*own, std::string("lane-slot:")));
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].holder, "parallel-lane:A");
  EXPECT_EQ(call(Op::Count, {}).out, "1\n");
  EXPECT_EQ(take("B", "2").out, "acquired lane slot lane-slot:1 for lane B\n");
  EXPECT_EQ(take("A", "2").out, "acquired lane slot lane-slot:0 for lane A\n");
  EXPECT_EQ(call(Op::Release, {"--lane", "A"}).out, "released lane A\n");
  // The release line alone proves little, since it is printed for a lane that holds nothing too;
  // the rows show that A's slot was found and removed.
  ASSERT_OK_AND_ASSIGN(there, claim_store::rows_in(*own, std::string("lane-slot:")));
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].holder, "parallel-lane:B");
}

// One child per lane: takes a slot with the command and, when it got one, binds
// it to itself and stays alive backing it. Reports what it was told through a pipe.
struct Taker {
  pid_t pid = -1;
  // Read end of the child's pipe; report_of drains and closes it, so it can be used once.
  int report = -1;
};

// Forks a child that waits on the go pipe, tries for a slot under a cap of 3 and writes its
// report. The parent gets back the pid and the read end, and still has to adopt the child, open
// the gate and collect the report.
Taker start_taker(const std::string& lane, const int go[2]) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    ::close(go[1]);
    // No byte is ever sent. The read returns at end of file, which needs each write end closed,
    // hence the child's own close of go[1] above.
    char c;
    (void)!read(go[0], &c, 1);  // every taker starts at once, when the parent closes the go pipe
    auto a = take(lane, "3");
    // A slot leased for an hour outlives its taker; bound to the taker without
    // expiry, it is free the moment the taker dies.
    if (a.code == 0) {
      auto bound = call(Op::Reconcile, {"--lane", lane, "--pid", std::to_string(::getpid())});
      // A failed re-bind replaces the acquire answer, so the parent sees the failure instead of
      // counting a holder that does not back its slot.
      if (bound.code != 0) a = bound;
    }
    // The status goes on a line of its own before the text, as in "1\nlane cap full
    // (max_lanes=3)\n"; report_of splits at the first newline.
    std::string msg = std::to_string(a.code) + "\n" + a.out + a.err;
    (void)!write(p[1], msg.data(), msg.size());
    ::close(p[1]);
    // A holder stays alive until it is killed. Its pipe is already closed, so the parent can read
    // the report to the end without waiting for that.
    if (a.code == 0) pause();
    // Leaves without running exit handlers or the rest of the test run, both of which belong to
    // the parent.
    _exit(0);
  }
  ::close(p[1]);
  // The parent's write end is closed by now, before the next fork. Otherwise the parent, or a
  // later child that inherited it, would keep report_of from reaching end of file.
  return {pid, p[0]};
}

Answer report_of(const Taker& t) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(t.report, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(t.report);
  Answer a;
  auto nl = text.find('\n');
  // A taker that died before writing leaves no newline, and the default answer is returned.
  if (nl == std::string::npos) return a;
  a.code = std::atoi(text.substr(0, nl).c_str());
  (a.code == 0 ? a.out : a.err) = text.substr(nl + 1);
  return a;
}

// Runs one round of takers and sorts them by what they were told.
std::vector<std::pair<Taker, Answer>> round_of(t::ChildProcesses& kids, int first, int count) {
  int go[2];
  if (pipe(go) != 0) std::abort();
  // Every child is forked before the go pipe closes below, so none can start early. Reports are
  // read only after that; reading one sooner would wait forever on a child still at the gate.
  std::vector<Taker> takers;
  for (int i = first; i < first + count; ++i) {
    takers.push_back(start_taker("L" + std::to_string(i), go));
    // Hands the pid to the helper, through which the race test later kills chosen holders.
    kids.adopt(takers.back().pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::pair<Taker, Answer>> out;
  for (const auto& t : takers) out.emplace_back(t, report_of(t));
  return out;
}

TEST(LaneRace, SixteenLiveTakersNeverHoldMoreThanTheCapAndDeadOnesAreTakenOver) {
  claims::machine_id();  // read once here, so no child reads it while the others write
  t::ChildProcesses kids;
  auto first = round_of(kids, 0, 16);
  // In order of launch, not of slot number.
  std::vector<pid_t> holders;
  std::set<std::string> keys;
  for (const auto& [taker, a] : first) {
    ASSERT_TRUE(a.code == 0 || a.code == 1) << "exit " << a.code << ": " << a.err;
    if (a.code == 0) {
      holders.push_back(taker.pid);
      // Cutting before " for lane" drops the lane's name, so texts from different lanes compare
      // equal when the slot is the same.
      keys.insert(a.out.substr(0, a.out.find(" for lane")));
    } else {
      EXPECT_EQ(a.err, "lane cap full (max_lanes=3)\n");
    }
  }
  // Both directions count: more than 3 would break the cap, fewer would mean a taker was refused
  // while a slot was free.
  ASSERT_EQ(holders.size(), 3u);
  EXPECT_EQ(keys, (std::set<std::string>{"acquired lane slot lane-slot:0", "acquired lane slot lane-slot:1",
                                         "acquired lane slot lane-slot:2"}));
  EXPECT_EQ(call(Op::Count, {}).out, "3\n");

  // Two holders die without releasing: their slots go to the next takers, and only those.
  std::set<std::string> freed;
  // The holder in between stays alive, so the next round can show that a living process keeps its
  // slot.
  for (pid_t dead : {holders[0], holders[2]}) {
    for (const auto& [taker, a] : first)
      if (taker.pid == dead) freed.insert(a.out.substr(0, a.out.find(" for lane")));
    kids.kill_one(dead);
  }
  // Lanes L16 to L21 are new, so none can get a slot by already holding it, and six takers compete
  // for two freed slots.
  auto second = round_of(kids, 16, 6);
  std::set<std::string> retaken;
  for (const auto& [taker, a] : second) {
    ASSERT_TRUE(a.code == 0 || a.code == 1) << "exit " << a.code << ": " << a.err;
    if (a.code == 0) retaken.insert(a.out.substr(0, a.out.find(" for lane")));
  }
  EXPECT_EQ(retaken, freed);
  // One survivor and two newcomers; the rows of the dead holders are not counted on top.
  EXPECT_EQ(call(Op::Count, {}).out, "3\n");
}

}  // namespace
}  // namespace jiv::claim_lanes_cli
