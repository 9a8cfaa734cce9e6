/*
 * Runs the claim acquire command inside the test process and checks its exit status, its two
 * output texts, the record left in the store and the claim events journaled. Cases share one
 * project store and one journal under the test tree, so a case that needs a fresh start calls
 * start_over first, then seeds its records, runs the command and reads both back. Sleeping child
 * processes stand for live owners, and a dead pid for one that has exited. Refusals and ordinary
 * acquires come first, then hand-overs, then direct calls that compute a rebound record or a
 * provenance, and last forked processes racing on one store.
 */
#include "claims/verbs/acquire.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/captured.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/cli/claim_cli.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/holder_identity.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/journal_text.h"
#include "registry/identity/session_ambient.h"

namespace claim_acquire_test {

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace ct = jiv::claims::testing;
namespace acq = jiv::claim_cli::acquire;
namespace fs = std::filesystem;
using claims::ClaimRecord;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;
using jiv::testing::tree;

using Answer = jiv::testing::Captured;

Answer acquire(const Args& args) {
  // Uses the overload that takes streams, so output is compared as text, and stays in this
  // process, so the environment set by an EnvScope is the one the command sees.
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return acq::run(args, o, e); });
}

fs::path project() { return tree() / "proj"; }
// Seeding and key listing address this directory directly, while the command and stored() are
// given project() as their root; the two must go on naming the same store.
fs::path project_dir() { return project() / ".jiv" / "claims"; }
// The journal lies outside the project directory, which is why start_over has to clear two places.
fs::path journal() { return tree() / "events.jsonl"; }

// The root goes first, so that a case can end on a flag that lacks its value.
Args rooted(Args args) {
  // An example: {"task:1", "--holder"} becomes {"--root", <project>, "task:1", "--holder"}, so the
  // last word is still a flag with nothing after it.
  args.insert(args.begin(), {"--root", project().string()});
  return args;
}

// Without a type this asks for the six claim events listed below, so an empty answer says nothing
// about other kinds of event. With a type it asks for that one alone.
std::vector<Json> events(const std::string& type = {}) {
  static const std::vector<std::string> kClaimEvents = {"claim_acquired",         "claim_idempotent_reacquired",
                                                        "claim_stale_reclaimed",  "claim_released",
                                                        "claim_force_overridden", "claim_rebound"};
  std::vector<Json> got;
  std::istringstream lines(
      jiv::event_store::journal_text(journal(), type.empty() ? kClaimEvents : std::vector<std::string>{type}));
  // Blank lines are skipped because parsing an empty string as JSON throws.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) got.push_back(Json::parse(line));
  return got;
}

/// Empties the journal and the claims store between the cases of one test.
void start_over() {
  // The prefix match takes the journal and any file beside it whose name also starts with
  // "events."; files deeper in the tree are kept. Leaving the journal in place would add one
  // case's events to the next case's counts.
  for (const auto& f : jiv::testing::files_under(tree()))
    if (f.parent_path() == tree() && f.filename().string().rfind("events.", 0) == 0) fs::remove(f);
  fs::remove_all(project() / ".jiv");
}

// An absent claim and a failed read both give nullopt, but the failed read also fails the test
// with the store's message. The error text is asked for only on failure, since a successful result
// holds none.
std::optional<ClaimRecord> stored(const std::string& key) {
  auto r = cs::read(key, project());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::nullopt;
}

std::string pid_arg(pid_t p) { return std::to_string(p); }

// Every test acquires with a known identity: none, unless it sets one itself.
class ClaimAcquire : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal path is pointed into the test tree, and the session variables map to nullopt so
    // that a harness around the test run lends no pid, name or session id to the command.
    std::map<std::string, std::optional<std::string>> vars = {
        {"JIV_EVENTS_PATH", journal().string()},  {"JIV_SESSION_PID", std::nullopt},
        {"JIV_SESSION_HARNESS", std::nullopt},    {"JIV_HARNESS_NAME", std::nullopt},
        {"JIV_HARNESS_SESSION_ID", std::nullopt},
    };
    // The marker names come from the table the product code declares, so a marker added there is
    // cleared here too.
    for (const auto& m : jiv::spawn_context::kSessionMarkers) vars[m.variable] = std::nullopt;
    env_ = std::make_unique<jiv::testing::EnvScope>(vars);
  }
  /// Cases that play a caller outside every harness session cannot run from inside one.
  bool outside_session() { return !claims::open_session_pid().has_value(); }

  // Held by pointer because the variables are put together in SetUp; the scope then lasts until
  // the fixture is destroyed. Tests that need a session open a second, inner scope over this one.
  std::unique_ptr<jiv::testing::EnvScope> env_;
  jiv::testing::ChildProcesses kids_;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test body run on.
#define REQUIRE_OUTSIDE_SESSION() \
  if (!outside_session()) GTEST_SKIP() << "this test program runs inside a harness session"

TEST_F(ClaimAcquire, RefusalsNameTheirFaultAndTouchNothing) {
  struct Case {
    Args args;
    std::string err;
  };
  // Three cases share this text: a key given with a lane, a lane without its cap, and a holder
  // given with a lane.
  const std::string lane =
      "validation error: --lane takes no KEY and no --holder, and requires --max-lanes (a lane slot is acquired by "
      "lane id, not by claim key)\n";
  // Two kinds of refusal meet here, both with status 2: words that cannot be parsed answer
  // "jiv-agents: claim:", and well-formed words that do not fit together answer "validation
  // error:". The range case works out as 48h = 48 * 3,600,000 = 172,800,000 ms, twice the upper
  // bound of 86,400,000. A number with a tail, such as 5x, is answered like a missing value.
  const Case cases[] = {
      {{"--holder", "h"}, "validation error: KEY is required (or use --lane <id>)\n"},
      {{"task:1"}, "validation error: --holder is required\n"},
      {{"task:1", "--holder", ""}, "validation error: --holder is required\n"},
      {{"task:1", "--holder", "h", "--lane", "l1", "--max-lanes", "2"}, lane},
      {{"--lane", "l1"}, lane},
      {{"--lane", "l1", "--max-lanes", "2", "--holder", "h"}, lane},
      {{"task:1", "--holder", "h", "--max-lanes", "3"},
       "validation error: --max-lanes is the lane-slot cap and requires --lane <id>\n"},
      {{"task:1", "--holder", "h", "--pid", "123", "--pid-unavailable", "--ttl", "1h"},
       "validation error: --pid and --pid-unavailable are mutually exclusive\n"},
      {{"task:1", "--holder", "h", "--ttl", "48h", "--pid-unavailable"},
       "validation error: ttl_ms=172800000 out of range [60000, 86400000]\n"},
      {{"task:1", "--holder", "h", "--pid-unavailable"}, "validation error: --pid-unavailable requires --ttl\n"},
      {{"task:1", "--holder", "h", "--ttl-ms", "5", "--pid-unavailable"},
       "validation error: ttl_ms=5 out of range [60000, 86400000]\n"},
      {{"task:1", "--holder"}, "jiv-agents: claim: --holder requires a value\n"},
      {{"task:1", "--holder", "h", "--ttl-ms", "5x"}, "jiv-agents: claim: --ttl-ms requires a value\n"},
      {{"--lane", "l1", "--max-lanes", "three"}, "jiv-agents: claim: --max-lanes requires a value\n"},
      {{"task:1", "--holder", "h", "--help"}, "jiv-agents: claim: unknown flag --help\n"},
      {{"task:1", "task:2", "--holder", "h"}, "jiv-agents: claim: unexpected extra argument task:2\n"},
      // The value of a flag is the next word, whatever it looks like.
      {{"task:1", "--reason", "--holder"}, "validation error: --holder is required\n"},
  };
  for (const auto& c : cases) {
    Answer r = acquire(rooted(c.args));
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // One check after the loop is enough, since a claim written by an earlier case would still be in
  // the store.
  EXPECT_EQ(ct::stored_keys(project_dir()), std::vector<std::string>{});
  EXPECT_TRUE(events().empty());
}

TEST_F(ClaimAcquire, BadValuesGetTheUsageRefusal) {
  const std::string head =
      "Usage: jiv agents claim acquire [OPTIONS] [key]\nTry 'jiv agents claim acquire --help' for help.\n\n"
      "Error: Invalid value: ";
  // The two large pids probe the 32-bit edge: 2147483648 is one above the greatest int32, and
  // 4294967295 would turn into -1 if it were narrowed without a check. The last case shows that
  // bad metadata is refused on the hand-over road as well.
  const std::pair<Args, std::string> cases[] = {
      {{"--ttl", "2d", "--pid-unavailable"}, "invalid TTL format: '2d' (use '30m', '1h', '3600s')\n"},
      {{"--ttl", "1h", "--pid", "abc"}, "value is not a valid integer\n"},
      {{"--ttl", "1h", "--pid", "-4"}, "value is not a valid integer\n"},
      {{"--ttl", "1h", "--pid", "2147483648"}, "value is not a valid integer\n"},
      {{"--ttl", "1h", "--pid", "4294967295"}, "value is not a valid integer\n"},
      {{"--ttl", "1h", "--pid"}, "value is not a valid integer\n"},
      {{"--ttl", "1h", "--pid-unavailable", "--metadata", "[1]"}, "--metadata must be a JSON object\n"},
      {{"--ttl", "1h", "--pid-unavailable", "--metadata", "{\"a\":"}, "--metadata is not valid JSON: "},
      {{"--ttl", "1h", "--pid-unavailable", "--handover-from", "x", "--metadata", "7"},
       "--metadata must be a JSON object\n"},
  };
  for (const auto& [extra, tail] : cases) {
    Args args = {"task:1", "--holder", "h"};
    // The extra words go last so that the case ending in a bare --pid really has no word after it.
    args.insert(args.end(), extra.begin(), extra.end());
    Answer r = acquire(rooted(args));
    EXPECT_EQ(r.code, 2) << tail;
    // Only the start of the message is compared, because after "--metadata is not valid JSON: "
    // comes detail whose wording this test does not pin.
    EXPECT_EQ(r.err.substr(0, head.size() + tail.size()), head + tail);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ct::stored_keys(project_dir()), std::vector<std::string>{});
  EXPECT_TRUE(events().empty());
}

TEST_F(ClaimAcquire, AClaimsDirectoryThatIsAFileIsATransientStoreError) {
  // A plain file where the store's directory belongs keeps the store from opening. The arguments
  // themselves are valid, so the failure is reported as status 3, apart from the status 2 of a
  // usage fault.
  jiv::testing::write_file(project_dir(), "not a directory\n");
  Answer r = acquire(rooted({"task:1", "--holder", "h", "--ttl", "1h"}));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("transient error: ", 0), 0u) << r.err;
  // Exactly one newline means the store's error reaches the user as a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(jiv::testing::read_file(project_dir()), "not a directory\n");
  EXPECT_TRUE(events().empty());
}

TEST_F(ClaimAcquire, AcquiredClaimsPrintTheirLineOrTheirJson) {
  const pid_t backer = kids_.sleeper();
  struct Case {
    Args extra;
    bool json;
    std::optional<std::int32_t> pid;
    std::optional<std::int64_t> lease;
  };
  // Both number flags accept a leading plus sign. In the last case 30m gives 1,800,000 ms, and the
  // --ttl-ms value of 5, which would be out of range by itself, causes no refusal because it is
  // not used.
  const Case cases[] = {
      {{"--pid", pid_arg(backer)}, false, backer, std::nullopt},
      {{"--pid", "+" + pid_arg(backer), "--ttl-ms", "+120000", "-J"}, true, backer, 120'000},
      {{"--ttl", "1h", "--pid-unavailable"}, false, std::nullopt, 3'600'000},
      // --ttl wins over --ttl-ms.
      {{"--ttl", "30m", "--ttl-ms", "5", "--pid-unavailable", "--json"}, true, std::nullopt, 1'800'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "task:" + std::to_string(++n);
    Args args = {key, "--holder", "h", "--reason", "why", "--metadata", R"({"z":1,"a":2})"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Answer r = acquire(rooted(args));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rec = stored(key);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, c.pid);
    EXPECT_EQ(rec->pid_unavailable, !c.pid);
    // The schema version follows the backing: a record with a pid is written as version 1, one
    // without a pid as version 2.
    EXPECT_EQ(rec->schema_version, c.pid ? 1u : 2u);
    EXPECT_EQ(rec->reason, std::optional<std::string>("why"));
    // The "z" before "a" is deliberate: metadata must keep the order in which the caller wrote its
    // keys, not a sorted one.
    EXPECT_EQ(rec->metadata.dump(), R"({"z":1,"a":2})");
    if (c.lease)
      EXPECT_EQ(rec->expires_at, rec->acquired_at + *c.lease) << key;
    else
      EXPECT_FALSE(rec->expires_at) << key;
    const std::string line = "acquired: " + key + " (holder=h, pid=" + (c.pid ? pid_arg(*c.pid) : "None") + ")\n";
    // The JSON answer is compared with the stored record serialised again, so what is printed and
    // what was written cannot drift apart unnoticed.
    EXPECT_EQ(r.out, c.json ? jiv::claim_cli::claim_json_string(*rec) + "\n" : line);
  }
  auto acquired = events("claim_acquired");
  // One event for each of the four cases, in the order they ran, so index 0 belongs to task:1.
  ASSERT_EQ(acquired.size(), 4u);
  EXPECT_EQ(acquired[0]["data"]["key"], "task:1");
  EXPECT_EQ(acquired[0]["data"]["reason"], "why");
}

TEST_F(ClaimAcquire, ALiveOtherHolderKeepsTheKey) {
  const pid_t backer = kids_.sleeper();
  // The two seeded claims cover both ways of being alive: one through a running process, the other
  // without a pid, which is reported as pid=None in the text and as null in the JSON.
  ClaimRecord with_pid = ct::local_claim("task:pid", backer);
  with_pid.holder = "other";
  ClaimRecord lease = ct::local_claim("task:lease", std::nullopt);
  lease.holder = "other";
  ASSERT_OK(ct::seed(project_dir(), {with_pid, lease}));
  const std::string host = claims::hostname();
  const std::pair<std::string, std::string> cases[] = {{"task:pid", pid_arg(backer)}, {"task:lease", "None"}};
  for (const auto& [key, pid] : cases) {
    for (bool json : {false, true}) {
      Args args = {key, "--holder", "me", "--ttl", "1h", "--pid-unavailable"};
      if (json) args.push_back("--json");
      Answer r = acquire(rooted(args));
      EXPECT_EQ(r.code, 1);
      // The stderr line is the same with and without --json; the flag only adds the object on
      // stdout.
      EXPECT_EQ(r.err, "claim '" + key + "' held by other (pid=" + pid + ", host=" + host + ")\n");
      const std::string object = R"({"outcome":"held_by_other","holder":"other","pid":)" +
                                 (pid == "None" ? std::string("null") : pid) + R"(,"host":)" +
                                 jiv::json_text::quote(host, false) + "}\n";
      EXPECT_EQ(r.out, json ? object : "");
    }
  }
  // Comparing whole records shows that four refused attempts on these keys changed no field, not
  // even a time stamp.
  EXPECT_EQ(stored("task:pid"), with_pid);
  EXPECT_EQ(stored("task:lease"), lease);
  EXPECT_TRUE(events().empty());
}

TEST_F(ClaimAcquire, TheSessionPidBacksAClaimMadeInsideASession) {
  const pid_t session = kids_.sleeper();
  // This inner scope puts back two of the variables the fixture cleared, which makes the sleeper
  // the session process until the test ends.
  jiv::testing::EnvScope stamp({{"JIV_SESSION_PID", pid_arg(session)}, {"JIV_SESSION_HARNESS", "claude"}});
  // No case passes --pid, so the pid must come from the session. Without a TTL the provenance
  // stays "ambient"; a Claude session with a TTL gives "session-prover"; an explicit
  // --pid-provenance is stored as given.
  const std::pair<Args, std::string> cases[] = {
      {{"task:1"}, "ambient"},
      {{"task:2", "--ttl", "1h"}, "session-prover"},
      {{"task:3", "--ttl", "1h", "--harness", "codex"}, "ambient"},  // a Codex process outlives its sessions
      {{"task:4", "--ttl", "1h", "--pid-provenance", "spawned"}, "spawned"},
  };
  for (const auto& [extra, provenance] : cases) {
    Args args = extra;
    args.insert(args.end(), {"--holder", "h"});
    Answer r = acquire(rooted(args));
    ASSERT_EQ(r.code, 0) << r.err;
    auto rec = stored(extra[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, std::optional<std::int32_t>(session)) << extra[0];
    EXPECT_FALSE(rec->pid_unavailable);
    EXPECT_EQ(rec->pid_provenance, std::optional<std::string>(provenance)) << extra[0];
  }
}

TEST_F(ClaimAcquire, OutsideASessionOnlyADurablePidOrALeaseBacksAClaim) {
  REQUIRE_OUTSIDE_SESSION();
  // Backed by this command's own pid, the claim would be stale once it exits.
  const std::pair<Args, std::string> refused[] = {
      {{"task:1", "--holder", "h"},
       "validation error: a claim needs a durable pid: run from a harness session, pass --pid <pid>, or pass "
       "--pid-unavailable with --ttl; the transient CLI pid would leave the claim STALE the moment it exits\n"},
      {{"task:1", "--holder", "h", "--handover-from", "spawn-handover:w"},
       "validation error: --handover-from needs a durable pid (run from a harness session) or --pid-unavailable "
       "with --ttl; the transient CLI pid would leave the claim STALE the moment it exits\n"},
  };
  for (const auto& [args, line] : refused) {
    Answer r = acquire(rooted(args));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, line);
  }
  EXPECT_EQ(ct::stored_keys(project_dir()), std::vector<std::string>{});
  EXPECT_TRUE(events().empty());

  // A lease alone is enough: the claim is taken without a pid.
  for (const char* ttl : {"--ttl", "--ttl-ms"}) {
    // The flag's own text is part of the key, so the two rounds take different claims and the
    // second is not a reacquire of the first.
    const std::string key = std::string("task:") + ttl;
    Answer r = acquire(rooted({key, "--holder", "h", ttl, ttl == std::string("--ttl") ? "1h" : "3600000"}));
    ASSERT_EQ(r.code, 0) << r.err;
    auto rec = stored(key);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->pid_unavailable);
    EXPECT_EQ(rec->schema_version, 2u);
    EXPECT_FALSE(rec->pid);
    // With no pid there is nothing a session could vouch for, so the provenance is "ambient"
    // although a TTL is known.
    EXPECT_EQ(rec->pid_provenance, std::optional<std::string>("ambient"));
  }
}

TEST_F(ClaimAcquire, AcquiringANodeOpensItsDoRowUnlessALaunchWindowHoldsIt) {
  const pid_t backer = kids_.sleeper();
  // The do row needs both a node: key and an ordinary holder. A spawn-handover: holder only keeps
  // the place for the worker to come, and a task: key has no such row.
  const std::pair<Args, bool> cases[] = {
      {{"node:7", "--holder", "worker"}, true},
      {{"node:8", "--holder", "spawn-handover:w1"}, false},
      {{"task:7", "--holder", "worker"}, false},
  };
  for (const auto& [head, stamped] : cases) {
    Args args = head;
    args.insert(args.end(), {"--pid", pid_arg(backer)});
    Answer r = acquire(rooted(args));
    ASSERT_EQ(r.code, 0) << r.err;
    // The test reads stderr to learn whether the row was attempted: an attempt names the execute
    // provenance there, and a road that never tries it says nothing.
    EXPECT_EQ(r.err.find("execute provenance") != std::string::npos, stamped) << head[0] << ": " << r.err;
  }
}

TEST_F(ClaimAcquire, TheLaneRoadTakesASlotWithTheLaneCommand) {
  struct Case {
    Args args;
    std::int64_t lease;
  };
  // An empty --holder counts as not given, so the lane road accepts it, whereas the refusal test
  // shows that a filled one is rejected.
  const Case cases[] = {
      // Every flag but the lane's own is dropped; the lease is an hour unless given.
      {{"--lane", "l1", "--max-lanes", "2", "--json", "--reason", "x", "--holder", ""}, 3'600'000},
      {{"--lane", "l2", "--max-lanes", "+2", "--ttl", "30m", "-J"}, 1'800'000},
  };
  for (const auto& c : cases) {
    // The words go in without --root, and the slot is read back below with no root either, so both
    // sides use the same default store.
    Answer r = acquire(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    Json receipt = Json::parse(r.out);
    EXPECT_EQ(receipt["lane_id"], c.args[1]);
    auto rec = cs::read(receipt["key"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(rec && *rec) << r.out;
    EXPECT_EQ((*rec)->expires_at, (*rec)->acquired_at + c.lease);
    EXPECT_FALSE((*rec)->reason);
  }
  // The slots taken for l1 and l2 are still under lease, so a cap of one leaves no room for a
  // third lane. A full cap answers status 1, as a claim held by another does.
  Answer plain = acquire({"--lane", "l3", "--max-lanes", "1"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "lane cap full (max_lanes=1)\n");
}

// --- the hand-over road -------------------------------------------------------

TEST_F(ClaimAcquire, HandoverModesRebindInPlaceAndJournalOnce) {
  const std::string host = claims::hostname();
  struct Case {
    std::string name;
    // Records and pids are given as functions and called inside the loop, so the seeded claim is
    // built just before its case runs.
    std::function<ClaimRecord()> stored;
    std::string holder;
    std::function<pid_t()> caller_pid;
    std::string mode, previous_state;
    // A hand-over ends with the swap, so this list is empty for it. When the caller already was
    // the holder, the ordinary acquire runs after the swap and adds its own
    // claim_idempotent_reacquired.
    std::vector<std::string> then;  ///< the event types after claim_rebound
    std::string out_head;           ///< start of the printed line
  };
  const pid_t launcher = kids_.sleeper();
  const pid_t worker = kids_.sleeper();
  const std::int32_t gone = ct::dead_pid();
  // The window carries a session id and metadata because a hand-over must preserve both; the
  // checks below look for them in the new record.
  auto launch_window = [&](std::optional<std::int32_t> pid) {
    ClaimRecord r = ct::local_claim("node:5", pid);
    r.holder = "spawn-handover:w1";
    r.session_id = "s-parent";
    r.metadata = Json{{"a", 1}, {"keep", true}};
    return r;
  };
  auto own = [&](std::int32_t pid) { return ct::local_claim("node:5", pid); };
  const Case cases[] = {
      {"live launch window",
       [&] { return launch_window(launcher); },
       "worker",
       [&] { return worker; },
       "handover",
       "live",
       {},
       "acquired node:5 (handover from spawn-handover:w1)\n"},
      {"dead launch window",
       [&] { return launch_window(gone); },
       "worker",
       [&] { return worker; },
       "handover",
       "stale",
       {},
       "acquired node:5 (handover from spawn-handover:w1)\n"},
      {"own live claim",
       [&] { return own(worker); },
       "worker",
       [&] { return worker; },
       "idempotent",
       "live",
       {"claim_idempotent_reacquired"},
       "acquired: node:5 (holder=worker, pid=" + pid_arg(worker) + ")\n"},
      {"own dead claim",
       [&] { return own(gone); },
       "worker",
       [&] { return worker; },
       "rebound",
       "stale",
       {"claim_idempotent_reacquired"},
       "acquired: node:5 (holder=worker, pid=" + pid_arg(worker) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    const ClaimRecord before = c.stored();
    ASSERT_OK(ct::seed(project_dir(), {before}));
    const std::string expected = before.holder;
    // The stored holder is passed as the expected one, since the swap goes ahead only when the two
    // match. Here 2h stands for 7,200,000 ms, the lease checked below.
    Answer r = acquire(rooted({"node:5", "--holder", c.holder, "--handover-from", expected, "--pid",
                               pid_arg(c.caller_pid()), "--ttl", "2h", "--metadata", R"({"a":2,"b":3})"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // The do row is skipped for want of a session here; its line is all stderr says.
    EXPECT_EQ(r.err,
              "claim acquire: no owned identity for the execute provenance row of 5; the row is skipped. Skipped.\n");
    EXPECT_EQ(r.out, c.out_head);

    auto rec = stored("node:5");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->holder, c.holder);
    EXPECT_EQ(rec->pid, std::optional<std::int32_t>(c.caller_pid()));
    EXPECT_EQ(rec->expires_at, rec->acquired_at + 7'200'000);
    if (c.mode == "handover") {
      // The two objects are merged key by key: "a" changes from 1 to 2 in its old place, "keep"
      // survives from the window, "b" is appended, and the window's session id is added last as
      // dispatched_by_session.
      EXPECT_EQ(rec->metadata.dump(), R"({"a":2,"keep":true,"b":3,"dispatched_by_session":"s-parent"})");
      EXPECT_EQ(rec->session_id, std::optional<std::string>("s-parent"));  // the caller has no session of its own
    }

    auto all = events();
    // One claim_rebound plus the events listed in the case: 1 + 0 for a hand-over, 1 + 1 for the
    // caller's own claim. An exact count also catches a swap journaled twice.
    ASSERT_EQ(all.size(), 1 + c.then.size());
    EXPECT_EQ(all[0]["type"], "claim_rebound");
    for (std::size_t i = 0; i < c.then.size(); ++i) EXPECT_EQ(all[i + 1]["type"], c.then[i]);
    const Json& d = all[0]["data"];
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the expectation; ordered_json iterates in the order the
    // journal line has them.
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "holder", "pid", "pid_unavailable", "host", "acquired_at",
                                              "expires_at", "previous_pid", "previous_state", "mode"}));
    EXPECT_EQ(d["holder"], c.holder);
    EXPECT_EQ(d["pid"], c.caller_pid());
    EXPECT_EQ(d["host"], host);
    // The event keeps the pid that the swap overwrote, which the stored record no longer shows.
    EXPECT_EQ(d["previous_pid"], *before.pid);
    EXPECT_EQ(d["previous_state"], c.previous_state);
    EXPECT_EQ(d["mode"], c.mode);
  }
}

TEST_F(ClaimAcquire, BindOnlyReportsTheSwapAndNeverAcquires) {
  const pid_t worker = kids_.sleeper();
  const std::int32_t gone = ct::dead_pid();
  struct Case {
    std::string holder;
    std::optional<std::int32_t> stored_pid;
    std::string mode;
  };
  // The mode follows from the holder and the pid: a launch-window holder gives "handover", the
  // caller's own name with the caller's live pid gives "idempotent", and the own name with a dead
  // pid gives "rebound".
  const Case cases[] = {
      {"spawn-handover:w1", worker, "handover"}, {"worker", worker, "idempotent"}, {"worker", gone, "rebound"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start_over();
    ClaimRecord before = ct::local_claim("node:6", c.stored_pid);
    before.holder = c.holder;
    ASSERT_OK(ct::seed(project_dir(), {before}));
    Answer r = acquire(
        rooted({"node:6", "--holder", "worker", "--handover-from", c.holder, "--pid", pid_arg(worker), "--bind-only"}));
    ASSERT_EQ(r.code, 0) << r.err;
    auto rec = stored("node:6");
    ASSERT_TRUE(rec);
    // With --bind-only the answer is one JSON object even without --json, and its claim part must
    // equal the record now stored.
    EXPECT_EQ(r.out, R"({"claim":)" + jiv::json_text::compact_dumps(claims::to_json(*rec), false) + R"(,"mode":")" +
                         c.mode + "\"}\n");
    EXPECT_EQ(r.err.find("execute provenance"), std::string::npos) << r.err;
    auto all = events();
    // On the ordinary road the "idempotent" and "rebound" modes would add a second event, so a
    // single one shows that the command stopped after the swap.
    ASSERT_EQ(all.size(), 1u);  // no ordinary acquire followed
    EXPECT_EQ(all[0]["type"], "claim_rebound");
    EXPECT_EQ(all[0]["data"]["mode"], c.mode);
  }
}

TEST_F(ClaimAcquire, DeclinedHandoversFallBackOrExitWithBindOnly) {
  const pid_t other = kids_.sleeper();
  const pid_t me = kids_.sleeper();
  const std::string host = claims::hostname();
  struct Case {
    std::string name;
    std::function<std::vector<ClaimRecord>()> rows;
    std::string sql;       ///< run on the store after seeding
    std::string expected;  ///< --handover-from
    std::string declined;  ///< the message after "handover declined: "
    // Without --bind-only a declined hand-over is not final: the command goes on to an ordinary
    // acquire, whose own result decides the status.
    int fallback_code;     ///< the ordinary road's exit status without --bind-only
  };
  auto row = [&](const std::string& holder, std::optional<std::int32_t> pid) {
    ClaimRecord r = ct::local_claim("node:9", pid);
    r.holder = holder;
    return r;
  };
  // Acquired two hours ago with a lease of one hour, so the lease ran out an hour ago. The
  // hand-over still declines, because the owner sits on another machine and its death is unproven,
  // while the ordinary road may take the expired claim and ends with 0.
  auto foreign = [&] {
    ClaimRecord r = row("spawn-handover:w1", std::nullopt);
    r.host = "elsewhere.example";
    r.machine_id = "another-machine";
    r.acquired_at -= 7'200'000;
    r.expires_at = r.acquired_at + 3'600'000;
    return r;
  };
  // "Concurrent writer" declines although the holder name matches: the stored pid is alive and is
  // not the caller's. The ordinary road then reacquires under the same holder name and succeeds.
  // The corrupted row stops both roads, each with status 3.
  const Case cases[] = {
      {"vanished", [] { return std::vector<ClaimRecord>{}; }, "", "spawn-handover:w1",
       "claim vanished; this target no longer owns the node (use `jiv do target start` to reclaim)", 0},
      {"mismatch", [&] { return std::vector{row("other", other)}; }, "", "spawn-handover:w1",
       "holder mismatch: expected 'spawn-handover:w1', claim held by 'other' (pid=" + pid_arg(other) + ")", 1},
      {"not a launch window", [&] { return std::vector{row("other", other)}; }, "", "other",
       "holder 'other' is not a launch-window holder; only a spawn-side handover claim can be taken over", 1},
      {"concurrent writer", [&] { return std::vector{row("worker", other)}; }, "", "worker",
       "concurrent writer: claim held by live pid " + pid_arg(other) + ", this pid is " + pid_arg(me) +
           "; refusing to rebind a live owner",
       0},
      {"off host", [&] { return std::vector{foreign()}; }, "", "spawn-handover:w1",
       "owner is off-host or machine identity is unverifiable; death unproven, will not rebind a foreign claim", 0},
      {"corrupted", [&] { return std::vector{row("spawn-handover:w1", other)}; },
       "UPDATE claims SET schema_version = 7", "spawn-handover:w1",
       "claim corrupted; cannot verify ownership (use `jiv agents claim release --force`)", 3},
      // A writer that gets in between the read and the swap.
      {"changed", [&] { return std::vector{row("spawn-handover:w1", other)}; },
       "CREATE TRIGGER racing BEFORE UPDATE ON claims WHEN NEW.holder = 'worker' BEGIN SELECT RAISE(IGNORE); END",
       "spawn-handover:w1", "claim changed during resume bind; retry", 1},
  };
  for (bool bind_only : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (bind_only ? " (bind only)" : ""));
      start_over();
      auto rows = c.rows();
      ASSERT_OK(ct::seed(project_dir(), rows));
      // The SQL runs after seeding because it needs a row or a table to act on. RAISE(IGNORE) in
      // the trigger drops the update without an error, so the swap has to notice that no row
      // changed.
      if (!c.sql.empty()) ASSERT_OK(ct::store_sql(project_dir(), c.sql));
      Args args = {"node:9", "--holder", "worker", "--handover-from", c.expected, "--pid", pid_arg(me)};
      if (bind_only) args.push_back("--bind-only");
      Answer r = acquire(rooted(args));
      const std::string line = "handover declined: " + c.declined + "\n";
      // Only the first line is compared here, since the ordinary road may add lines of its own;
      // the --bind-only branch checks the whole text.
      ASSERT_EQ(r.err.substr(0, line.size()), line);
      EXPECT_TRUE(events("claim_rebound").empty());
      if (bind_only) {
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(events().empty());
        // Cases with SQL are left out because their script may change the seeded row itself, as
        // the schema_version edit does.
        if (c.sql.empty()) {
          EXPECT_EQ(ct::stored_keys(project_dir()).size(), rows.size());
          if (!rows.empty()) {
            EXPECT_EQ(stored("node:9"), rows[0]);
          }
        }
      } else {
        EXPECT_EQ(r.code, c.fallback_code) << r.err;
        if (c.fallback_code == 1 && c.sql.empty()) {
          // The decline comes first and the ordinary refusal after it, so the user sees why
          // neither road led to the claim.
          EXPECT_EQ(r.err, line + "claim 'node:9' held by other (pid=" + pid_arg(other) + ", host=" + host + ")\n");
        }
        if (c.fallback_code == 0) {
          EXPECT_EQ(r.out, "acquired: node:9 (holder=worker, pid=" + pid_arg(me) + ")\n");
        }
      }
    }
  }
}

TEST(ClaimReboundRecord, LeasesAndFieldsFollowTheStoredClaim) {
  ClaimRecord stored = ct::local_claim("node:1", 4242);
  stored.harness = "claude";
  stored.session_id = "s-old";
  stored.reason = "old";
  stored.metadata = Json{{"m", 1}};
  // Moves the expiry relative to the record's own acquired_at, because a rebind keeps the length
  // of a lease and not its end time.
  auto with_lease = [&](std::optional<std::int64_t> lease) {
    ClaimRecord r = stored;
    r.expires_at = lease ? std::optional<std::int64_t>(r.acquired_at + *lease) : std::nullopt;
    return r;
  };
  struct Case {
    std::string name;
    std::optional<std::int64_t> stored_lease, ttl, want_lease;
  };
  // Without a new TTL the length is expires_at minus acquired_at, raised to at least 60,000 ms:
  // 10,000 becomes 60,000, while 7,200,000 stays. A given TTL replaces the length, and a claim
  // without a lease does not gain one.
  const Case cases[] = {
      {"a short lease is lengthened to a minute", 10'000, std::nullopt, 60'000},
      {"the stored lease length is kept", 7'200'000, std::nullopt, 7'200'000},
      {"a given TTL wins", 7'200'000, 120'000, 120'000},
      {"no lease stays none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::int64_t before = claims::now_ms();
    ClaimRecord r = acq::rebound_claim(with_lease(c.stored_lease), 77, c.ttl, std::nullopt, std::nullopt, std::nullopt,
                                       nullptr, "session-prover", false, std::nullopt);
    // The clock is read before the call, so this holds only if the record was stamped anew and did
    // not keep the old acquired_at.
    EXPECT_GE(r.acquired_at, before) << c.name;
    if (c.want_lease)
      EXPECT_EQ(r.expires_at, r.acquired_at + *c.want_lease) << c.name;
    else
      EXPECT_FALSE(r.expires_at) << c.name;
    EXPECT_EQ(r.key, "node:1");
    EXPECT_EQ(r.holder, "worker");
    EXPECT_EQ(r.pid, std::optional<std::int32_t>(77));
    EXPECT_EQ(r.schema_version, 1u);
    EXPECT_EQ(r.host, claims::hostname());
    EXPECT_EQ(r.harness, std::optional<std::string>("claude"));
    EXPECT_EQ(r.reason, std::optional<std::string>("old"));
    EXPECT_EQ(r.session_id, std::optional<std::string>("s-old"));
    // A null metadata pointer keeps the stored object, just as an absent holder, reason, harness
    // or session id keeps its stored value.
    EXPECT_EQ(r.metadata, stored.metadata);
    EXPECT_EQ(r.pid_provenance, std::optional<std::string>("session-prover"));
  }

  const Json fresh = Json{{"n", 2}};
  // The reverse of the loop: nearly every optional value is given. The pid 77 is still passed, but
  // the pid-unavailable flag wins and the record stores none.
  ClaimRecord r = acq::rebound_claim(with_lease(600'000), 77, std::nullopt, std::string("new"), std::string("why"),
                                     std::string("codex"), &fresh, "session-prover", true, std::string(""));
  EXPECT_EQ(r.holder, "new");
  EXPECT_FALSE(r.pid);
  EXPECT_TRUE(r.pid_unavailable);
  EXPECT_EQ(r.schema_version, 2u);
  EXPECT_EQ(r.harness, std::optional<std::string>("codex"));
  EXPECT_EQ(r.reason, std::optional<std::string>("why"));
  EXPECT_EQ(r.session_id, std::optional<std::string>("s-old"));  // an empty session id keeps the stored one
  // The new object replaces the stored one and "m" is gone, so the merging seen in the hand-over
  // test is done before this function is called.
  EXPECT_EQ(r.metadata, fresh);
  EXPECT_EQ(r.pid_provenance, std::optional<std::string>("ambient"));  // Codex outlives its sessions
  // An empty object counts as no metadata and an empty holder as no holder; both keep what was
  // stored, so neither can be cleared through a rebind.
  const Json empty = Json::object();
  EXPECT_EQ(acq::rebound_claim(stored, 77, std::nullopt, std::string(""), std::nullopt, std::nullopt, &empty, "x",
                               false, std::nullopt)
                .holder,
            "worker");
  EXPECT_EQ(acq::rebound_claim(stored, 77, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &empty, "x", false,
                               std::nullopt)
                .metadata,
            stored.metadata);
}

TEST_F(ClaimAcquire, ProvenanceProvesOnlyTheCallersOwnSessionPid) {
  const pid_t session = kids_.sleeper();
  const pid_t stranger = kids_.sleeper();
  jiv::testing::EnvScope stamp({{"JIV_SESSION_PID", pid_arg(session)}, {"JIV_SESSION_HARNESS", "claude"}});
  struct Case {
    std::optional<std::int32_t> pid;
    bool ttl;
    std::optional<std::string> harness;
    std::string want;
  };
  // The first two cases are the ones that prove a session, the second by taking the harness from
  // the session itself. The others each break one condition: no TTL, a live process that is not
  // the session's, a harness that outlives its sessions, or no pid at all.
  const Case cases[] = {
      {session, true, "claude", "session-prover"}, {session, true, std::nullopt, "session-prover"},
      {session, false, "claude", "ambient"},       {stranger, true, "claude", "ambient"},
      {session, true, "codex", "ambient"},         {std::nullopt, true, "claude", "ambient"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acq::resolve_pid_provenance(c.pid, c.ttl, c.harness), c.want)
        << (c.pid ? *c.pid : -1) << " " << c.ttl << " " << c.harness.value_or("-");
}

// --- real processes on one store ------------------------------------------------

/// Runs the command in `n` forked children that start together; their exit statuses.
std::vector<int> race(int n, const std::function<Args(int)>& args_of) {
  // The pipe serves as a starting gate. Nothing is ever written to it; the children block in read
  // until the last write end is closed, which the parent does after forking them all. A child must
  // therefore close its own copy of the write end, or its read would never return.
  int gate[2];
  if (::pipe(gate) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  jiv::testing::ChildProcesses kids;
  for (int i = 0; i < n; ++i) {
    // Built before the fork, so a pid taken inside args_of is the parent's and stays alive
    // throughout the race.
    Args args = args_of(i);
    pid_t p = ::fork();
    if (p == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns at EOF, once the parent lets every child go
      // The child's output goes to local streams and is dropped. It leaves through _exit, so no
      // destructor runs in the child, and the guard it inherited does not act on its siblings.
      std::ostringstream out, err;
      ::_exit(acq::run(args, out, err));
    }
    kids.adopt(p);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t p : kids.pids()) {
    siginfo_t info{};
    // Left unreaped, so the guard reaps it and never signals a reused pid.
    if (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) != 0) {
      ADD_FAILURE() << "waitid";
      continue;
    }
    // A child killed by a signal is reported as 128 plus the signal number, for example 137 for
    // signal 9, so a crash is not mistaken for one of the command's own statuses.
    codes.push_back(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
  }
  return codes;
}

TEST_F(ClaimAcquire, SixteenProcessesRacingForOneKeyLeaveOneWinner) {
  // The pid is this test's own, not the racer's. A claim backed by a racer would turn stale when
  // that child exits, and a slower racer could then take it over and count as a second winner.
  const std::pair<std::string, Args> backings[] = {
      {"a live pid", {"--pid", pid_arg(::getpid())}},
      {"a lease", {"--ttl", "1h", "--pid-unavailable"}},
  };
  int round = 0;
  for (const auto& [name, backing] : backings) {
    SCOPED_TRACE(name);
    const std::string key = "task:race-" + std::to_string(++round);
    auto codes = race(16, [&](int i) {
      Args args = {key, "--holder", "racer-" + std::to_string(i)};
      args.insert(args.end(), backing.begin(), backing.end());
      return rooted(args);
    });
    ASSERT_EQ(codes.size(), 16u);
    // One success and fifteen plain refusals; together they leave no room for a store error or a
    // crash among the sixteen.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 15);
    auto rec = stored(key);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->holder.rfind("racer-", 0), 0u);
    auto won = events("claim_acquired");
    // The journal is not emptied between the two rounds, so the other round's event is filtered
    // out by its key.
    std::erase_if(won, [&](const Json& e) { return e["data"]["key"] != key; });
    ASSERT_EQ(won.size(), 1u);
    // The event must name the holder that is in the store; a loser that journaled a win would show
    // up here or in the count above.
    EXPECT_EQ(won[0]["data"]["holder"], rec->holder);
  }
  EXPECT_EQ(ct::stored_keys(project_dir()), (std::vector<std::string>{"task:race-1", "task:race-2"}));
}

TEST_F(ClaimAcquire, ConcurrentHandoversOfOneLaunchWindowHaveOneWinner) {
  const pid_t launcher = kids_.sleeper();
  ClaimRecord window = ct::local_claim("node:11", launcher);
  window.holder = "spawn-handover:w1";
  ASSERT_OK(ct::seed(project_dir(), {window}));
  // Each child asks for the same window under a different name, so the stored holder tells which
  // one won. The --bind-only flag keeps a loser from trying the ordinary road, which is why losers
  // end with 3 and not 1.
  auto codes = race(8, [&](int i) {
    return rooted({"node:11", "--holder", "worker-" + std::to_string(i), "--handover-from", "spawn-handover:w1",
                   "--pid", pid_arg(::getpid()), "--bind-only"});
  });
  ASSERT_EQ(codes.size(), 8u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 3), 7);
  auto rebound = events("claim_rebound");
  // The event is written only after a successful swap, so seven declined attempts leave no trace
  // in the journal.
  ASSERT_EQ(rebound.size(), 1u);
  auto rec = stored("node:11");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rebound[0]["data"]["holder"], rec->holder);
  EXPECT_EQ(rec->holder.rfind("worker-", 0), 0u);
}

}  // namespace claim_acquire_test
