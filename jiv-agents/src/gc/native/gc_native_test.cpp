/*
 * Checks the outcomes of session retirement per harness, the death and drift reading of Claude
 * rows, and the effects that end up in a reap receipt. The Claude cases are tables that run on
 * roster snapshots built in memory and a fake remover, so no real listing or removal takes place.
 * The Codex and cursor-agent cases work on real things instead: an index file in the test tree and
 * a live child process. Tests that install the surface remover clear it again after staging, since
 * the registration outlives the call that made it.
 */
#include "gc/native/gc_native.h"

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "registry/receipt/receipt.h"

namespace jiv::gc_native {
namespace {

namespace fs = std::filesystem;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Builds a row with no pid, mux reference or substrate; tests add those fields when a branch
// depends on them. The empty default short_id makes the Claude id come from the session id.
state::RegistryEntry row(std::string harness, std::optional<std::string> sid, std::string short_id = "") {
  state::RegistryEntry r;
  r.name = "w1";
  r.harness = std::move(harness);
  r.harness_session_id = std::move(sid);
  r.short_id = std::move(short_id);
  return r;
}

// Every listed id gets the state running. Passing a warning turns the list into one that can no
// longer prove a row absent.
ClaudeAgentsSnapshot listing(std::vector<std::string> ids, std::vector<std::string> warnings = {}) {
  ClaudeAgentsSnapshot s;
  for (auto& id : ids) s.rows.push_back(ClaudeAgentRow::make(id, "running"));
  s.warnings = std::move(warnings);
  return s;
}

TEST(GcNative, ClaudeCascade) {
  // The roster before the call, the remover's answer and the roster after it are set separately,
  // so each exit of the Claude branch can be reached alone. The field removes holds how often the
  // remover must have run.
  struct Case {
    const char* name;
    state::RegistryEntry row;
    ClaudeAgentsSnapshot before;
    std::optional<std::string> remover_error;
    ClaudeAgentsSnapshot after;
    std::string word;
    std::string detail;
    int removes;
  };
  // With an empty short_id the id becomes the first 8 characters, 0b5c9e2a, which the empty roster
  // of its case does not list.
  auto pane = row("claude", "0b5c9e2a-6f1d", "");
  pane.substrate = "pane";
  // Two cases differ by a single warning. With zz listed and no warning, ab12 is provably absent
  // and the remover runs 0 times; with an empty list and one warning, absence is unproven, the
  // remover runs once, and the empty list read afterwards gives confirmed-removed.
  const Case cases[] = {
      {"removed and proven",
       row("claude", "x", "ab12"),
       listing({"ab12"}),
       {},
       listing({}),
       "confirmed-removed",
       "",
       1},
      {"absent already",
       row("claude", "x", "ab12"),
       listing({"zz"}),
       {},
       listing({}),
       "confirmed-already-absent",
       "claude row ab12 already absent",
       0},
      {"warnings prove nothing",
       row("claude", "x", "ab12"),
       listing({}, {"acct b unreadable"}),
       {},
       listing({}),
       "confirmed-removed",
       "",
       1},
      {"rm refused", row("claude", "x", "ab12"), listing({"ab12"}), "claude rm exited 1: busy", listing({"ab12"}),
       "failed", "claude rm exited 1: busy", 1},
      {"survives",
       row("claude", "x", "ab12"),
       listing({"ab12"}),
       {},
       listing({"ab12"}),
       "failed",
       "claude row ab12 survives successful claude rm",
       1},
      {"unreadable after",
       row("claude", "x", "ab12"),
       listing({"ab12"}),
       {},
       ClaudeAgentsSnapshot::make_unknown("timeout"),
       "kept",
       "claude post-removal list unreadable: timeout",
       1},
      {"no id",
       row("claude", std::nullopt, ""),
       listing({}),
       {},
       listing({}),
       "failed",
       "claude cascade has no short id and no session id",
       0},
      {"pane row not listed", pane, listing({}), {}, listing({}), "not-applicable", "", 0},
  };
  for (const auto& c : cases) {
    int removes = 0;
    std::string removed_id;
    auto out = cascade_harness_session_result_with(
        c.row, &c.before, [&] { return c.after; },
        [&](const std::string& id) {
          ++removes;
          removed_id = id;
          return c.remover_error;
        });
    EXPECT_EQ(out.word(), c.word) << c.name;
    EXPECT_EQ(out.detail, c.detail) << c.name;
    EXPECT_EQ(removes, c.removes) << c.name;
    // Rows that reach the remover carry both session id x and short id ab12, so this shows that
    // the short id wins.
    if (removes) {
      EXPECT_EQ(removed_id, "ab12") << c.name;
    }
  }
}

// Covers the three verdict kinds. In these rows a status of Exited gives dead, the test's own pid
// gives live, and a Live status without a pid gives unknown, which is the one kind where the
// roster's evidence is used.
TEST(GcNative, RowDeathAndDriftFollowsTheVerdictThenTheRoster) {
  testing::ChildProcesses kids;
  // A pid that was reaped: signalling it reports no such process.
  pid_t gone = ::fork();
  // _exit ends the forked copy at once, without running the exit handlers or flushing the buffers
  // it inherited from the test process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The test's own pid is certain to be running for as long as the checks last.
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Makes a roster of one row, with the pid left out unless a case needs the pid check.
  auto with = [](std::string id, std::optional<std::string> state, std::optional<std::uint32_t> pid = std::nullopt) {
    ClaudeAgentsSnapshot s;
    auto r = ClaudeAgentRow::make(std::move(id), std::move(state));
    r.pid = pid;
    s.rows.push_back(r);
    return s;
  };
  struct Case {
    const char* what;
    state::RegistryEntry row;
    ClaudeAgentsSnapshot roster;
    DeathAndDrift want;
  };
  // The session id abcdef12-3456 shortens to abcdef12, so a roster row under that id matches and
  // one under 99999999 does not.
  auto claude = [](std::optional<std::uint32_t> pid, state::AgentStatus status = state::AgentStatus::Live) {
    auto r = row("claude", "abcdef12-3456", "");
    r.pid = pid;
    r.status = status;
    return r;
  };
  // Clears harness altogether, so the row counts as claude through legacy_provider alone.
  auto legacy = claude(std::nullopt);
  legacy.harness.reset();
  legacy.legacy_provider = "claude";
  const std::string gone_pid = std::to_string(gone);
  // Each roster is chosen to disagree with the verdict where that matters: the Exited row is
  // listed as running and still counts as dead, while a live row listed as stopped produces drift
  // and no evidence. The idle cases get past the state words, so their result rests on the pid.
  std::vector<Case> cases = {
      {"codex gets nothing whatever the roster says", row("codex", "abcdef12-3456"), with("abcdef12", "stopped"), {}},
      {"a dead verdict stands", claude(std::nullopt, state::AgentStatus::Exited), with("abcdef12", "running"),
       {"registry status Exited", std::nullopt}},
      {"live, the roster agrees", claude(self), with("abcdef12", "running"), {}},
      {"live, the roster says stopped", claude(self), with("abcdef12", "stopped"),
       {std::nullopt, "jiv says Live(\"jiv rows\"); vendor word 'stopped' says Finished(\"vendor word 'stopped'\")"}},
      {"live, the roster lacks the row", claude(self), with("99999999", "stopped"), {}},
      {"unknown, stopped", claude(std::nullopt), with("abcdef12", "stopped"), {"row abcdef12 present, state stopped", std::nullopt}},
      {"unknown by the legacy provider, done", legacy, with("abcdef12", "done"), {"row abcdef12 present, state done", std::nullopt}},
      {"unknown, the roster pid is gone", claude(std::nullopt), with("abcdef12", "idle", static_cast<std::uint32_t>(gone)),
       {"row abcdef12 pid " + gone_pid + " is gone", std::nullopt}},
      {"unknown, the roster pid lives", claude(std::nullopt), with("abcdef12", "idle", self), {}},
      {"unknown, no roster row", claude(std::nullopt), with("99999999", "stopped"), {}},
  };
  for (const auto& c : cases) {
    const DeathAndDrift got = row_death_and_drift(c.row, c.roster);
    EXPECT_EQ(got.evidence, c.want.evidence) << c.what;
    EXPECT_EQ(got.drift, c.want.drift) << c.what;
  }
}

// Runs the same removal twice on a two-line index. The first call takes out t-1 and must leave the
// t-2 line unchanged; the second finds nothing and reports the row as already absent.
TEST(GcNative, CodexCascadeEditsTheIndexOfTheCodexHome) {
  testing::EnvScope env("CODEX_HOME", (tree() / "codex").string());
  write_file(tree() / "codex" / "session_index.jsonl", R"({"session_id":"t-1"})"
                                                       "\n"
                                                       R"({"session_id":"t-2"})"
                                                       "\n");
  // The codex branch uses neither callback nor snapshot. The reader is passed empty, so calling it
  // would throw std::bad_function_call and fail the test.
  auto never = [](const std::string&) -> std::optional<std::string> { return "not called"; };
  auto first = cascade_harness_session_result_with(row("codex", "t-1"), nullptr, {}, never);
  EXPECT_EQ(first.word(), "confirmed-removed");
  EXPECT_EQ(read_file(tree() / "codex" / "session_index.jsonl"), R"({"session_id":"t-2"})"
                                                                 "\n");
  auto again = cascade_harness_session_result_with(row("codex", "t-1"), nullptr, {}, never);
  EXPECT_EQ(again.detail, "codex index row already absent");
  EXPECT_EQ(cascade_harness_session_result_with(row("codex", std::nullopt), nullptr, {}, never).word(),
            "not-applicable");
  // Both variables have to be unset, because the expected message reports a missing home only for
  // that combination.
  testing::EnvScope no_home({{"CODEX_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(cascade_harness_session_result_with(row("codex", "t-2"), nullptr, {}, never).detail,
            "no codex home: CODEX_HOME and HOME are both unset");
}

TEST(GcNative, OpenCodeNeedsTheSessionFormAndAServe) {
  // Each id breaks one rule of the session form: ses_ has nothing after the prefix, the next two
  // contain a hyphen and an underscore, and abc lacks the prefix.
  for (const char* id : {"ses_", "ses_a-b", "ses_a_b", "abc"})
    EXPECT_EQ(apply_active_surface_removal(row("opencode", id)).word(), "not-applicable") << id;
  // A well-formed id with no recorded serve: nothing to archive on.
  EXPECT_EQ(apply_active_surface_removal(row("opencode", "ses_abc123")).word(), "not-applicable");
  // The legacy harness field names the branch when `harness` is empty.
  auto legacy = row("", "ses_");
  legacy.legacy_provider = "opencode";
  EXPECT_EQ(apply_active_surface_removal(legacy).word(), "not-applicable");
}

// Follows one outcome through the whole chain: the installed remover edits the index, and the same
// word must then appear in the receipt's single effect and in the emitted event.
TEST(GcNative, TheInstalledRemoverFillsTheReceiptsEffect) {
  testing::EnvScope env("CODEX_HOME", (tree() / "codex").string());
  write_file(tree() / "codex" / "session_index.jsonl", R"({"session_id":"t-9"})"
                                                       "\n");
  install_surface_remover();
  auto r = row("codex", "t-9");
  r.cwd = tree().string();
  r.created_at = "2026-01-01T00:00:00Z";
  json_text::Json event;
  receipt::stage_removal_accounting(
      tree() / "home", r, "test", [&](const std::string&, const json_text::Json& d) { event = d; },
      receipt::RemovalKind::Declared);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // remover installed for later tests.
  receipt::set_active_surface_remover(nullptr);
  auto rc = receipt::read_reap_receipt(receipt::reap_receipt_path_for(tree() / "home", "codex", "t-9"));
  ASSERT_TRUE(rc) << rc.error().message();
  ASSERT_EQ(rc->effects.size(), 1u);
  EXPECT_EQ(rc->effects[0].op, "active-surface");
  EXPECT_EQ(rc->effects[0].outcome, "confirmed-removed");
  EXPECT_EQ(event["active_surface"], "confirmed-removed");
  // The removed line was the only one, so the index remains as an empty file and is not deleted.
  EXPECT_EQ(read_file(tree() / "codex" / "session_index.jsonl"), "");
}

TEST(GcNative, CursorAgentCascadeEndsTheWorkerServersOfTheRecordedProcess) {
  auto never = [](const std::string&) -> std::optional<std::string> { return "not called"; };
  // This row has no pid, so capture returns an error and the outcome is kept: nothing was proved,
  // and nothing was reaped.
  auto no_pid = cascade_harness_session_result_with(row("cursor-agent", "chat-1"), nullptr, {}, never);
  EXPECT_EQ(no_pid.word(), "kept");
  EXPECT_EQ(no_pid.detail, "worker-server cleanup unverified: cursor-agent worker-server ownership requires the pane pid");

  testing::ChildProcesses kids;
  // A real process is needed because ownership is checked against a live pid and its start time.
  const auto agent = static_cast<std::uint32_t>(kids.sleeper());
  auto r = row("cursor-agent", "chat-1");
  r.pid = agent;
  // The start time may not be readable right after the spawn, so this polls up to 200 times at 5
  // ms, about one second in all.
  for (int i = 0; i < 200 && !process_proof::process_start_time(agent); ++i) ::usleep(5000);
  r.pid_start_time = process_proof::process_start_time(agent);
  ASSERT_TRUE(r.pid_start_time);
  // Ownership is proved here but the sleeper has no worker servers, so the reaped count is 0 and
  // the outcome is already absent, not removed.
  auto absent = cascade_harness_session_result_with(r, nullptr, {}, never);
  EXPECT_EQ(absent.word(), "confirmed-already-absent");
  EXPECT_EQ(absent.detail, "cursor-agent worker-server was already absent");
  EXPECT_TRUE(process_proof::pid_is_ours(agent, r.pid_start_time)) << "the agent itself is never signalled";

  // A pid now owned by another process proves nothing: cleanup is left unverified.
  r.pid_start_time = *r.pid_start_time + 3'600'000'000ULL;
  auto other = cascade_harness_session_result_with(r, nullptr, {}, never);
  EXPECT_EQ(other.word(), "kept");
  EXPECT_EQ(other.detail, "worker-server cleanup unverified: cursor-agent pane ownership token did not match live pid " +
                              std::to_string(agent));

  // The removal's receipt records the outcome of the cursor-agent arm.
  r.pid_start_time = process_proof::process_start_time(agent);
  r.cwd = tree().string();
  r.created_at = "2026-01-01T00:00:00Z";
  install_surface_remover();
  receipt::stage_removal_accounting(
      tree() / "home", r, "test", [](const std::string&, const json_text::Json&) {}, receipt::RemovalKind::Declared);
  receipt::set_active_surface_remover(nullptr);
  auto rc = receipt::read_reap_receipt(receipt::reap_receipt_path_for(tree() / "home", "cursor-agent", "chat-1"));
  ASSERT_TRUE(rc) << rc.error().message();
  ASSERT_EQ(rc->effects.size(), 1u);
  EXPECT_EQ(rc->effects[0].op, "active-surface");
  EXPECT_EQ(rc->effects[0].outcome, "confirmed-already-absent");
}

}  // namespace
}  // namespace jiv::gc_native

namespace jiv::gc_native {
namespace {

TEST(GcNative, StopOutcomeEffectRecordsTheStopAsTheReceiptReadsIt) {
  struct Case {
    bool confirmed;
    std::optional<std::string> detail;
    const char* outcome;
  };
  // Crosses both flags with and without a detail, showing that the outcome word follows confirmed
  // alone and that the detail passes through unchanged, even when absent.
  for (const auto& c : {Case{true, "mux pane s:3 killed", "confirmed-removed"}, Case{false, std::nullopt, "failed"},
                        Case{true, std::nullopt, "confirmed-removed"}, Case{false, "pid 7 alive", "failed"}}) {
    receipt::EffectRecord e = stop_outcome_effect(c.confirmed, c.detail);
    EXPECT_EQ(e.op, "native-stop");
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.detail, c.detail);
    // The stamp has the form 2026-01-01T00:00:00Z, which is 20 characters. The length is asserted
    // first, so back() is not called on an empty string.
    ASSERT_EQ(e.at.size(), 20u) << e.at;
    EXPECT_EQ(e.at.back(), 'Z');
  }
}

// With no workspace store there is no member: a row outside the mux lets its
// retirement go on without asking the mux.
TEST(GcNative, MuxMemberRetirementLetsARetirementGoOn) {
  CascadeOutcome out = apply_mux_member_retirement(row("claude", "s1"));
  EXPECT_EQ(out.word(), "not-applicable");
  EXPECT_EQ(out.detail, "");
}

}  // namespace
}  // namespace jiv::gc_native
