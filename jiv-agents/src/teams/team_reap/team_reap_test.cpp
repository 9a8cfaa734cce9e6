// The manifest window, the holder verdict's outcomes with their evidence, and
// the transcript age, over fixture rosters and transcripts.
#include "teams/team_reap/team_reap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"

namespace jiv::team_reap {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;
using K = HolderVerdict::Kind;

// The full id names the transcript file, while its first eight characters, 0a1b2c3d, are the row
// key that the evidence strings quote.
const std::string kSession = "0a1b2c3d-1111-2222-3333-444455556666";

// For literals that parse only: the optional is dereferenced unchecked, and doing that to an empty
// one is undefined behaviour.
std::chrono::system_clock::time_point at(const char* stamp) { return *time_text::parse_rfc3339(stamp); }

TEST(TeamOutlivedWindow, ComparesWholeSecondsSinceCreatedAt) {
  // With a 3600 s window the limit falls at 11:00:00Z, so the first two cases sit on either side
  // of it.
  const auto now = at("2026-03-01T12:00:00Z");
  const struct {
    std::string manifest;
    Window want;
  } cases[] = {
      {"created_at: 2026-03-01T11:00:00Z\n", Window::Within},          // 3600 s, the window itself
      {"created_at: 2026-03-01T10:59:59Z\n", Window::Outlived},        // one second past
      {"created_at: \"2026-03-01T10:59:59.900Z\"\n", Window::Within},  // 3600.1 s is 3600 whole seconds
      {"created_at: 2026-03-01T13:00:00+02:00\n", Window::Within},     // an offset, an hour ago
      {"created_at: 2026-03-02T00:00:00Z\n", Window::Within},          // ahead of the clock
      {"created_at: yesterday\n", Window::Unknown},
      {"created_at:\n", Window::Unknown},
      {"scope: api\n", Window::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(team_outlived_window(c.manifest, now, 3600), c.want) << c.manifest;
}

// Every field but the rows keeps its default; a test that wants a partial listing adds the
// warnings itself.
ClaudeAgentsSnapshot roster(std::vector<ClaudeAgentRow> rows) {
  ClaudeAgentsSnapshot s;
  s.rows = std::move(rows);
  return s;
}

// Keyed by the start of kSession, so a verdict asked for that session finds this row. Without a
// pid only the state can speak.
ClaudeAgentRow row(const char* state, std::optional<std::uint32_t> pid = std::nullopt) {
  auto r = ClaudeAgentRow::make(kSession.substr(0, 8), state);
  r.pid = pid;
  return r;
}

// A pid that named a process this test started and reaped: provably gone.
std::uint32_t gone_pid() {
  pid_t p = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process. The parent then waits, because an unreaped child stays a zombie and its pid would
  // still exist.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

TEST(HolderVerdict, EachOutcomeCarriesItsEvidence) {
  // Taken once, since the same number goes into both the row and the expected evidence.
  const std::uint32_t gone = gone_pid();
  const TranscriptAge quiet_10 = [](const std::string&) { return std::optional<std::uint64_t>(10); };
  const TranscriptAge quiet_500 = [](const std::string&) { return std::optional<std::uint64_t>(500); };
  const TranscriptAge none = [](const std::string&) { return std::optional<std::uint64_t>(); };
  auto partial = roster({});
  // The warning alone sets this apart from the clean empty roster, which with the same 10 s age
  // yields Presence.
  partial.warnings = {"account b: listing timed out"};
  const struct {
    const char* what;
    std::optional<std::string> harness;
    ClaudeAgentsSnapshot snap;
    // The death witness cases use a transcript quiet for just 10 s, so they also show that recent
    // activity does not override what the roster says.
    TranscriptAge age;
    K kind;
    std::string evidence;
  } cases[] = {
      {"stopped", std::nullopt, roster({row("stopped")}), quiet_10, K::DeathWitness,
       "row 0a1b2c3d present, state stopped"},
      {"done", "claude", roster({row("done")}), quiet_10, K::DeathWitness, "row 0a1b2c3d present, state done"},
      {"failed", std::nullopt, roster({row("failed")}), quiet_10, K::DeathWitness,
       "row 0a1b2c3d present, state failed"},
      {"pid gone", std::nullopt, roster({row("running", gone)}), quiet_10, K::DeathWitness,
       "row 0a1b2c3d pid " + std::to_string(gone) + " is gone"},
      {"running", std::nullopt, roster({row("running", static_cast<std::uint32_t>(::getpid()))}), none, K::Presence,
       "roster running"},
      {"listed without a state", std::nullopt,
       roster({ClaudeAgentRow::make(kSession.substr(0, 8), std::nullopt)}), none, K::Presence, "roster listed"},
      {"absent, quiet within", std::nullopt, roster({}), quiet_10, K::Presence, "transcript quiet 10s <= 300s"},
      {"absent, quiet beyond", std::nullopt, roster({}), quiet_500, K::NoProof,
       "absent from the roster; transcript quiet 500s > window 300s; silence is not death"},
      {"absent, no transcript", std::nullopt, roster({}), none, K::NoProof, "transcript not found"},
      {"unreadable", std::nullopt, ClaudeAgentsSnapshot::make_unknown("claude failed"), quiet_10, K::NoProof,
       "roster unreadable"},
      {"partial", std::nullopt, partial, quiet_10, K::NoProof, "roster partial: account b: listing timed out"},
      {"codex", "codex", roster({row("stopped")}), quiet_10, K::NoProof, "no death witness for harness codex"},
  };
  for (const auto& c : cases) {
    const auto v = holder_verdict(c.harness, kSession, c.snap, c.age, 300);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.evidence, c.evidence) << c.what;
  }
  // No session gives no roster key: a clean roster is no witness of absence.
  const auto blank = holder_verdict(std::nullopt, "", roster({}), quiet_500, 300);
  // The same empty roster and 500 s age give NoProof when there is a session id, so the blank id
  // alone changes the outcome.
  EXPECT_EQ(blank.kind, K::Presence);
  EXPECT_EQ(blank.evidence, "roster listed");
}

TEST(TranscriptAgeNow, SecondsSinceTheTranscriptChanged) {
  const fs::path projects = t::tree() / "projects";
  // Has to stay in force for both readings below, as transcript_age_now takes no directory
  // argument.
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}});
  // Must run before the file is written, or there would be a transcript to find.
  EXPECT_EQ(transcript_age_now(kSession), std::nullopt) << "no transcript";
  const fs::path file = projects / "-work-x" / (kSession + ".jsonl");
  t::write_file(file, "{}\n");
  // File times count on file_clock, whose epoch may differ from that of system_clock, hence the
  // conversion.
  const auto mtime = std::chrono::file_clock::from_sys(at("2026-03-01T12:00:00Z"));
  // Set after the write, which would itself move the modification time to the present.
  fs::last_write_time(file, mtime);
  // From 12:00:00 to 12:07:30 is 7 * 60 + 30 = 450 seconds.
  time_text::testing::FixedClock clock(at("2026-03-01T12:07:30Z"));
  EXPECT_EQ(transcript_age_now(kSession), 450u);
}

}  // namespace
}  // namespace jiv::team_reap
