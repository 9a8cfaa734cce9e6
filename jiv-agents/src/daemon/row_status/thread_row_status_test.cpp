/*
 * Checks the report rules mostly with tables of cases, on registries built in memory by one_row.
 * The gate tests look at both the returned result and the row left behind, so a rejected report
 * must be seen to change nothing. The last test differs: it starts a real shell script in place of
 * jiv and polls its log, because the notice runs on a detached thread.
 */
#include "daemon/row_status/thread_row_status.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::daemon::thread_row_status {
namespace {

using state::InsideLegReport;
using state::InsideLegState;

// Reports built with the default stamp are 0 seconds apart, so between them only seq can let one
// supersede the other.
InsideLegReport rep(InsideLegState st, uint64_t seq, std::string at = "2026-03-01T10:00:00Z",
                    std::optional<std::string> reason = std::nullopt) {
  InsideLegReport r;
  r.state = st;
  r.seq = seq;
  r.received_at = std::move(at);
  r.reason = std::move(reason);
  return r;
}

TEST(EntryHoldsSession, ComparesTheFourSessionFieldsButNotTheHarnessSessionId) {
  using Set = void (*)(state::RegistryEntry&);
  // Each setter fills exactly one field, so a match can come only from that field.
  const Set sets[] = {[](state::RegistryEntry& r) { r.codex_session_id = "s"; },
                      [](state::RegistryEntry& r) { r.gemini_session_id = "s"; },
                      [](state::RegistryEntry& r) { r.session_id = "s"; },
                      [](state::RegistryEntry& r) { r.claude_session_uuid = "s"; }};
  for (size_t i = 0; i < std::size(sets); ++i) {
    state::RegistryEntry r;
    sets[i](r);
    EXPECT_TRUE(entry_holds_session(r, "s")) << i;
    // The comparison is exact, including case.
    EXPECT_FALSE(entry_holds_session(r, "S")) << i;
  }
  state::RegistryEntry row;
  row.harness_session_id = "s";
  EXPECT_FALSE(entry_holds_session(row, "s"));
}

TEST(Supersedes, HigherSeqOrMoreThan120SecondsLater) {
  // The rows with an unreadable stamp on either side have a lower seq, so neither rule can accept
  // them, even where the other stamp is an hour later.
  struct Case {
    uint64_t prior_seq;
    const char* prior_at;
    uint64_t seq;
    const char* at;
    bool want;
  } cases[] = {
      {7, "2026-03-01T10:00:00Z", 8, "2026-03-01T09:00:00Z", true},   // seq alone decides
      {7, "2026-03-01T10:00:00Z", 7, "2026-03-01T10:00:10Z", false},  // 10 s later
      {7, "2026-03-01T10:00:00Z", 7, "2026-03-01T10:02:00Z", false},  // exactly 120 s
      {7, "2026-03-01T10:00:00Z", 7, "2026-03-01T10:02:01Z", true},   // 121 s
      {7, "2026-03-01T10:00:00Z", 3, "2026-03-01T11:00:00Z", true},   // lower seq, much later
      {7, "2026-03-01T10:00:00Z", 3, "garbled", false},
      {7, "2026-03-01 10:00:00", 3, "2026-03-01T11:00:00Z", false},
      {7, "2026-03-01T10:00:00Z", 7, "2026-03-01T09:00:00Z", false},  // earlier counts as 0
  };
  // Both reports are in the same state throughout, so the outcome rests on seq and time alone.
  for (const auto& c : cases)
    EXPECT_EQ(
        supersedes(rep(InsideLegState::Working, c.prior_seq, c.prior_at), rep(InsideLegState::Working, c.seq, c.at)),
        c.want)
        << c.prior_seq << " " << c.seq << " " << c.at;
}

TEST(JournalsTransition, NewStateOrNewBlockedReason) {
  using S = InsideLegState;
  // The stamp "t" is only a filler, as journals_transition reads no times. The last row shows that
  // a changed reason matters for blocked reports and not for done ones.
  struct Case {
    std::optional<InsideLegReport> prior;
    InsideLegReport next;
    bool want;
  } cases[] = {
      {std::nullopt, rep(S::Working, 1), true},
      {rep(S::Working, 1), rep(S::Working, 2), false},
      {rep(S::Working, 1), rep(S::Done, 2), true},
      {rep(S::Blocked, 1, "t", "a"), rep(S::Blocked, 2, "t", "b"), true},
      {rep(S::Blocked, 1, "t", "a"), rep(S::Blocked, 2, "t", "a"), false},
      {rep(S::Blocked, 1), rep(S::Blocked, 2, "t", "a"), true},
      {rep(S::Blocked, 1), rep(S::Blocked, 2), false},
      {rep(S::Done, 1, "t", "a"), rep(S::Done, 2, "t", "b"), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(journals_transition(cases[i].prior, cases[i].next), cases[i].want) << i;
}

// Puts a row with another session first, so the gate has to search past it and the row under test
// is at index 1.
state::Registry one_row(std::optional<InsideLegReport> prior, std::optional<uint32_t> role = std::nullopt) {
  state::Registry reg;
  state::RegistryEntry other;
  other.name = "other";
  other.session_id = "x";
  reg.agents.push_back(other);
  state::RegistryEntry row;
  row.name = "a";
  row.claude_session_uuid = "s";
  row.inside_leg = std::move(prior);
  row.role_level = role;
  // The screen state is filled in so that a test can see whether the gate cleared it.
  state::ScreenStateReport screen;
  screen.state = "idle";
  row.screen_state = screen;
  reg.agents.push_back(row);
  return reg;
}

TEST(Gate, BadgesJournalAndPosture) {
  using S = InsideLegState;
  // In the accepted rows with a prior report the seq rises, so the filler stamp "t" is never
  // parsed. The stale row has seq 5 on both sides and equal stamps, so it is refused although a
  // newly blocked row would otherwise raise a badge. The role zero row also shows a given reason,
  // "shipped", taking the place of the state word.
  struct Case {
    const char* what;
    std::optional<InsideLegReport> prior;
    std::optional<uint32_t> role;
    InsideLegReport next;
    bool applied, journal;
    std::optional<Badge> badge;
  } cases[] = {
      {"first blocked", std::nullopt, std::nullopt, rep(S::Blocked, 1), true, true, Badge{"blocked", false}},
      {"working to done", rep(S::Working, 1), std::nullopt, rep(S::Done, 2), true, true, Badge{"done", true}},
      {"done with a role", rep(S::Working, 1), 1u, rep(S::Done, 2), true, true, std::nullopt},
      {"done, role zero", rep(S::Working, 1), 0u, rep(S::Done, 2, "t", "shipped"), true, true, Badge{"shipped", true}},
      {"blocked, new reason", rep(S::Blocked, 1, "t", "a"), std::nullopt, rep(S::Blocked, 2, "t", "b"), true, true,
       std::nullopt},
      {"working again", rep(S::Working, 1), std::nullopt, rep(S::Working, 2), true, false, std::nullopt},
      {"stale", rep(S::Working, 5), std::nullopt, rep(S::Blocked, 5), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reg = one_row(c.prior, c.role);
    auto next = c.next;
    auto g = gate_inside_leg_onto_row_journaled(reg, "s", next);
    EXPECT_EQ(g.applied, c.applied) << c.what;
    EXPECT_EQ(g.journal, c.journal) << c.what;
    EXPECT_EQ(g.badge.has_value(), c.badge.has_value()) << c.what;
    // The presence check above does not stop the test, so both badges must exist before they are
    // read.
    if (g.badge && c.badge) {
      EXPECT_EQ(g.badge->text, c.badge->text) << c.what;
      EXPECT_EQ(g.badge->done, c.badge->done) << c.what;
    }
    const auto& row = reg.agents[1];
    if (c.applied) {
      // Whole reports can be compared because no case has a posture, so the gate carries nothing
      // over into the stored one.
      EXPECT_EQ(row.inside_leg, std::optional(next)) << c.what;
      EXPECT_FALSE(row.screen_state) << c.what;
    } else {
      // A refused report must leave both the old report and the screen state in place.
      EXPECT_EQ(row.inside_leg, c.prior) << c.what;
      EXPECT_TRUE(row.screen_state) << c.what;
    }
    // The row of the other session must not take the report in any case.
    EXPECT_FALSE(reg.agents[0].inside_leg) << c.what;
  }
}

TEST(Gate, PostureCarriesForwardUntilReplaced) {
  // The second report has no posture and must inherit this one; the third brings its own, which
  // must win.
  auto prior = rep(InsideLegState::Working, 1);
  prior.posture = state::ObservedPosture{"observed", "ro", "never"};
  auto reg = one_row(prior);
  gate_inside_leg_onto_row_journaled(reg, "s", rep(InsideLegState::Working, 2));
  EXPECT_EQ(reg.agents[1].inside_leg->posture, prior.posture);
  // The row already holds seq 2 from the call above, so this report needs a higher number to be
  // accepted.
  auto next = rep(InsideLegState::Working, 3);
  next.posture = state::ObservedPosture{"observed", "rw", "ask"};
  gate_inside_leg_onto_row_journaled(reg, "s", next);
  EXPECT_EQ(reg.agents[1].inside_leg->posture, next.posture);
}

TEST(Gate, NoRowChangesNothing) {
  auto reg = one_row(std::nullopt);
  // A full copy is compared afterwards, so a change to any compared field of either row would
  // show.
  auto before = reg;
  auto g = gate_inside_leg_onto_row_journaled(reg, "nobody", rep(InsideLegState::Blocked, 1));
  EXPECT_FALSE(g.applied);
  EXPECT_FALSE(g.badge);
  EXPECT_EQ(reg, before);
}

TEST(ToastScript, BackslashesDoubleBeforeQuotesAreEscaped) {
  // The text is a, backslash, quote, b. The backslash becomes two and the quote gains one, which
  // leaves three backslashes before the quote. The name comes first in the call but last in the
  // script, as the title.
  EXPECT_EQ(toast_script("n\"x", "a\\\"b"), R"(display notification "a\\\"b" with title "n\"x")");
}

// The blocked badge starts `jiv inbox notify <name> <text>`; the stand-in jiv logs its arguments.
TEST(NotifyBadge, BlockedRunsTheOperatorNoticeOnlyWhenSwitchedOn) {
  auto log = testing::tree() / "jiv.log";
  auto jiv = testing::tree() / "jiv";
  // The script writes a bar after each argument and the newline last, so a newline in the log
  // means the record is complete.
  testing::write_file(jiv,
                      "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log.string() + "'\necho >> '" + log.string() + "'\n");
  // The file needs the execute permission before it can be started as a program.
  std::filesystem::permissions(jiv, std::filesystem::perms::owner_all);
  // The hermetic switch makes the done call below return before it starts osascript.
  testing::EnvScope env({{"JIV_BIN", jiv.string()}, {"JIV_TEST_HERMETIC", "1"}});
  notify_badge("quiet", "off", false, false, true);  // blocked notices switched off
  notify_badge("toast", "done", true, true, true);   // done never reaches jiv
  notify_badge("alpha", "needs \"input\"", false, true, false);
  std::string got;
  // The notice is not waited for by its caller, so the log is polled up to 500 times at 10 ms,
  // about 5 seconds, before the test gives up.
  for (int i = 0; i < 500 && got.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = testing::read_file(log);
  }
  // The quotes arrive unescaped, since only the toast script escapes its text. The comparison
  // covers the whole log, so an extra record from the first two calls would fail it if already
  // written.
  EXPECT_EQ(got, "inbox|notify|alpha|needs \"input\"|\n");
}

}  // namespace
}  // namespace jiv::daemon::thread_row_status
