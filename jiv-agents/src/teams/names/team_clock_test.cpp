// Lead clocks: which clock a manifest continues, stamping on a beat, and the
// lead's view of its manifest.
#include "teams/names/team_clock.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "lead/termination/lead_termination.h"
#include "home/paths/paths.h"
#include "teams/names/team_binding.h"

namespace jiv::team_names::clock_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using lead_termination::LeadManifest;

// The same place below the test's home where the agents' store lives; the binding test further
// down puts its registry path beside it.
fs::path store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

// Only the fields the clock looks at are set; the rest keep their defaults.
LeadManifest manifest(std::string scope, std::string session, std::string created, std::string term = "") {
  LeadManifest m;
  m.scope = std::move(scope);
  m.harness_session_id = std::move(session);
  m.created_at = std::move(created);
  m.term = std::move(term);
  return m;
}

// The update time is left empty, so a test can tell from it that a stamp touched the record.
TeamNameRecord named(std::string name, std::optional<LeadClock> lead = std::nullopt) {
  TeamNameRecord r;
  r.name = std::move(name);
  r.generation = 1;
  r.lead = std::move(lead);
  return r;
}

// Writes the encoded store straight to disk, so the tests start from a known file without going
// through the locked update they examine.
void put(const Store& s) { t::write_file(store(), encode_store(s)); }

// The result is one of the two inputs exactly as written, which is why the first case, a tie,
// expects the +02:00 form back. In the last two cases at least one side is no timestamp, so bytes
// decide: "2" sorts before "z", and "a" before "b".
TEST(LeadClock, EarlierComparesInstantsAndElseBytes) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"2026-01-01T10:00:00+02:00", "2026-01-01T08:00:00Z", "2026-01-01T10:00:00+02:00"},  // same instant
      {"2026-01-01T08:00:00Z", "2026-01-01T10:00:00+02:00", "2026-01-01T08:00:00Z"},
      {"2026-01-01T09:30:00+02:00", "2026-01-01T08:00:00Z", "2026-01-01T09:30:00+02:00"},  // 07:30Z
      {"2026-01-01T08:00:00Z", "2026-01-01T07:59:59Z", "2026-01-01T07:59:59Z"},
      {"zzz", "2026-01-01T08:00:00Z", "2026-01-01T08:00:00Z"},
      {"b", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts_earlier(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// a and b carry clocks of the same session and the same arming time but with different starts, so
// the start alone tells which of them was found. c belongs to another session and has no arming
// time.
TEST(LeadClock, TheClockOfAManifest) {
  std::map<std::string, TeamNameRecord> records;
  records["a"] = named("ada", LeadClock{"s1", "a", "2026-01-01T00:00:00Z", "2025-12-01T00:00:00Z", std::nullopt});
  records["b"] = named("bea", LeadClock{"s1", "b", "2026-01-01T00:00:00Z", "2025-11-01T00:00:00Z", std::nullopt});
  records["c"] = named("cy", LeadClock{"s2", "c", "", "2025-01-01T00:00:00Z", std::nullopt});
  struct Case {
    LeadManifest m;
    std::optional<std::string> started;  // the found clock's start, none when no clock is found
  } cases[] = {
      // Equal armed_at in two records: the first in key order wins, and over its own scope
      // only the manifest that armed it continues.
      {manifest("a", "s1", "2026-01-01T00:00:00Z"), "2025-12-01T00:00:00Z"},
      {manifest("a", "s1", "2026-01-01T00:00:01Z"), std::nullopt},
      // Over another scope: a manifest written at or after the arming continues the tenure.
      {manifest("q", "s1", "2026-01-01T00:00:00Z"), "2025-12-01T00:00:00Z"},
      {manifest("q", "s1", "2026-01-02T00:00:00Z"), "2025-12-01T00:00:00Z"},
      {manifest("q", "s1", "2025-12-31T23:59:59Z"), std::nullopt},
      {manifest("q", "s1", ""), std::nullopt},
      {manifest("a", "   ", "2026-01-01T00:00:00Z"), std::nullopt},
      // A clock without an arming time is never found.
      {manifest("c", "s2", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto clock = clock_for(records, c.m);
    // A clock that is found but wrong would show another start, so comparing starts checks both
    // the choice and the refusal.
    EXPECT_EQ(clock ? std::optional<std::string>(clock->started_at) : std::nullopt, c.started)
        << c.m.scope << " " << c.m.created_at;
  }
}

// Follows one lead, s1, through its first stamp, repeated stamps, a rescope and a restart. Each
// step builds on the store the previous one left, so the order matters.
TEST(LeadClock, StampingKeepsTheTenureAcrossARescopeAndTheTermByPrecedence) {
  Store s;
  s.teams["a"] = named("ada");
  s.teams["a"].pending_succession = PendingSuccession{"ada", std::nullopt, "old", std::string("s0"), "t0"};
  s.teams["b,c"] = named("bea");
  put(s);
  const std::string t1 = "2026-01-01T00:00:00Z", t2 = "2026-01-02T00:00:00Z";
  ASSERT_TRUE(stamp_lead(store(), manifest("a", "s1", t1), std::nullopt));
  auto doc = read(store());
  ASSERT_TRUE(doc && doc->teams.at("a").lead);
  // Copied out, since later stamps replace the clock in the store.
  const LeadClock first = *doc->teams.at("a").lead;
  EXPECT_EQ(first.session, "s1");
  EXPECT_EQ(first.scope, "a");
  EXPECT_EQ(first.armed_at, t1);
  // No clock existed before, so the tenure starts at the manifest's own creation time.
  EXPECT_EQ(first.started_at, t1);
  EXPECT_FALSE(first.term);
  EXPECT_FALSE(doc->teams.at("a").updated_at.empty());
  EXPECT_TRUE(doc->teams.at("a").pending_succession) << "a stamp leaves the succession to the binding";

  struct TermCase {
    std::optional<std::string> passed;
    std::string in_manifest;
    std::optional<std::string> want;
  } terms[] = {{"given", "manifest", "given"}, {std::nullopt, "manifest", "manifest"}, {std::nullopt, "", "manifest"}};
  // The order of these cases counts. The last one passes no term and has none in its manifest, so
  // it must find the "manifest" that the case before it stored; all three reuse t1, which keeps
  // them within the same tenure.
  for (const auto& c : terms) {
    ASSERT_TRUE(stamp_lead(store(), manifest("a", "s1", t1, c.in_manifest), c.passed));
    EXPECT_EQ(read(store())->teams.at("a").lead->term, c.want) << c.in_manifest;
  }

  // The lead's new manifest over its new scope, written after the clock was armed, keeps the start.
  ASSERT_TRUE(stamp_lead(store(), manifest("c, b", "s1", t2), std::nullopt));
  // The manifest says "c, b", but the record is found under the canonical key "b,c", and the clock
  // stores that form too.
  const LeadClock moved = *read(store())->teams.at("b,c").lead;
  EXPECT_EQ(moved.scope, "b,c");
  EXPECT_EQ(moved.armed_at, t2);
  // The clock over a was armed at t1 and this manifest is from t2, so the tenure goes on: armed_at
  // moves to t2 while started_at stays at t1.
  EXPECT_EQ(moved.started_at, t1);
  // Neither the call nor the new manifest gave a term, so it came along from the clock over a.
  EXPECT_EQ(moved.term, std::optional<std::string>("manifest"));
  // One written before the latest arming starts a new tenure.
  ASSERT_TRUE(stamp_lead(store(), manifest("a", "s1", "2025-06-01T00:00:00Z"), std::nullopt));
  // The session's latest clock is now the one over "b,c", armed at t2. June 2025 lies before that,
  // so nothing is continued, even though a's record still holds an older clock of the same
  // session.
  EXPECT_EQ(read(store())->teams.at("a").lead->started_at, "2025-06-01T00:00:00Z");

  // The binding hands the succession over once; the clock stays.
  auto taken = bind_and_refresh(store(), store().parent_path() / "registry.json", "a", {});
  // The test wrote no registry, so there is no live lead to bind; the succession is handed over
  // all the same.
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(taken->has_value());
  taken = bind_and_refresh(store(), store().parent_path() / "registry.json", "a", {});
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  EXPECT_TRUE(read(store())->teams.at("a").lead);
}

// Covers the two ways a stamp succeeds without leaving a clock, and the one where it fails: a
// store that cannot be decoded.
TEST(LeadClock, AStampWithoutARecordOrASessionAddsNoClock) {
  // Without a session or a creation time nothing is even written.
  ASSERT_TRUE(stamp_lead(store(), manifest("a", " ", "2026-01-01T00:00:00Z"), std::nullopt));
  ASSERT_TRUE(stamp_lead(store(), manifest("a", "s1", ""), std::nullopt));
  // The early return comes before the lock and the write, so the store file was never created.
  EXPECT_FALSE(fs::exists(store()));
  Store s;
  s.teams["a"] = named("ada");
  put(s);
  // Stamping never creates a record. For a scope that has none it succeeds, and the only record,
  // a, gets no clock either.
  ASSERT_TRUE(stamp_lead(store(), manifest("zz", "s1", "2026-01-01T00:00:00Z"), std::nullopt));
  auto doc = read(store());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->teams.size(), 1u);
  EXPECT_FALSE(doc->teams.at("a").lead);
  // A damaged store must be reported and left alone, since writing over it would lose whatever
  // could still be recovered by hand.
  t::write_file(store(), "{");
  auto bad = stamp_lead(store(), manifest("a", "s1", "2026-01-01T00:00:00Z"), std::nullopt);
  ASSERT_FALSE(bad);
  // rfind from position 0 is a starts-with test; the rest of the message, with the path, is left
  // open.
  EXPECT_EQ(bad.error().rfind("team names malformed at ", 0), 0u) << bad.error();
  EXPECT_EQ(t::read_file(store()), "{");
}

// A check-in must not stop because its clock could not be stamped, so each problem ends as a
// warning and an empty result. The good manifest comes first, to show that success is silent.
TEST(LeadClock, TheBeatWarnsAndGoesOn) {
  Store s;
  s.teams["a"] = named("ada");
  put(s);
  const fs::path file = t::tree() / "space/leads/a.md";
  t::write_file(
      file, "---\njiv_id: team-a-1\nscope: a\nharness_session_id: s1\ncreated_at: 2026-01-01T00:00:00Z\n---\nbody\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stamp_beat_lead(store(), file), std::optional<std::string>("s1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(store())->teams.at("a").lead->armed_at, "2026-01-01T00:00:00Z");

  const fs::path plain = t::tree() / "space/leads/b.md";
  t::write_file(plain, "no front matter\n");
  // One case for each point where a beat gives up before stamping: the path was refused, the text
  // has no front matter, the file is missing.
  struct Case {
    Result<fs::path, std::string> manifest;
    std::string warning;
  } cases[] = {
      {Err(std::string("unsafe lead scope for manifest path: \"..\"")),
       "unsafe lead scope for manifest path: \"..\""},
      {plain, plain.string() + ": no frontmatter"},
      {t::tree() / "space/leads/none.md", (t::tree() / "space/leads/none.md").string() + ": "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stamp_beat_lead(store(), c.manifest), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the reason for a failed read comes from the reading
    // code and is not fixed here.
    EXPECT_EQ(err.rfind("lead-checkin: WARNING: lead clock not stamped: " + c.warning, 0), 0u) << err;
  }
}

// The store is written where the view looks for it, in the agents home taken from the environment.
// The clock sits over a and the manifest is for b, so the view has to follow the session across
// scopes.
TEST(LeadClock, TheLeadSeesItsTenureFromTheClock) {
  Store s;
  s.teams["a"] = named("ada", LeadClock{"s1", "a", "2026-01-01T00:00:00Z", "2025-12-01T00:00:00Z", "q1"});
  t::write_file(paths::AgentsHome::from_env_opt()->path() / "team_names.json", encode_store(s));
  LeadManifest later = manifest("b", "s1", "2026-02-01T00:00:00Z");
  // A field the clock knows nothing of, set to show that the view copies the rest of the manifest
  // untouched.
  later.jiv_id = "j-1";
  const LeadManifest seen = lead_view(later);
  EXPECT_EQ(seen.created_at, "2025-12-01T00:00:00Z");
  EXPECT_EQ(seen.term, "q1");
  EXPECT_EQ(seen.jiv_id, "j-1");
  // A term in the manifest wins; the clock's q1 only fills a gap.
  EXPECT_EQ(lead_view(manifest("b", "s1", "2026-02-01T00:00:00Z", "own")).term, "own");
  // No clock for the manifest: unchanged.
  EXPECT_EQ(lead_view(manifest("b", "s2", "2026-02-01T00:00:00Z")).created_at, "2026-02-01T00:00:00Z");
}

}  // namespace
}  // namespace jiv::team_names::clock_tests
