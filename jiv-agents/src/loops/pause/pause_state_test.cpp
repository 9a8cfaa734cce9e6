/*
 * Pins down how the sentinel is parsed and judged, how it ranks against the fleet breaker, and
 * what a paused loop is told. The earlier tests call read_state_at with a fixed time and a scratch
 * path, or feed combine hand-built values, so neither the clock nor the real paths matter to them.
 * The later ones write to the machine paths inside the test environment and go through
 * dispatch_pause and pause_message. Several of those build on files left by the step before, so
 * their order counts.
 */
#include "loops/pause/pause_state.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/probes.h"
#include "home/paths/paths.h"
#include "loops/pause/loops_pause.h"

namespace jiv::loops_pause {
namespace {

namespace fs = std::filesystem;
namespace fi = fleet_incident;
using jiv::testing::tree;
using jiv::testing::write_file;
using K = PauseState::Kind;

// The fixed "now" handed to read_state_at. The expiry cases sit on it and one millisecond past it,
// which pins the boundary.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The optional is dereferenced unchecked, so this helper fits only tests that run with a home
// directory.
fs::path sentinel() { return *sentinel_path(); }
fs::path breaker() { return fi::fleet_stop_path(paths::AgentsHome::from_env()); }

TEST(PauseState, TheSentinelIsCheckedInOrderAndFailsClosed) {
  std::string empty_parse_error;
  // Captures the parser's own wording for empty input, so the "empty" case below follows that text
  // instead of repeating it. ASSERT stops the test if empty text ever parses.
  ASSERT_FALSE(json_text::parse("", &empty_parse_error));
  struct Case {
    const char* name;
    std::string text;
    K kind;
    std::string error_or_message;
  };
  // Where an input has two faults, the expected error shows which check comes first: a missing who
  // is reported before a negative paused_at, and a string expires_at before a numeric reason.
  const Case cases[] = {
      {"paused", R"({"who":"ops","paused_at":5,"expires_at":null,"reason":"upgrade","extra":[1]})", K::Paused,
       "loops paused by ops: upgrade"},
      {"who-and-paused-at-only", R"({"who":"ops","paused_at":5})", K::Paused, "loops paused by ops"},
      {"expires-now", R"({"who":"ops","paused_at":5,"expires_at":1700000000000})", K::Expired, "loops are not paused"},
      {"expires-later", R"({"who":"ops","paused_at":5,"expires_at":1700000000001})", K::Paused, "loops paused by ops"},
      {"array", "[1]", K::Corrupt, "sentinel must be a JSON object"},
      {"no-who-and-bad-paused-at", R"({"paused_at":-1})", K::Corrupt, "sentinel is missing string field 'who'"},
      {"numeric-who", R"({"who":3,"paused_at":5})", K::Corrupt, "sentinel is missing string field 'who'"},
      {"negative-paused-at", R"({"who":"ops","paused_at":-1})", K::Corrupt,
       "sentinel is missing integer field 'paused_at'"},
      {"fractional-paused-at", R"({"who":"ops","paused_at":1.5})", K::Corrupt,
       "sentinel is missing integer field 'paused_at'"},
      {"no-paused-at", R"({"who":"ops"})", K::Corrupt, "sentinel is missing integer field 'paused_at'"},
      {"string-expires-at", R"({"who":"ops","paused_at":5,"expires_at":"soon","reason":3})", K::Corrupt,
       "sentinel field 'expires_at' must be an integer or null"},
      {"negative-expires-at", R"({"who":"ops","paused_at":5,"expires_at":-2})", K::Corrupt,
       "sentinel field 'expires_at' must be an integer or null"},
      {"numeric-reason", R"({"who":"ops","paused_at":5,"reason":3})", K::Corrupt,
       "sentinel field 'reason' must be a string or null"},
      {"empty", "", K::Corrupt, empty_parse_error},
      {"not-utf8", "{\"who\":\"\xff\",\"paused_at\":5}", K::Corrupt, "the sentinel is not valid UTF-8 text"},
  };
  const fs::path p = tree() / "sentinel.json";
  for (const auto& c : cases) {
    write_file(p, c.text);
    PauseState s = read_state_at(p, kNow);
    // Fatal on purpose of meaning: the fields compared below depend on the kind, so a wrong kind
    // would make those comparisons pointless.
    ASSERT_EQ(s.kind, c.kind) << c.name;
    if (c.kind == K::Corrupt) {
      EXPECT_EQ(s.error, c.error_or_message) << c.name;
      EXPECT_EQ(s.path, p) << c.name;
      EXPECT_EQ(s.message(), "loops pause sentinel corrupt at " + p.string()) << c.name;
      // The path and the error text are filled in, but what matters to a consumer of the JSON is
      // that a corrupt sentinel still reads as paused.
      EXPECT_EQ(s.json()["paused"], true) << c.name;
    } else {
      EXPECT_EQ(s.message(), c.error_or_message) << c.name;
    }
  }
}

TEST(PauseState, JsonKeepsTheVariantsKeysInOrder) {
  const fs::path p = tree() / "sentinel.json";
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {R"({"who":"ops","paused_at":5,"reason":"r"})",
       R"({"paused":true,"state":"paused","who":"ops","paused_at":5,"expires_at":null,"reason":"r"})"},
      {R"({"who":"ops","paused_at":5,"expires_at":1700000000000})",
       R"({"paused":false,"state":"expired","who":"ops","paused_at":5,"expires_at":1700000000000,"reason":null})"},
      {"[]", R"({"paused":true,"state":"corrupt","path":")" + p.string() + R"(","error":"sentinel must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    // Comparing the dumped text, not parsed values, is what makes key order and explicit nulls
    // part of the check.
    EXPECT_EQ(read_state_at(p, kNow).json().dump(), c.json) << c.text;
  }
  // A file that does not exist gives the short form, with no who, path or error keys.
  EXPECT_EQ(read_state_at(tree() / "none.json", kNow).json().dump(), R"({"paused":false,"state":"clear"})");
}

TEST(PauseState, WhatIsNotARegularBoundedFileIsCorruptWithTheReadError) {
  const fs::path dir = tree() / "a-dir";
  fs::create_directories(dir);
  // A directory exists but is no regular file, so it must not be taken for a missing sentinel,
  // which would be Clear.
  PauseState d = read_state_at(dir, kNow);
  EXPECT_EQ(d.kind, K::Corrupt);
  EXPECT_FALSE(d.error.empty());
  const fs::path big = tree() / "big.json";
  // This is well-formed JSON with valid fields, so only its size can fail it: 1048576 bytes of
  // padding plus 36 around it come to 1048612, just over the cap of 1048576.
  write_file(big, R"({"who":"ops","paused_at":5,"pad":")" + std::string(std::size_t{1} << 20, 'x') + "\"}");
  PauseState b = read_state_at(big, kNow);
  EXPECT_EQ(b.kind, K::Corrupt) << "a file past the cap is never read whole";
  EXPECT_FALSE(b.error.empty());
}

TEST(PauseState, WithoutHomeTheSentinelIsTheUsersOwnNeverASharedDirectorys) {
  // Unsets HOME for the length of this test only, through the scope object.
  jiv::testing::EnvScope no_home("HOME", std::nullopt);
  auto p = sentinel_path();
  // The password database names this user's home; no shared directory stands in.
  if (p) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a result of 0 would mean the path lies under /tmp.
    EXPECT_NE(p->string().rfind("/tmp/", 0), 0u) << p->string();
    EXPECT_EQ(p->filename(), "loops-paused.json");
  }
}

// Fills who and reason whatever the kind, so the Clear and Expired cases also show that combine
// goes by kind and not by which fields are set.
DispatchPause combined(K sentinel_kind, fi::Verdict v) {
  PauseState s;
  s.kind = sentinel_kind;
  s.who = "ops";
  s.reason = "r";
  // Replaces the whole state, since a corrupt one carries a path and an error in place of who and
  // reason.
  if (sentinel_kind == K::Corrupt) s = corrupt("/h/.jiv/loops-paused.json", "bad");
  return combine(s, std::move(v));
}

// Leaving scopes empty stands for a record that names none, which the scope checks further down
// expect to hold the defaults.
fi::IncidentRecord record(std::optional<std::string> origin, std::optional<std::string> target,
                          std::vector<std::string> scopes = {}) {
  fi::IncidentRecord r;
  r.state = "stopped";
  r.generation = 7;
  r.changed_by = "lead-1";
  r.reason = "drill";
  r.origin = std::move(origin);
  r.target = std::move(target);
  r.scopes = std::move(scopes);
  return r;
}

TEST(PauseState, CombineGivesTheSentinelPrecedence) {
  using D = DispatchPause::Kind;
  struct Case {
    const char* name;
    K sentinel;
    fi::Verdict verdict;
    D kind;
    std::string detail;
  };
  // The names give the sentinel first and the breaker second. In "expired-pause-all" the record
  // has a target, yet the expected text leaves it out, because a stop of that origin is told as
  // the loops' own pause. The "targeted-stop" case does keep it in front of the reason.
  const Case cases[] = {
      {"paused-over-unreadable", K::Paused, fi::Unavailable{"boom"}, D::LoopsPaused, "loops paused by ops: r"},
      {"paused-over-stop", K::Paused, fi::Stopped{record(std::nullopt, std::nullopt)}, D::LoopsPaused,
       "loops paused by ops: r"},
      {"corrupt-over-clear", K::Corrupt, fi::Clear{}, D::LoopsPaused,
       "loops pause sentinel corrupt at /h/.jiv/loops-paused.json"},
      {"clear-clear", K::Clear, fi::Clear{}, D::Clear, ""},
      {"expired-clear", K::Expired, fi::Clear{}, D::Clear, ""},
      {"clear-unreadable", K::Clear, fi::Unavailable{"unparseable: x"}, D::FleetStopUnavailable,
       "fleet incident state unreadable: unparseable: x"},
      {"expired-pause-all", K::Expired, fi::Stopped{record("pause-all", "session:abc")}, D::LoopsPaused,
       "loops paused by lead-1: drill"},
      {"targeted-stop", K::Clear, fi::Stopped{record("lead", "session:abc")}, D::FleetStop,
       "fleet incident stopped at generation 7: session:abc: drill"},
      {"untargeted-stop", K::Clear, fi::Stopped{record(std::nullopt, std::nullopt)}, D::FleetStop,
       "fleet incident stopped at generation 7: drill"},
  };
  for (const auto& c : cases) {
    DispatchPause d = combined(c.sentinel, c.verdict);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.detail(), c.detail) << c.name;
  }
  DispatchPause p = combined(K::Paused, fi::Clear{});
  EXPECT_EQ(p.pause_kind, "paused");
  EXPECT_EQ(combined(K::Corrupt, fi::Clear{}).pause_kind, "corrupt");
  DispatchPause f = combined(K::Clear, fi::Stopped{record(std::nullopt, std::nullopt)});
  EXPECT_EQ(f.scopes, (std::vector<std::string>{"spawns", "tests", "loops"})) << "no scopes holds the defaults";
  EXPECT_EQ(f.generation, 7u);
  // Scopes named in the record replace the defaults. It also shows that combine reports a stop
  // holding only tests; dropping such a stop is left to dispatch_pause.
  EXPECT_EQ(combined(K::Clear, fi::Stopped{record(std::nullopt, std::nullopt, {"tests"})}).scopes,
            std::vector<std::string>{"tests"});
}

TEST(PauseState, DispatchAnswersOnlyToAStopThatHoldsSpawns) {
  // Relies on the test tree starting with neither file in it.
  DispatchPause none = dispatch_pause();
  EXPECT_EQ(none.kind, DispatchPause::Kind::Clear);
  EXPECT_FALSE(is_paused());
  EXPECT_EQ(none.detail(), "");
  struct Case {
    const char* name;
    std::string record;
    bool paused;
    std::string detail;
  };
  const Case cases[] = {
      {"tests-only", R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"x","holds":["tests"]})", false, ""},
      {"no-scopes", R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"x"})", true,
       "fleet incident stopped at generation 3: x"},
      {"unreadable", "{oops", true, ""},
  };
  for (const auto& c : cases) {
    write_file(breaker(), c.record);
    EXPECT_EQ(is_paused(), c.paused) << c.name;
    // An empty detail in the table means "not compared", which leaves the unreadable case free of
    // the breaker reader's exact wording.
    if (!c.detail.empty()) {
      EXPECT_EQ(dispatch_pause().detail(), c.detail) << c.name;
    }
  }
  // Works on the breaker written by the last case in the table, so "unreadable" has to stay last.
  EXPECT_EQ(dispatch_pause().kind, DispatchPause::Kind::FleetStopUnavailable);
  // With the breaker gone, the pause checked next can come only from the sentinel.
  fs::remove(breaker());
  write_file(sentinel(), "not json");
  EXPECT_TRUE(is_paused()) << "a corrupt sentinel fails closed";
  EXPECT_EQ(dispatch_pause().detail(), "loops pause sentinel corrupt at " + sentinel().string());
}

TEST(PauseState, APausedLoopIsToldWhyElseWhatBuildItWaitsFor) {
  // The marker's file name is built from this path's text, so the subject and the marker must use
  // the same spelling, with symbolic links resolved.
  const fs::path checkout = fs::canonical(tree());
  Subject subject;
  subject.identities = {"sess-1"};
  subject.cwd = checkout;
  EXPECT_FALSE(pause_message(subject)) << "nothing holds the loop";
  const fs::path marker =
      *claims::build_waiters_dir() / (claims::encode_key(checkout.string()) + ".json");
  // Names the test's own process, which is sure to be running, and sets since_ms 5000 ms after its
  // start, so the marker is not older than the process it names.
  write_file(marker, nlohmann::json{{"pid", getpid()}, {"holder", "worktree:/w"},
                                    {"since_ms", claims::probe_pid(getpid()).start_ms + 5000}}.dump());
  EXPECT_EQ(pause_message(subject).value_or(""), "held for cargo build admission: worktree:/w is building");
  // This stop holds only loops, so dispatch_pause would call it clear; a loop is told of it all
  // the same. The build marker is still in place, which is what tests the ranking.
  write_file(breaker(), R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"op","reason":"x","holds":["loops"],"origin":"pause-all"})");
  EXPECT_EQ(pause_message(subject).value_or(""), "loops paused by op: x") << "a pause wins over the build hold";
  // Added while both the breaker and the marker remain, so the answer shows the sentinel
  // outranking the two of them.
  write_file(sentinel(), R"({"who":"ops","paused_at":1})");
  EXPECT_EQ(pause_message(subject).value_or(""), "loops paused by ops");
}

}  // namespace
}  // namespace jiv::loops_pause
