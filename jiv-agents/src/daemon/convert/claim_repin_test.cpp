/*
 * Checks the moving of claims at two levels. The ClaimRepin tests give claims_to_carry a literal
 * document and repin_all a fake operation, so they need no claim store. The ClaimPark tests take
 * real claims for child processes, move them with park_session_claims and repin_failures, and then
 * compare what the store lists. The test process itself plays the daemon, through getpid().
 */
#include "daemon/convert/claim_repin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"

namespace jiv::convert::claim_repin {
namespace {

using Json = json_text::Json;
namespace t = jiv::testing;

TEST(ClaimRepin, OnlyTheWritersPidBackedClaimsAreCarried) {
  // Each row but "a" and "h" fails one condition: no pid (b, i), a negative pid (c), a pid equal
  // to 4242 only in its low 32 bits (d), another pid (e), a key or holder that is not a string
  // (the row with key 7, f), or a floating-point pid (g). Row "h" shows that the holder's name
  // plays no part in the choice.
  const Json doc = Json::parse(R"({"rows":[
      {"key":"a","holder":"w","pid":4242},
      {"key":"b","holder":"w","pid":null},
      {"key":"c","holder":"w","pid":-4242},
      {"key":"d","holder":"w","pid":4294971538},
      {"key":"e","holder":"w","pid":4243},
      {"key":7,"holder":"w","pid":4242},
      {"key":"f","holder":null,"pid":4242},
      {"key":"g","holder":"w","pid":4242.0},
      {"key":"h","holder":"another-name","pid":4242},
      {"key":"i","holder":"w"}
  ]})");
  EXPECT_EQ(claims_to_carry(doc, 4242),
            (std::vector<HeldClaim>{{"a", "w", 4242u}, {"h", "another-name", 4242u}}));
  EXPECT_TRUE(claims_to_carry(Json::parse(R"({"rows":"none"})"), 4242).empty());
  EXPECT_TRUE(claims_to_carry(Json::parse(R"({"rows":[]})"), 4242).empty());
}

TEST(ClaimRepin, OneFailureNeverStopsTheRest) {
  const std::vector<HeldClaim> held = {{"a", "w", 1u}, {"b", "w", 1u}, {"c", "v", 1u}};
  std::vector<std::string> seen;
  // Records each call before answering, so the list shows the calls made after "b" has failed as
  // well as their order.
  auto op = [&](const std::string& key, const std::string& holder, uint32_t pid) -> Result<void, std::string> {
    seen.push_back(key + "/" + holder + "/" + std::to_string(pid));
    if (key == "a") return {};
    return Err("no " + key);
  };
  auto failures = repin_all(held, 77, op);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/w/77", "b/w/77", "c/v/77"}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].key, "b");
  EXPECT_EQ(failures[0].reason, "no b");
  EXPECT_EQ(failures[1].key, "c");
  EXPECT_EQ(failures[1].reason, "no c");
}

// Real claims, held by stand-in writer processes in this test's claims root.
struct Claims {
  t::ChildProcesses kids;
  void take(const std::string& key, const std::string& holder, std::optional<pid_t> pid) {
    claims::AcquireOpts opts;
    // A claim without a pid has no process to vouch for it, so it gets a lifetime instead:
    // 3,600,000 ms is one hour, far longer than the test runs.
    if (pid)
      opts.pid = *pid;
    else
      opts.pid_unavailable = true, opts.ttl_ms = 3'600'000;
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto got = claims::acquire(key, holder, opts);
    ASSERT_TRUE(got.acquired()) << key;
  }
  std::map<std::string, std::string> pins() {
    std::map<std::string, std::string> out;
    auto listed = claims::list(std::nullopt, std::nullopt, true);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a map.
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& c : *listed) out[c.key] = c.holder + "@" + (c.pid ? std::to_string(*c.pid) : "none");
    return out;
  }
};

TEST(ClaimPark, TheWritersClaimsMoveToTheDaemonThenToTheNewWriter) {
  Claims c;
  // The writer holds claims under two holder names, and "lane:d" has the writer's holder name but
  // no pid. Only a choice made by pid moves a and b and leaves c and d alone.
  const pid_t writer = c.kids.sleeper();
  const pid_t bystander = c.kids.sleeper();
  const pid_t next = c.kids.sleeper();
  const auto me = std::to_string(::getpid());
  c.take("lane:a", "w1", writer);
  c.take("lane:b", "w1-alias", writer);
  c.take("lane:c", "other", bystander);
  c.take("lane:d", "w1", std::nullopt);

  auto parked = daemon::convert::park_session_claims(static_cast<uint32_t>(writer), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(*parked, (std::vector<HeldClaim>{{"lane:a", "w1", static_cast<uint32_t>(writer)},
                                             {"lane:b", "w1-alias", static_cast<uint32_t>(writer)}}));
  EXPECT_EQ(c.pins(), (std::map<std::string, std::string>{{"lane:a", "w1@" + me},
                                                          {"lane:b", "w1-alias@" + me},
                                                          {"lane:c", "other@" + std::to_string(bystander)},
                                                          {"lane:d", "w1@none"}}));
  // The old writer is gone; its claims stay live on the daemon meanwhile.
  c.kids.kill_one(writer);
  auto live = claims::list(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 4u);

  // The parked list still names the dead writer's pid. The move works because key and holder are
  // enough to take the claim again.
  EXPECT_EQ(daemon::convert::repin_failures(*parked, static_cast<uint32_t>(next)), std::nullopt);
  EXPECT_EQ(c.pins()["lane:a"], "w1@" + std::to_string(next));
  EXPECT_EQ(c.pins()["lane:b"], "w1-alias@" + std::to_string(next));
  EXPECT_EQ(c.pins()["lane:c"], "other@" + std::to_string(bystander));
}

TEST(ClaimPark, AWriterWithNoClaimsParksNothing) {
  Claims c;
  const pid_t writer = c.kids.sleeper();
  c.take("lane:x", "someone", c.kids.sleeper());
  auto parked = daemon::convert::park_session_claims(static_cast<uint32_t>(writer), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_TRUE(parked->empty());
  // With nothing to move no claim is acquired, so the pid 12345 is never used and need not belong
  // to a process.
  EXPECT_EQ(daemon::convert::repin_failures(*parked, 12345), std::nullopt);
}

TEST(ClaimPark, AClaimTakenSinceTheListingIsTheOnlyOneNamed) {
  Claims c;
  const pid_t writer = c.kids.sleeper();
  const pid_t thief = c.kids.sleeper();
  const auto me = std::to_string(::getpid());
  c.take("k1", "w1", writer);
  c.take("k2", "thief", thief);
  c.take("k3", "w1", writer);
  c.take("k4", "thief", thief);
  // As listed before the second and fourth were taken over.
  const std::vector<HeldClaim> held = {{"k1", "w1", static_cast<uint32_t>(writer)},
                                       {"k2", "w1", static_cast<uint32_t>(writer)},
                                       {"k3", "w1", static_cast<uint32_t>(writer)}};
  // "k2" fails between two claims that succeed, so the checks below show that "k3" is still moved
  // after the failure and that the thief keeps its claim and pid.
  EXPECT_EQ(daemon::convert::repin_failures(held, static_cast<uint32_t>(::getpid())), "k2 (now held by thief)");
  EXPECT_EQ(c.pins()["k1"], "w1@" + me);
  EXPECT_EQ(c.pins()["k3"], "w1@" + me);
  EXPECT_EQ(c.pins()["k2"], "thief@" + std::to_string(thief));
  // Pid 1 is only filler here, as the recorded pid is not read by a re-pin. Two failures show the
  // separator and the order of the text.
  const std::vector<HeldClaim> all_taken = {{"k2", "w1", 1u}, {"k4", "w2", 1u}};
  EXPECT_EQ(daemon::convert::repin_failures(all_taken, static_cast<uint32_t>(::getpid())),
            "k2 (now held by thief), k4 (now held by thief)");
}

}  // namespace
}  // namespace jiv::convert::claim_repin
