/*
 * Real claim stores are seeded in the test tree, reaped through the verb or the functions beneath
 * it, and then read back. Claims die here in two ways: their process is gone, or they expired long
 * ago and their session cannot be shown to live. Most checks pair the JSON report with the keys
 * left in the store, so a wrong count and a wrong deletion are caught separately. One test forks,
 * because it has to take away its process's home and working directory.
 */
#include "claims/verbs/reap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"
#include "os/process_proof/process_proof.h"

namespace claim_reap_verb_test {

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace cv = jiv::claim_verbs;
namespace ct = jiv::claims::testing;
namespace fs = std::filesystem;
using claims::ClaimRecord;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;
using Keys = std::vector<std::string>;

using Run = jiv::testing::Captured;

Run reap(std::vector<std::string> args) {
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return cv::run_claim_reap(args, o, e); });
}

// Requires an empty error stream and exactly one output line before parsing, so each test that
// reads a report also checks the output format.
Json report_of(const Run& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  return Json::parse(r.out);
}

fs::path project() { return tree() / "proj"; }
fs::path project_dir() { return project() / ".jiv" / "claims"; }
// This is where claims land once JIV_CLAIMS_ROOT names "claims-root"; project_dir() is reached
// only by passing it as a flag.
fs::path machine_dir() { return tree() / "claims-root" / ".jiv" / "claims"; }

ClaimRecord dead(const std::string& key) { return ct::local_claim(key, ct::dead_pid()); }

// An expired node claim whose session the registry cannot settle, past the grace such claims get.
ClaimRecord expired_unsettled(const std::string& key) {
  // With no process id, the holder's process can neither keep nor condemn the claim, which leaves
  // the decision to expiry and session. It was taken four hours ago and ran out two hours ago.
  auto r = ct::local_claim(key, std::nullopt);
  r.session_id = "s-unknown";
  r.acquired_at = claims::now_ms() - 4 * 3'600'000;
  r.expires_at = claims::now_ms() - 2 * 3'600'000;
  return r;
}

// Every bad tail follows a valid --apply and a directory holding a dead claim. Had reaping begun
// before the whole line was parsed, "node:1" would be gone at the end.
TEST(ClaimReapVerb, BadFlagsAreRefusedAndNothingIsDeleted) {
  ASSERT_OK(ct::seed(project_dir(), {dead("node:1")}));
  const std::string whole = "jiv-agents: claim reap: --budget-secs requires whole seconds\n";
  // The last value is 2^64, one more than an unsigned 64-bit count can hold, so it must be refused
  // rather than wrap to 0. The flags that lack a word and expect no message are refused by exit
  // code alone.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "jiv-agents: claim reap: unknown flag --bogus\n"},
      {{"--apply=yes"}, "jiv-agents: claim reap: unknown flag --apply=yes\n"},
      {{"--key"}, ""},
      {{"--root"}, ""},
      {{"--claims-dir"}, ""},
      {{"--budget-secs"}, whole},
      {{"--budget-secs", "-7"}, whole},
      {{"--budget-secs", "7s"}, whole},
      {{"--budget-secs", ""}, whole},
      {{"--budget-secs", "18446744073709551616"}, whole},
  };
  for (const auto& [tail, err] : cases) {
    std::vector<std::string> args = {"--apply", "--claims-dir", project_dir().string()};
    args.insert(args.end(), tail.begin(), tail.end());
    auto r = reap(args);
    EXPECT_EQ(r.code, 2) << tail.front();
    EXPECT_EQ(r.err, err) << tail.front();
    EXPECT_EQ(r.out, "") << tail.front();
  }
  EXPECT_EQ(ct::stored_keys(project_dir()), (Keys{"node:1"}));
}

// --root appends .jiv/claims to its value, so both flags name the same directory here. The single
// entry under "roots" shows that the duplicate was removed before any reaping.
TEST(ClaimReapVerb, ARootAndItsClaimsDirectoryAreReapedOnce) {
  ASSERT_OK(ct::seed(project_dir(), {dead("node:1"), dead("node:2")}));
  auto r = reap({"--root", project().string(), "--apply", "--claims-dir", project_dir().string(), "-J"});
  EXPECT_EQ(r.code, 0);
  // The text is compared whole, which also fixes the order of the report's keys.
  EXPECT_EQ(r.out, R"({"apply":true,"scanned":2,"would_reap":2,"reaped":2,"deferred":0,"reap_failed":[],)"
                   R"("root_errors":[],"roots":[")" +
                       project_dir().string() + "\"]}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ct::stored_keys(project_dir()).empty());
}

// The same three dead claims are first deferred and then reaped, so the budget alone makes the
// difference. The second run also shows that a leading plus sign is accepted.
TEST(ClaimReapVerb, BudgetInWholeSeconds) {
  ASSERT_OK(ct::seed(project_dir(), {dead("node:1"), dead("node:2"), dead("node:3")}));
  // No time at all: every directory is read and every row deferred.
  auto none = report_of(reap({"--apply", "--budget-secs", "0", "--claims-dir", project_dir().string()}));
  EXPECT_EQ(none["scanned"], 3);
  EXPECT_EQ(none["deferred"], 3);
  EXPECT_EQ(none["would_reap"], 0);
  EXPECT_EQ(none["reaped"], 0);
  EXPECT_EQ(ct::stored_keys(project_dir()).size(), 3u);

  auto some = reap({"--apply", "--budget-secs", "+7", "--claims-dir", project_dir().string()});
  EXPECT_EQ(some.code, 0) << some.err;
  EXPECT_EQ(report_of(some)["reaped"], 3);
}

TEST(ClaimReapVerb, AnUnreadableDirectoryIsReportedAndTheOthersAreStillReaped) {
  fs::path broken = tree() / "broken" / ".jiv" / "claims";
  fs::create_directories(broken);
  // A directory is created at the very path where the database file belongs, so opening it as a
  // database fails.
  fs::create_directories(*cs::database_path_from_directory(broken));  // no store can open there
  ASSERT_OK(ct::seed(project_dir(), {dead("node:1")}));
  auto r = reap({"--apply", "--claims-dir", broken.string(), "--claims-dir", project_dir().string()});
  // The exit code tells of the broken directory even though the other one was reaped.
  EXPECT_EQ(r.code, 1);
  auto report = report_of(r);
  EXPECT_EQ(report["reaped"], 1);
  ASSERT_EQ(report["root_errors"].size(), 1u) << r.out;
  EXPECT_EQ(report["root_errors"][0].get<std::string>().rfind(broken.string() + ": ", 0), 0u) << r.out;
  // Processed in path order, started at a root chosen by the clock.
  Keys roots = report["roots"].get<Keys>();
  // With two directories a rotation can give only the sorted order or its reverse, so both are
  // accepted and the test does not depend on the second it runs in.
  Keys sorted = {broken.string(), project_dir().string()};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(roots == sorted || roots == (Keys{sorted[1], sorted[0]})) << r.out;
}

TEST(ClaimReapVerb, DefaultRoots) {
  // The test tree names one claims root: the machine-wide and the local directory are the same one.
  jiv::testing::EnvScope env("JIV_CLAIMS_ROOT", (tree() / "claims-root").string());
  // The claim is seeded once and reached through both default lookups; one listed root and a count
  // of 1 show that they were merged.
  ASSERT_OK(ct::seed(machine_dir(), {dead("build:cargo")}));
  auto r = reap({"--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto report = report_of(r);
  EXPECT_EQ(report["roots"], Json::array({machine_dir().string()}));
  EXPECT_EQ(report["reaped"], 1);

  // With no claims root, no home and no working directory there is nothing to reap.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The changes below affect a whole process, so they are made in a child and the working
  // directory and environment of later tests stay intact. The child reports its text through the
  // pipe and its result through the exit status.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    fs::path gone = tree() / "gone";
    fs::create_directories(gone);
    // Exit codes tell the failures apart: 99 means the setup did not succeed, 98 that the text
    // could not be written, and anything else comes from the verb.
    int code = 99;
    // The child has to enter the directory before removing it; afterwards its working directory no
    // longer exists and cannot be resolved.
    if (chdir(gone.c_str()) == 0 && rmdir(gone.c_str()) == 0 && unsetenv("JIV_CLAIMS_ROOT") == 0 &&
        unsetenv("HOME") == 0) {
      std::ostringstream out, err;
      code = cv::run_claim_reap({}, out, err);
      std::string text = out.str() + err.str();
      if (write(fds[1], text.data(), text.size()) < 0) code = 98;
    }
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, and keeps it from going on with the rest of the test.
    _exit(code);
  }
  // The parent must close its own write end first, or the read loop below would never see end of
  // file. The output is drained before waiting, so the child cannot block on a full pipe.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            R"({"apply":false,"scanned":0,"would_reap":0,"reaped":0,"deferred":0,"reap_failed":[],"root_errors":[],)"
            R"("roots":[]})"
            "\n");
}

TEST(ClaimReapVerb, ClaimsOfSessionsTheRegistryShowsLiveStay) {
  // This process is the live session "s-live" of the registry.
  auto me = static_cast<std::uint32_t>(getpid());
  // The row carries this process's real id and start time, so the session can be proved live; an
  // id alone could have been reused by another process.
  Json row{{"name", "alpha"},        {"cwd", "/w"},         {"harness", "claude"},
           {"harness_session_id", "s-live"}, {"status", "live"}, {"substrate", "pane"},
           {"pid", me},              {"pid_start_time", *jiv::process_proof::process_start_time(me)}};
  jiv::testing::write_file(tree() / "home/.jiv/agents/registry.json",
                           Json{{"schema_version", 40}, {"agents", {row}}}.dump());
  // This claim is as long expired as the "gone-session" one and differs only in its session, so
  // only the registry can account for its survival.
  auto of_live = expired_unsettled("node:live-session");
  of_live.session_id = "s-live";
  ASSERT_OK(ct::seed(project_dir(), {of_live, expired_unsettled("node:gone-session"), dead("node:dead-holder")}));
  auto r = reap({"--apply", "--claims-dir", project_dir().string()});
  EXPECT_EQ(r.code, 0) << r.err;
  auto report = report_of(r);
  EXPECT_EQ(report["scanned"], 3);
  // The two reaped are the claim of the unknown session and the one whose process is dead.
  EXPECT_EQ(report["reaped"], 2);
  EXPECT_EQ(report["deferred"], 0);
  EXPECT_EQ(ct::stored_keys(project_dir()), (Keys{"node:live-session"}));
}

TEST(ClaimReapWitness, SessionsKeptOnlyByTheDeadlineAreCountedAndStay) {
  // With time left the unsettled session cannot keep its long-expired claim.
  ASSERT_OK(ct::seed(project_dir(), {expired_unsettled("node:1")}));
  std::uint64_t kept = 0;
  // The store call itself gets no deadline here, only the factory does, so a claim kept in this
  // test is kept by the witness alone.
  auto with_time = cv::reap_witness_factory(Clock::now() + std::chrono::hours(1), kept);
  auto report = cs::reap_in_directory(project_dir(), true, with_time, with_time, std::nullopt, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["reaped"], 1);
  EXPECT_EQ(kept, 0u);

  // Once the deadline has passed the witness keeps it as live, and says so.
  ASSERT_OK(ct::seed(project_dir(), {expired_unsettled("node:1")}));
  // The first run deleted the claim, hence the second seeding. The counter is reused and was still
  // 0, so the 1 below comes entirely from this late witness.
  auto late = cv::reap_witness_factory(Clock::now() - std::chrono::seconds(1), kept);
  report = cs::reap_in_directory(project_dir(), true, late, late, std::nullopt, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["would_reap"], 0);
  EXPECT_EQ((*report)["reaped"], 0);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(ct::stored_keys(project_dir()), (Keys{"node:1"}));
}

// Live and dead claims are mixed under keys that the cargo pass covers and keys it does not. A key
// must be covered and its process dead before the claim goes.
TEST(ClaimReapCargo, FreesTheSlotClaimsOfDeadCargoRuns) {
  jiv::testing::EnvScope env("JIV_CLAIMS_ROOT", (tree() / "claims-root").string());
  const auto me = static_cast<std::int32_t>(getpid());
  ASSERT_OK(ct::seed(machine_dir(), {dead("build:cargo"), ct::local_claim("build:cargo:1", me), dead("build:cargo:2"),
                                     dead("build:cargo:3"), dead("test:cargo-run:abc"),
                                     ct::local_claim("test:cargo-run:def", me), dead("test:other"), dead("gate:spawn")}));
  // The three freed are build:cargo, build:cargo:2 and test:cargo-run:abc. The dead build:cargo:3
  // stays, which shows that "build:cargo" is matched as a whole key and not as a prefix.
  EXPECT_EQ(cv::reap_dead_cargo_claims(), 3u);
  EXPECT_EQ(ct::stored_keys(machine_dir()),
            (Keys{"build:cargo:1", "build:cargo:3", "gate:spawn", "test:cargo-run:def", "test:other"}));
}

}  // namespace claim_reap_verb_test
