/*
 * Drives the claim command in this process through run_claim and checks its exit code, both output
 * streams and the rows left behind. Tests that need stored claims seed a store under the test
 * tree, call claim() with an argument list, then read the answer back as text or JSON and often
 * compare it with the row now in the store. The expected codes separate a refused argument or
 * unreadable record (2), a store that cannot be listed (1), an incomplete release (3) and an
 * answer (0), which includes "free" and "unchanged". Most tests first take quiet_caller(), so that
 * the session running the tests does not leak into the results.
 */
#include "claims/verbs/claim_verbs.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/flight/flight_gate.h"
#include "claims/lanes/claim_lanes_cli.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/long_holds.h"
#include "claims/store/testing/claim_fixtures.h"
#include "claims/verbs/acquire.h"
#include "claims/verbs/claim_payloads.h"
#include "claims/verbs/reap.h"
#include "claims/verbs/refresh.h"
#include "claims/verbs/release.h"
#include "journal/store_export/store_export.h"

namespace claim_verbs_test {

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace cv = jiv::claim_verbs;
namespace ct = jiv::claims::testing;
namespace fs = std::filesystem;
using claims::ClaimRecord;
using Json = nlohmann::ordered_json;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using Args = std::vector<std::string>;
using Keys = std::vector<std::string>;

using Outcome = jiv::testing::Captured;

// The command runs in the test's own process, not in a child, so a claim seeded with getpid() has
// a running holder when the command judges it, and an EnvScope in the test reaches the command.
Outcome claim(Args args) {
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return cv::run_claim(args, o, e); });
}

// One line of JSON on stdout and nothing on stderr.
Json answer_of(const Outcome& r) {
  // These checks do not stop the test, so the parse below still runs and throws when the output is
  // not JSON. Callers therefore get either a parsed value or a failed test.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  return Json::parse(r.out);
}

// Json is ordered_json, which keeps fields in the order they were printed, so comparing this list
// also pins the order of the fields and not just their presence.
Keys keys_of(const Json& o) {
  Keys k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Where the keys of these tests live: the test tree points the machine-wide claims
// root into itself, and keys of other families follow it there.
fs::path machine_root() { return tree() / "home/.jiv/claims"; }
// The store sits in .jiv/claims below its root, and the machine root itself ends that way, so the
// full path repeats it: home/.jiv/claims/.jiv/claims.
fs::path machine_dir() { return machine_root() / ".jiv/claims"; }

// The audit journal of these tests, and whatever its store keeps beside it.
fs::path journal_dir() { return tree() / "journal"; }
// An empty list is the evidence that no audit line was written, which is how the refusal test
// shows that nothing was changed.
std::vector<fs::path> journal_files() { return jiv::testing::files_under(journal_dir()); }

// Gives the harness and session variables no value, so that claims and session lookups do not pick
// up the session that started the tests, and sends the audit journal into the test tree. Each
// caller holds the result in a local for the whole test.
EnvScope quiet_caller() {
  return EnvScope({{"JIV_HARNESS_NAME", std::nullopt},
                   {"JIV_HARNESS_SESSION_ID", std::nullopt},
                   {"JIV_SESSION_PID", std::nullopt},
                   {"JIV_SESSION_HARNESS", std::nullopt},
                   {"JIV_EVENTS_PATH", (journal_dir() / "events.jsonl").string()}});
}

ClaimRecord held(const std::string& key) { return ct::ttl_claim(key, "worker", claims::now_ms()); }

// Expects exactly one row for the key. When that fails it records the failure and returns a
// default record instead of touching front() of an empty list, so the caller goes on to a plain
// mismatch.
ClaimRecord stored(const fs::path& dir, const std::string& key) {
  auto rows = cs::rows_in(dir, key);
  EXPECT_TRUE(rows && rows->size() == 1 && rows->front().key == key) << key;
  return rows && rows->size() == 1 ? rows->front() : ClaimRecord{};
}

// The answer to a bare `claim`. It is a different list from the one below: renew and reap appear
// only there, queue, root and others only here.
const std::string kOperations =
    "jiv-agents: claim requires an operation: "
    "acquire|release|status|list|sweep|queue|session-pid|root|export|flight-acquire|flight-release|long-holds|"
    "release-stopped\n";
// Ends the keyed parser's complaint, reached once a key was given and its flags were accepted.
const std::string kUnknownOp = " (use acquire|release|renew|status|list|sweep|reap)\n";

// The table also fixes which complaint wins. An unknown word without a key is told about the key,
// one with a bad flag is told about the flag, and only with both in order is the word itself
// refused.
TEST(ClaimVerb, RefusalsPrintOneLineAndChangeNothing) {
  auto scope = quiet_caller();
  const ClaimRecord row = held("node:1");
  ASSERT_OK(ct::seed(machine_dir(), {row}));
  // Used below with " x" appended, so that a complete, matching record is still refused because of
  // the text after it.
  const std::string record_text = claims::to_json(row).dump();
  // An empty err is an exact expectation, not a wildcard: those cases must exit with 2 and print
  // nothing at all. Among them are number values that do not fit, such as pid 4294967296, which is
  // 2^32, a lone "+" with no digits, and a ttl of twenty nines, above the 64-bit maximum of
  // 9223372036854775807.
  struct Case {
    Args args;
    std::string err;  ///< the whole line, or its start when it ends in ": "
  } cases[] = {
      {{}, kOperations},
      {{"bogus"}, "jiv-agents: claim bogus requires a key argument\n"},
      {{"bogus", "node:1"}, "jiv-agents: unknown claim operation: bogus" + kUnknownOp},
      {{"Status", "node:1"}, "jiv-agents: unknown claim operation: Status" + kUnknownOp},
      {{"bogus", "node:1", "--x"}, "jiv-agents: claim: unknown flag --x\n"},
      {{"bogus", "node:1", "--pid", "x"}, ""},
      {{"status"}, "jiv-agents: claim status requires a key argument\n"},
      {{"status", "--json"}, "jiv-agents: claim status requires a key argument\n"},
      {{"status", "node:1", "extra"}, "jiv-agents: claim: unknown flag extra\n"},
      {{"status", "node:1", "--root"}, "jiv-agents: claim: --root requires a value\n"},
      {{"status", "node:1", "--pid", "-1"}, ""},
      {{"status", "node:1", "--pid", "4294967296"}, ""},
      {{"status", "node:1", "--metadata", "[1]"}, "jiv-agents: claim: --metadata must be a JSON object\n"},
      {{"renew", "node:1"}, "jiv-agents: claim renew requires --holder\n"},
      {{"renew", "node:1", "--ttl-ms", "60000"}, "jiv-agents: claim renew requires --holder\n"},
      {{"renew", "node:1", "--holder", "worker"}, "jiv-agents: claim renew requires --ttl-ms\n"},
      {{"renew", "node:1", "--holder", "worker", "--ttl-ms", "abc"}, ""},
      {{"renew", "node:1", "--holder", "worker", "--ttl-ms", "+"}, ""},
      {{"renew", "node:1", "--holder", "worker", "--ttl-ms", "99999999999999999999"}, ""},
      {{"renew", "node:1", "--holder", "worker", "--ttl-ms", "600000", "--metadata", "{not json"},
       "jiv-agents: claim: --metadata must be a JSON object\n"},
      {{"renew", "node:1", "--holder", "worker", "--ttl-ms"}, "jiv-agents: claim: --ttl-ms requires a value\n"},
      {{"force-release", "node:1"}, "jiv-agents: claim force-release requires --reason\n"},
      {{"force-release", "node:1", "--reason", "r", "--metadata", "\"text\""},
       "jiv-agents: claim: --metadata must be a JSON object\n"},
      {{"force-release", "node:1", "--reason", "r", "--expected-claim", "{}"},
       "claim expected record: missing field `key`\n"},
      {{"force-release", "node:1", "--reason", "r", "--expected-claim", record_text + " x"}, "claim expected record: "},
      {{"root"}, "jiv-agents: claim root requires a key argument\n"},
      {{"root", "--json", "--all"}, "jiv-agents: claim root requires a key argument\n"},
      {{"read-path"}, ""},
      {{"session-pid", "--bogus"}, "jiv-agents: claim session-pid: unknown flag --bogus\n"},
      {{"session-pid", "--from-pid"}, ""},
      {{"session-pid", "--from-pid", "-3"}, ""},
      {{"sweep", "--key"}, "jiv-agents: claim sweep: --key requires a value\n"},
      {{"sweep", "--prefix"}, "jiv-agents: claim sweep: --prefix requires a value\n"},
      {{"sweep", "--claims-dir"}, "jiv-agents: claim sweep: --claims-dir requires a value\n"},
      {{"sweep", "--root"}, "jiv-agents: claim sweep: --root requires a value\n"},
      {{"sweep", "node:1"}, "jiv-agents: claim sweep: unknown flag node:1\n"},
      {{"sweep", "--root", "a", "--claims-dir", "b"},
       "jiv-agents: claim sweep: --claims-dir and --root are mutually exclusive\n"},
      {{"release-stopped"}, "jiv-agents: claim release-stopped requires --name\n"},
      {{"release-stopped", "--claims-dir", machine_dir().string()},
       "jiv-agents: claim release-stopped requires --name\n"},
      {{"release-stopped", "--name", "worker"},
       "jiv-agents: claim release-stopped requires at least one --claims-dir\n"},
      {{"release-stopped", "--name"}, "jiv-agents: claim release-stopped: --name requires a value\n"},
      {{"release-stopped", "--name", "worker", "--events-dir"},
       "jiv-agents: claim release-stopped: --events-dir requires a value\n"},
      {{"release-stopped", "--name", "worker", "--claims-dir", machine_dir().string(), "--all"},
       "jiv-agents: claim release-stopped: unknown flag --all\n"},
  };
  for (const auto& c : cases) {
    auto r = claim(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    // An expectation ending in ": " is only a prefix, because the words after it come from the
    // JSON parser and are not pinned here.
    if (c.err.ends_with(": "))
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << " " << r.err;
    else
      EXPECT_EQ(r.err, c.err) << what;
    // At most one and not exactly one, since the silent cases print no line.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
  }
  // Checked once after the whole table: the seeded row must equal the original in every field,
  // although several cases name its key in a renew or force-release that is refused.
  EXPECT_EQ(stored(machine_dir(), "node:1"), row);
  EXPECT_EQ(journal_files(), std::vector<fs::path>{});

  // The watch above would have seen a change's audit line.
  ASSERT_EQ(claim({"force-release", "node:1", "--reason", "r"}).code, 0);
  EXPECT_FALSE(journal_files().empty());
}

// A free key is an answer with code 0, while a row that cannot be read gives 2 and still prints
// its state on stdout, unlike a refused argument, which prints nothing there.
TEST(ClaimVerb, StatusOfAFreeALiveAndAnUnreadableKey) {
  auto scope = quiet_caller();
  // The pid is this test's own process, so it is certain to be running while the status is worked
  // out.
  const ClaimRecord live = ct::pid_claim("node:live", "worker", static_cast<std::int32_t>(getpid()), claims::now_ms());
  ASSERT_OK(ct::seed(machine_dir(), {live, held("node:odd")}));
  // Valid JSON that is not an object. It is written with SQL straight into the column, since the
  // claim must first be stored in good form and then spoiled.
  ASSERT_OK(ct::store_sql(machine_dir(), "UPDATE claims SET metadata = '[1]' WHERE key = 'node:odd'"));

  auto free = claim({"status", "node:free"});
  EXPECT_EQ(free.code, 0);
  EXPECT_EQ(free.out, "{\"key\":\"node:free\",\"state\":\"free\"}\n");

  auto got = claim({"status", "node:live"});
  EXPECT_EQ(got.code, 0);
  Json status = answer_of(got);
  EXPECT_EQ(status["state"], "live");
  // Compares the printed text byte for byte with the shared status object, so a change in field
  // order or spacing fails here too.
  EXPECT_EQ(got.out, cv::claim_status_value(live).dump() + "\n");
  // Flags that do not concern status change nothing in its answer.
  auto flagged = claim({"status", "node:live", "--pid", "7", "--json", "-J", "--pid-unavailable"});
  EXPECT_EQ(flagged.code, 0);
  EXPECT_EQ(flagged.out, got.out);

  // The key was seeded next to node:live in the same store, so this also shows that one spoiled
  // row does not stop its neighbour from being read.
  auto odd = claim({"status", "node:odd"});
  EXPECT_EQ(odd.code, 2);
  EXPECT_EQ(odd.out, "{\"key\":\"node:odd\",\"state\":\"corrupted\"}\n");

  // A key with a single leading hyphen is a key.
  auto hyphen = claim({"status", "-k"});
  EXPECT_EQ(hyphen.code, 0);
  EXPECT_EQ(hyphen.out, "{\"key\":\"-k\",\"state\":\"free\"}\n");
}

// Renewal is judged by holder name. A wrong holder is not an error: the exit code stays 0, and a
// caller has to read `refreshed` to learn that nothing moved.
TEST(ClaimVerb, RenewExtendsOnlyTheHoldersOwnClaim) {
  auto scope = quiet_caller();
  ClaimRecord row = held("node:r");
  // Two minutes ahead, less than the hour asked for below. A successful renewal must therefore
  // move the expiry forward: 3,600,000 ms from now is later than 120,000 ms from now.
  row.expires_at = claims::now_ms() + 120'000;
  ASSERT_OK(ct::seed(machine_dir(), {row}));

  auto other = claim({"renew", "node:r", "--holder", "someone-else", "--ttl-ms", "3600000"});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(other.out, "{\"outcome\":\"unchanged\",\"refreshed\":false,\"key\":\"node:r\"}\n");
  // The answer alone would not prove that the row was left as it was, so the stored expiry is read
  // back.
  EXPECT_EQ(stored(machine_dir(), "node:r").expires_at, row.expires_at);

  // The leading plus sign is deliberate: "+3600000" is accepted as a number, whereas the refusal
  // test shows that "+" alone is not.
  auto own = claim({"renew", "node:r", "--holder", "worker", "--ttl-ms", "+3600000"});
  EXPECT_EQ(own.code, 0) << own.err;
  Json renewed = answer_of(own);
  EXPECT_EQ(keys_of(renewed), (Keys{"outcome", "refreshed", "claim"}));
  EXPECT_EQ(renewed["outcome"], "renewed");
  EXPECT_EQ(renewed["refreshed"], true);
  const ClaimRecord now = stored(machine_dir(), "node:r");
  EXPECT_GT(*now.expires_at, *row.expires_at);
  // The printed claim must be the row as it now stands in the store, with the new expiry, and not
  // the record from before the renewal.
  EXPECT_EQ(renewed["claim"], claims::to_json(now));
}

// The same row stands in two stores, so each case shows both what was removed and what was left.
// --claims-dir takes effect only together with --expected-claim; given alone, the key's own
// directory is used.
TEST(ClaimVerb, ForceReleaseWithAndWithoutTheObservedRecordAndDirectory) {
  auto scope = quiet_caller();
  const fs::path elsewhere = tree() / "elsewhere" / "claims";
  struct Case {
    const char* what;
    // expected passes --expected-claim, in_dir passes --claims-dir, and matching tells whether the
    // observed record equals the stored one. matching has no effect unless expected is set.
    bool expected, in_dir, matching;
    bool gone_default, gone_elsewhere;
  } cases[] = {
      {"by key; a directory alone is ignored", false, true, true, true, false},
      {"the observed record in the key's directory", true, false, true, true, false},
      {"the observed record in the named directory", true, true, true, false, true},
      {"a record that no longer stands", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    const ClaimRecord row = held("node:f");
    ASSERT_OK(ct::seed(machine_dir(), {row}));
    ASSERT_OK(ct::seed(elsewhere, {row}));
    ClaimRecord observed = row;
    // One differing field is enough: the key is the same but the holder is not, so the row counts
    // as another claim and stays.
    if (!c.matching) observed.holder = "an-earlier-holder";
    Args args = {"force-release", "node:f", "--reason", "operator"};
    if (c.expected) args.insert(args.end(), {"--expected-claim", claims::to_json(observed).dump()});
    if (c.in_dir) args.insert(args.end(), {"--claims-dir", elsewhere.string()});
    auto r = claim(args);
    EXPECT_EQ(r.code, 0) << c.what << r.err;
    Json receipt = answer_of(r);
    EXPECT_EQ(receipt["key"], "node:f") << c.what;
    // A record that no longer stands is reported as false with exit code 0, so the receipt and not
    // the code tells whether a claim was released.
    EXPECT_EQ(receipt["force_released"], c.gone_default || c.gone_elsewhere) << c.what;
    EXPECT_EQ(ct::stored_keys(machine_dir()).empty(), c.gone_default) << c.what;
    EXPECT_EQ(ct::stored_keys(elsewhere).empty(), c.gone_elsewhere) << c.what;
    // Every case leaves the row in at least one of the two stores, so both are emptied before the
    // next case seeds node:f again.
    ASSERT_OK(ct::store_sql(machine_dir(), "DELETE FROM claims"));
    ASSERT_OK(ct::store_sql(elsewhere, "DELETE FROM claims"));
  }
}

// Words starting with two hyphens are passed over when looking for the key, and words after the
// key are ignored. "-J" has a single hyphen and so is taken as the key itself, not as a flag.
TEST(ClaimVerb, RootOfAGlobalFamilyAndOfARepositoryKey) {
  struct Case {
    Args args;
    std::string key;
    bool global;
  } cases[] = {
      {{"root", "node:1"}, "node:1", true},
      {{"root", "--json", "dispatch:9", "ignored"}, "dispatch:9", true},
      {{"root", "--root", "repo:x"}, "repo:x", false},
      {{"root", "-J"}, "-J", false},
  };
  for (const auto& c : cases) {
    auto r = claim(c.args);
    EXPECT_EQ(r.code, 0) << c.key;
    Json o = answer_of(r);
    EXPECT_EQ(keys_of(o), (Keys{"key", "root", "dir"}));
    EXPECT_EQ(o["key"], c.key);
    // Only the families kept machine-wide name a root; the others answer null. The directory is
    // the same for both here, because the test tree sends the other keys to the machine store as
    // well.
    if (c.global)
      EXPECT_EQ(o["root"], machine_root().string()) << c.key;
    else
      EXPECT_TRUE(o["root"].is_null()) << c.key;
    EXPECT_EQ(o["dir"], machine_dir().string()) << c.key;
  }
}

// The verb is given the path of a lock file and answers for the key encoded in its name, looked up
// in the store of that directory.
TEST(ClaimVerb, ReadPathWithAndWithoutARow) {
  const ClaimRecord row = held("node:p");
  ASSERT_OK(ct::seed(machine_dir(), {row}));
  const fs::path lock = machine_dir() / (claims::encode_key("node:p") + ".lock");
  auto found = claim({"read-path", lock.string(), "ignored"});
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.out, claims::to_json(row).dump() + "\n");
  // A well-formed name without a row is an answer, with code 0.
  auto free = claim({"read-path", (machine_dir() / (claims::encode_key("node:none") + ".lock")).string()});
  EXPECT_EQ(free.code, 0);
  EXPECT_EQ(free.out, "{\"state\":\"free\"}\n");
  // A lower-case escape for the colon. The name is refused instead of being read as node:p,
  // although a row for that key exists.
  auto bad = claim({"read-path", (machine_dir() / "node%3ap.lock").string()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("claim read-path: ", 0), 0u) << bad.err;
}

TEST(ClaimVerb, SessionPidWithAndWithoutAnAmbientSession) {
  auto scope = quiet_caller();
  // From pid 1 no ancestor is a harness.
  auto none = claim({"session-pid", "--from-pid", "1"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  // No session is still code 0. Plain output is then empty, while the JSON form spells out both
  // fields as null, so a script has to test for the value and not for the exit code.
  auto none_json = claim({"session-pid", "--json", "--from-pid", "+1"});
  EXPECT_EQ(none_json.code, 0);
  EXPECT_EQ(none_json.out, "{\"session_pid\":null,\"harness\":null}\n");

  const std::string me = std::to_string(getpid());
  // Laid over the first scope. The stamp names this running process, and the next call shows that
  // it is used even though a walk from pid 1 finds nothing.
  EnvScope stamp({{"JIV_SESSION_PID", me}, {"JIV_SESSION_HARNESS", "claude"}});
  auto bare = claim({"session-pid", "--from-pid", "1"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, me + "\n");
  auto json = claim({"session-pid", "-J"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"session_pid\":" + me + ",\"harness\":\"claude\"}\n");
}

// By default lane-slot:c is left out; --all brings it in, and so does a --prefix that matches it.
// --root adds the root's own store to the machine's, and repeated --key flags select together.
TEST(ClaimVerb, SweepListsEveryStoredClaimAndThePayloadSelects) {
  auto scope = quiet_caller();
  const fs::path root = tree() / "proj";
  ASSERT_OK(ct::seed(machine_dir(),
                     {held("node:a"), ct::pid_claim("dispatch:b", "worker", ct::dead_pid()), held("lane-slot:c")}));
  ASSERT_OK(ct::seed(root / ".jiv/claims", {held("repo:d")}));
  auto keys = [](const Outcome& r) {
    Keys k;
    // Kept in a named local on purpose. Looping directly over answer_of(r)["claims"] would iterate
    // inside a temporary that is destroyed before the loop body runs.
    const Json payload = answer_of(r);
    for (const auto& row : payload["claims"]) k.push_back(row["key"]);
    return k;
  };
  // The wanted lists are in key order whatever the order of the flags: the last case names repo:d
  // before node:a and gets node:a first. Its prefix "x" matches nothing, so both rows come from
  // the --key flags.
  struct Case {
    Args args;
    Keys want;
  } cases[] = {
      {{"sweep", "--claims-dir", machine_dir().string()}, {"dispatch:b", "node:a"}},
      {{"sweep", "--claims-dir", machine_dir().string(), "--all", "--json"}, {"dispatch:b", "lane-slot:c", "node:a"}},
      {{"sweep", "--claims-dir", machine_dir().string(), "--prefix", "lane-"}, {"lane-slot:c"}},
      {{"sweep", "--root", root.string(), "--all"}, {"dispatch:b", "lane-slot:c", "node:a", "repo:d"}},
      {{"sweep", "--root", root.string(), "--key", "repo:d", "--key", "node:a", "--prefix", "x"}, {"node:a", "repo:d"}},
  };
  for (const auto& c : cases) {
    auto r = claim(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(keys(r), c.want) << ::testing::PrintToString(c.args);
  }
  // The stale claim is listed too: the listing does not filter, the payload judges.
  auto dead = answer_of(claim({"sweep", "--claims-dir", machine_dir().string(), "--key", "dispatch:b"}));
  EXPECT_EQ(dead["claims"][0]["provably_dead"], true);

  // A file stands where the claims directory should be. The arguments are well formed, so this is
  // a failure with code 1 and not a refusal with code 2.
  const fs::path file = tree() / "plain-file";
  jiv::testing::write_file(file, "not a directory");
  auto failed = claim({"sweep", "--claims-dir", file.string()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("jiv-agents: claim sweep: ", 0), 0u) << failed.err;
}

TEST(ClaimVerb, ReleaseStoppedReleasesTheSessionsClaimsAndFailsWhenOneStays) {
  auto scope = quiet_caller();
  const fs::path dir = tree() / "stopped" / ".jiv" / "claims";
  // Session abc is recognised by the holder "session:abc". node:1 is held by "worker", which is
  // neither that session nor the name w1, and has to survive.
  ASSERT_OK(
      ct::seed(dir, {held("node:1"), ct::ttl_claim("node:2", "session:abc"), ct::ttl_claim("node:3", "session:abc")}));
  const Args args = {"release-stopped", "--name",     "w1",           "--session",    "abc",
                     "--claims-dir",    dir.string(), "--events-dir", tree().string()};
  auto done = claim(args);
  EXPECT_EQ(done.code, 0) << done.err;
  Json receipt = answer_of(done);
  EXPECT_EQ(keys_of(receipt), (Keys{"released", "kept", "scanned", "dirs", "read_dirs", "failed"}));
  EXPECT_EQ(receipt["released"].size(), 2u);
  EXPECT_EQ(ct::stored_keys(dir), Keys{"node:1"});

  // A row the store will not delete is the session's and stays: the release is incomplete.
  ASSERT_OK(ct::seed(dir, {ct::ttl_claim("node:4", "session:abc")}));
  // RAISE(IGNORE) makes SQLite skip the delete of this row without reporting an error. The
  // statement looks successful, so the command has to notice that the row is still there.
  ASSERT_OK(ct::store_sql(dir,
                          "CREATE TRIGGER keep BEFORE DELETE ON claims WHEN old.key = 'node:4' "
                          "BEGIN SELECT RAISE(IGNORE); END;"));
  auto partial = claim(args);
  // Code 3 keeps an incomplete release apart from refused arguments. The receipt is still printed
  // and names the key that stayed.
  EXPECT_EQ(partial.code, 3);
  Json incomplete = answer_of(partial);
  ASSERT_EQ(incomplete["failed"].size(), 1u);
  EXPECT_EQ(incomplete["failed"][0]["key"], "node:4");
}

// `claim list` prints the status object of each listed claim.
TEST(ClaimList, ListsTheMachineStoreOrARootsAndLeavesStaleClaimsOutUnlessAsked) {
  auto scope = quiet_caller();
  const ClaimRecord live = ct::pid_claim("node:live", "worker", static_cast<std::int32_t>(getpid()), claims::now_ms());
  ASSERT_OK(ct::seed(machine_dir(), {live, ct::pid_claim("node:dead", "worker", ct::dead_pid()),
                                     ct::ttl_claim("lane-slot:l", "worker")}));
  const fs::path root = tree() / "proj";
  ASSERT_OK(ct::seed(root / ".jiv/claims", {ct::ttl_claim("repo:one", "worker")}));
  auto keys = [](const Outcome& r) {
    Keys k;
    for (const auto& o : Json::parse(r.out)) k.push_back(o["key"]);
    return k;
  };
  // A later --prefix replaces the earlier one: "node:" followed by "lane" lists only the lane
  // claim. --root reads that root's store instead of the machine's, where sweep reads both. A
  // value that starts with a hyphen is still taken as the prefix and here matches nothing.
  struct Case {
    std::vector<std::string> args;
    Keys want;
  } cases[] = {
      {{}, {"lane-slot:l", "node:live"}},
      {{"-J", "--json", "--include-stale"}, {"lane-slot:l", "node:dead", "node:live"}},
      {{"--prefix", "node:"}, {"node:live"}},
      {{"--prefix", "node:", "--prefix", "lane"}, {"lane-slot:l"}},
      {{"--root", root.string()}, {"repo:one"}},
      {{"--prefix", "-"}, {}},
  };
  for (const auto& c : cases) {
    Args args = {"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = claim(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r), c.want) << ::testing::PrintToString(c.args);
  }
  // Every element is the status object of its claim.
  auto one = claim({"list", "--prefix", "node:live"});
  EXPECT_EQ(one.out, "[" + cv::claim_status_value(live).dump() + "]\n");
}

TEST(ClaimList, RefusalsAndAStoreThatCannotBeListed) {
  const fs::path file = tree() / "plain-file";
  // Puts a file at the very path where the root's claims directory belongs, so that --root is
  // accepted and the listing itself fails.
  jiv::testing::write_file(file / ".jiv" / "claims", "not a directory");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--root"}, 2, "jiv-agents: claim list: --root requires a value\n"},
      {{"--prefix"}, 2, "jiv-agents: claim list: --prefix requires a value\n"},
      {{"node:"}, 2, "jiv-agents: claim list: unknown flag node:\n"},
      {{"--stale"}, 2, "jiv-agents: claim list: unknown flag --stale\n"},
      {{"--root", file.string()}, 1, "jiv-agents: claim list: "},
  };
  for (const auto& c : cases) {
    Args args = {"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = claim(args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, "");
    // Compared as a prefix, because the last case leaves the reason for the failed listing open.
    // The line count below still holds each answer to a single line.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A delegated word hands the words after it, unchanged, to its command.
TEST(ClaimVerb, DelegatedWordsReachTheirCommands) {
  auto scope = quiet_caller();
  using Direct = int (*)(std::span<const std::string>, std::ostream&, std::ostream&);
  // Pairs each word with the function that must receive its arguments. refresh and the four lane
  // words are handed on too, although neither usage line above names them.
  struct Case {
    const char* word;
    Direct direct;
  } cases[] = {
      {"acquire", &jiv::claim_cli::acquire::run},
      {"release", &jiv::claim_cli::release::run},
      {"refresh", &jiv::claim_cli::refresh::run},
      {"list", &cv::run_claim_list},
      {"reap", &cv::run_claim_reap},
      {"queue", &jiv::claim_queue::run_queue},
      {"export", &jiv::store_export::run_store_export},
      {"lane-acquire", &jiv::claim_lanes_cli::run_lane_acquire},
      {"lane-release", &jiv::claim_lanes_cli::run_lane_release},
      {"lane-count", &jiv::claim_lanes_cli::run_lane_count},
      {"lane-reconcile", &jiv::claim_lanes_cli::run_lane_reconcile},
      {"flight-acquire", &jiv::flight_gate::run_flight_acquire},
      {"flight-release", &jiv::flight_gate::run_flight_release},
      {"long-holds", [](std::span<const std::string> a, std::ostream& o,
                        std::ostream& e) { return jiv::claims::long_holds::run_claim_long_holds(a, {}, o, e); }},
  };
  const Args rest = {"--no-such-flag", "x"};
  for (const auto& [word, direct] : cases) {
    std::ostringstream out, err;
    // The direct call supplies the expectation, so the test holds no text of its own and keeps
    // working when a command rewords its answer. Code, stdout and stderr must all agree.
    const int want = direct(rest, out, err);
    Args args = {word};
    args.insert(args.end(), rest.begin(), rest.end());
    auto got = claim(args);
    EXPECT_EQ(got.code, want) << word;
    EXPECT_EQ(got.out, out.str()) << word;
    EXPECT_EQ(got.err, err.str()) << word;
    // Not the keyed parser's answer: the word was handed on.
    EXPECT_EQ(got.err.find("unknown claim operation"), std::string::npos) << word;
  }
}

}  // namespace claim_verbs_test
