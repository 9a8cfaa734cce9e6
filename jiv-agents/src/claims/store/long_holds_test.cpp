/*
 * Checks the long-holds report at two levels. The report tests seed claim records into directories
 * under the test tree, call long_holds_at with a fixed clock, and compare the returned rows with
 * the printed lines, which follow the same order under one heading. The verb tests run the command
 * with captured streams and check the exit status, the JSON on the output and the text of
 * refusals. Seeding has to come before the call, because the report is built from what the
 * directories hold at that moment.
 */
#include "claims/store/long_holds.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::claims::long_holds {
namespace {

namespace fs = std::filesystem;
namespace ct = claims::testing;
using jiv::testing::tree;
using jiv::testing::write_file;

// One reading of the clock for the whole report, fixed so hold times are exact.
constexpr std::int64_t kNow = 1'900'000'000'000;

// The .jiv/claims shape matters: the files counting turned-away requests live in a sibling of this
// directory, so each repo name gets its own set.
fs::path dir(const std::string& repo = "r1") { return tree() / repo / ".jiv" / "claims"; }

// Turns a hold time into an acquisition time: 721'000 ms held means acquired at kNow - 721'000. A
// negative hold puts the acquisition after kNow. The record carries no pid, which is why such rows
// read "pid-unavailable" unless a lease or a session decides.
ClaimRecord flight(const std::string& key, std::int64_t held_ms, const std::string& holder = "h") {
  return ct::ttl_claim(key, holder, kNow - held_ms);
}

// Keeps the report's order, so comparing the result checks the sorting as well as which claims
// were picked.
std::vector<std::string> keys_of(const LongHoldsReport& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.key);
  return out;
}

// Holds are cut to whole seconds before the comparison: 720'999 ms counts as 720 and is not over
// 720, while 721'000 ms counts as 721 and is. Likewise 999 ms is 0 s and misses a threshold of 0.
// The node: claim has by far the longest hold, yet it stays out of each case because only flight:
// keys are reported.
TEST(LongHolds, TheThresholdIsStrictInWholeSeconds) {
  ASSERT_OK(ct::seed(dir(), {flight("flight:a", 720'999), flight("flight:b", 721'000), flight("flight:c", 999),
                             flight("flight:d", 1'000), flight("flight:future", -5'000),
                             ct::ttl_claim("node:old", "h", 0)}));
  struct Case {
    std::int64_t min_hold_s;
    std::vector<std::string> keys;
  } cases[] = {
      {720, {"flight:b"}},
      {0, {"flight:b", "flight:a", "flight:d"}},
      // A negative threshold takes every flight, one acquired "in the future" included.
      {-1, {"flight:b", "flight:a", "flight:d", "flight:c", "flight:future"}},
      {100'000, {}},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto report, long_holds_at({dir()}, c.min_hold_s, kNow));
    EXPECT_EQ(keys_of(report), c.keys) << c.min_hold_s;
    // One heading plus one line per row; with no rows the heading is dropped too, so the list is
    // empty.
    EXPECT_EQ(report.lines.size(), c.keys.empty() ? 0u : c.keys.size() + 1) << c.min_hold_s;
  }
}

// Only the largest unit is written and the rest is cut off, not rounded: 3'700 s gives 1h, 500 s
// gives 8m and 95 s gives 1m. The threshold in the heading follows the same rule, so 90 s reads
// 1m.
TEST(LongHolds, LinesWriteHoldsInTheirLargestWholeUnit) {
  ASSERT_OK(ct::seed(dir(), {flight("flight:long", 3'700'000), flight("flight:mid", 500'000),
                             flight("flight:short", 95'000)}));
  ASSERT_OK_AND_ASSIGN(auto report, long_holds_at({dir()}, 90, kNow));
  EXPECT_EQ(report.lines,
            (std::vector<std::string>{
                "single-flight holds over 1m:",
                "  flight:long  holder h  suspect (pid-unavailable)  held 1h  requests 0",
                "  flight:mid  holder h  suspect (pid-unavailable)  held 8m  requests 0",
                "  flight:short  holder h  suspect (pid-unavailable)  held 1m  requests 0",
            }));
  // A negative threshold is cut toward zero and keeps its sign: -90 s reads -1m, not -2m.
  ASSERT_OK_AND_ASSIGN(auto seconds, long_holds_at({dir()}, -90, kNow));
  EXPECT_EQ(seconds.lines.front(), "single-flight holds over -1m:");
  // One millisecond short of a minute stays in seconds. A separate repo keeps the three earlier
  // claims out of this listing.
  ASSERT_OK(ct::seed(dir("r2"), {flight("flight:s", 59'999)}));
  ASSERT_OK_AND_ASSIGN(auto under, long_holds_at({dir("r2")}, 0, kNow));
  EXPECT_EQ(under.lines.back(), "  flight:s  holder h  suspect (pid-unavailable)  held 59s  requests 0");
}

// The six holds are equal at 800 s, which prints as 13m, and equal holds come out in key order
// here. The letters a to f in the keys therefore fix the index each row is checked at.
TEST(LongHolds, WhatTheProcessCheckSawAndTheSuffixesItGives) {
  std::int32_t me = static_cast<std::int32_t>(::getpid());
  std::int32_t gone = ct::dead_pid();
  // Neither of the first two records has a pid. Only the one with a provenance gets the "pid None
  // (unreadable)" suffix; the plain one gets no suffix, though both rows say "unreadable".
  auto none_prover = flight("flight:a-none-prover", 800'000);
  none_prover.pid_provenance = "session-prover";
  auto none_plain = flight("flight:b-none-plain", 800'000);
  auto absent = ct::pid_claim("flight:c-absent", "h", gone, kNow - 800'000);
  // A copy with the same dead pid, so the different suffix can only come from the provenance: a
  // plain pid promises a reclaim on the next acquire, a session-prover pid is just noted as
  // absent.
  auto absent_prover = absent;
  absent_prover.key = "flight:d-absent-prover";
  absent_prover.pid_provenance = "session-prover";
  auto present = ct::pid_claim("flight:e-present", "h", me, kNow - 800'000);
  // Our own pid, but written on another machine: never probed here.
  auto remote = present;
  remote.key = "flight:f-remote";
  remote.host = "elsewhere.example";
  // By the rule in is_same_machine a non-empty machine id decides and the host name is then
  // ignored. An id that differs from ours, or that meets an unknown id of ours, means another
  // machine.
  remote.machine_id = "0123456789abcdef0123456789abcdef";
  ASSERT_OK(ct::seed(dir(), {none_prover, none_plain, absent, absent_prover, present, remote}));

  ASSERT_OK_AND_ASSIGN(auto report, long_holds_at({dir()}, 720, kNow));
  ASSERT_EQ(report.rows.size(), 6u);
  std::vector<std::string> observed;
  for (const auto& r : report.rows) observed.push_back(r.key + " " + r.pid_observed);
  EXPECT_EQ(observed, (std::vector<std::string>{"flight:a-none-prover unreadable", "flight:b-none-plain unreadable",
                                                "flight:c-absent absent", "flight:d-absent-prover absent",
                                                "flight:e-present present", "flight:f-remote off-host"}));
  std::string g = std::to_string(gone);
  // The heading is lines[0], so the text for rows[i] is at lines[i + 1].
  EXPECT_EQ(report.lines[1], "  flight:a-none-prover  holder h  suspect (pid-unavailable)  held 13m  requests 0  pid "
                             "None (unreadable)");
  EXPECT_EQ(report.lines[2], "  flight:b-none-plain  holder h  suspect (pid-unavailable)  held 13m  requests 0");
  EXPECT_EQ(report.lines[3], "  flight:c-absent  holder h  stale (pid-absent)  held 13m  requests 0  pid " + g +
                                 " absent, gate reclaims on next acquire");
  EXPECT_EQ(report.lines[4],
            "  flight:d-absent-prover  holder h  stale (pid-absent)  held 13m  requests 0  pid " + g + " (absent)");
  // This claim is stale because of where it was written, not because a process was found missing.
  EXPECT_EQ(report.rows[5].state, "stale");
  EXPECT_EQ(report.rows[5].basis, "offhost");

  // The JSON row: every field in order, absent values null.
  auto j = report.to_json();
  EXPECT_EQ(json_text::compact_dumps(j["rows"][1], false),
            R"({"key":"flight:b-none-plain","holder":"h","pid":null,"pid_provenance":null,"pid_observed":"unreadable",)"
            R"("state":"suspect","basis":"pid-unavailable","expired":false,"held_s":800,"requests":0})");
  EXPECT_EQ(j["rows"][4]["pid"], me);
  EXPECT_EQ(j["lines"].size(), 7u);
}

// Both rows carry the expired flag, but the "lease expired" suffix appears only on the live one.
// On the other, "stale (ttl-expired)" already says it.
TEST(LongHolds, ALapsedLeaseIsNamedUnlessTheStateAlreadySaysStale) {
  auto lapsed_live = flight("flight:a", 800'000);
  lapsed_live.session_id = "s-live";
  lapsed_live.expires_at = kNow - 1;
  auto lapsed_stale = flight("flight:b", 800'000);
  lapsed_stale.expires_at = kNow;  // an expiry equal to now has passed
  ASSERT_OK(ct::seed(dir(), {lapsed_live, lapsed_stale}));
  // The witness the caller supplies decides for sessions; without it the lapsed session claim is stale too.
  Evidence evidence;
  // The factory is given the records and returns the function that judges one record. For anything
  // but s-live it returns a default SessionLiveness, which leaves flight:b to be decided by its
  // expiry.
  evidence.witness_for = [](const std::vector<ClaimRecord>&) -> SessionWitness {
    return [](const ClaimRecord& r) {
      if (r.session_id == "s-live") return SessionLiveness{SessionLiveness::Kind::Live, "registry-session-live"};
      return SessionLiveness{};
    };
  };
  ASSERT_OK_AND_ASSIGN(auto report, long_holds_at({dir()}, 720, kNow, evidence));
  ASSERT_EQ(report.rows.size(), 2u);
  EXPECT_TRUE(report.rows[0].expired);
  EXPECT_TRUE(report.rows[1].expired);
  EXPECT_EQ(report.lines[1],
            "  flight:a  holder h  live (registry-session-live)  held 13m  requests 0  lease expired");
  EXPECT_EQ(report.lines[2], "  flight:b  holder h  stale (ttl-expired)  held 13m  requests 0");
  ASSERT_OK_AND_ASSIGN(auto blind, long_holds_at({dir()}, 720, kNow));
  EXPECT_EQ(blind.rows[0].state, "stale");
}

// Requests are counted beside the directory that holds the listed claim itself:
// the later directory's row wins the listing, so its own file is the one read.
TEST(LongHolds, RequestsAreCountedBesideTheDirectoryHoldingTheListedClaim) {
  ASSERT_OK(ct::seed(dir("r1"), {flight("flight:k", 800'000, "first"), flight("flight:solo", 800'000)}));
  ASSERT_OK(ct::seed(dir("r2"), {flight("flight:k", 800'000, "second")}));
  // Five requests beside the claim that loses the listing: reading the wrong directory would give
  // 5 and adding both would give 7, where 2 is expected.
  write_file(held_requests_file(dir("r1"), "flight:k"), "1 10\n2 11\n3 12\n4 13\n5 14\n");
  // Empty lines and lines of only blanks or tabs are not requests, so this file counts as 2.
  write_file(held_requests_file(dir("r2"), "flight:k"), "1 10\n\n   \n2 11\n\t\n");
  write_file(held_requests_file(dir("r1"), "flight:solo"), "1 10");  // no final newline
  // The file sits in claim-aux next to the claims directory, with the key's colon escaped as %3A
  // in the file name.
  EXPECT_EQ(held_requests_file(dir("r1"), "flight:k"), tree() / "r1" / ".jiv" / "claim-aux" / "flight%3Ak.held-requests");

  ASSERT_OK_AND_ASSIGN(auto report, long_holds_at({dir("r1"), dir("r2")}, 720, kNow));
  ASSERT_EQ(report.rows.size(), 2u);
  EXPECT_EQ(report.rows[0].holder, "second");
  EXPECT_EQ(report.rows[0].requests, 2u);
  EXPECT_EQ(report.rows[1].key, "flight:solo");
  EXPECT_EQ(report.rows[1].requests, 1u);
}

using Run = jiv::testing::Captured;

Run run(std::vector<std::string> args) {
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return run_claim_long_holds(args, {}, o, e); });
}

TEST(LongHoldsVerb, FlagsAndAnswers) {
  // The verb reads the real clock, so the claim is acquired one second after the epoch to be over
  // the default threshold on any sensible clock.
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("flight:k", "h", 1000)}));
  std::string d = dir().string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "jiv-agents: claim long-holds requires --claims-dir\n"},
      {{"--json"}, 2, "jiv-agents: claim long-holds requires --claims-dir\n"},
      {{"--claims-dir"}, 2, "jiv-agents: claim long-holds: --claims-dir requires a value\n"},
      {{"--claims-dir", d, "--min-hold-s"}, 2, "jiv-agents: claim long-holds: --min-hold-s requires a value\n"},
      {{"--claims-dir", d, "--min-hold-s", "5m"}, 2, "jiv-agents: claim long-holds: --min-hold-s requires a value\n"},
      {{"--min-hold-s", "99999999999999999999", "--claims-dir", d}, 2,
       "jiv-agents: claim long-holds: --min-hold-s requires a value\n"},
      {{"--claims-dir", d, "--verbose"}, 2, "jiv-agents: claim long-holds: unknown flag --verbose\n"},
      {{"--claims-dir", d, d}, 2, "jiv-agents: claim long-holds: unknown flag " + d + "\n"},
      {{"-J", "--min-hold-s", "+5", "--claims-dir", d}, 0, ""},
      {{"--claims-dir", d, "--min-hold-s", "-7"}, 0, ""},
  };
  // A missing value, a unit suffix as in "5m" and a number too large to hold share one refusal,
  // while "+5" and "-7" are accepted. A refused call prints nothing to the output, so a reader
  // never takes it for an empty report.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.size();
    EXPECT_EQ(r.err, c.err);
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The answer is JSON even though --json is not given.
  auto ok = run({"--claims-dir", d});
  ASSERT_EQ(ok.code, 0) << ok.err;
  auto doc = json_text::parse(ok.out);
  ASSERT_TRUE(doc.has_value()) << ok.out;
  ASSERT_EQ((*doc)["rows"].size(), 1u);
  EXPECT_EQ((*doc)["rows"][0]["key"], "flight:k");
  EXPECT_EQ(ok.out.back(), '\n');
  EXPECT_EQ(ok.out.find('\n'), ok.out.size() - 1);  // one line

  // A claims directory that does not exist counts as one without claims: exit status 0 and an
  // empty report.
  auto empty = run({"--claims-dir", (tree() / "none" / ".jiv" / "claims").string()});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "{\"rows\":[],\"lines\":[]}\n");
}

// The good directory comes first and does hold a long claim, yet the output stays empty: no
// partial report is printed when a later directory fails.
TEST(LongHoldsVerb, ADirectoryThatCannotBeListedFailsTheWholeReport) {
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("flight:k", "h", 1000)}));
  fs::path broken = tree() / "broken" / ".jiv" / "claims";
  // A regular file at that path exists but cannot be listed, which is a failure, unlike a missing
  // directory.
  write_file(broken, "a file where the claims directory belongs");
  auto r = run({"--claims-dir", dir().string(), "--claims-dir", broken.string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("jiv-agents: claim long-holds: ", 0), 0u) << r.err;
  // Longer than the bare prefix and newline, so some cause must follow the prefix.
  EXPECT_GT(r.err.size(), std::string("jiv-agents: claim long-holds: \n").size()) << r.err;
}

}  // namespace
}  // namespace jiv::claims::long_holds
