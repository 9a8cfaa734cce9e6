// `backlog done` end to end through the built program: which words it serves
// and which it hands to the front end, the close on a real graph with its
// refusals, the merge cross-check against the `gh` stand-in, and what follows
// the write (the retro hook, the drive audit, the claim release), and two
// closes of one node racing.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "claims/store/claims.h"
#include "backlog_support.h"
#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace backlog_support;
using json_text::Json;

// The whole stderr of a mixed call, trailing newline included, since the cases compare it with
// EXPECT_EQ. Changing one character of the program's message means changing it here too.
constexpr const char* kSeparatePaths =
    "Error: the close flags (--force/--reason/--skip-stamp) and the completion flags "
    "(--pr/--pr-url/--link/--note/--backfill/--force-overwrite) are separate paths. A deliberate half-ship closes on "
    "the id alone: `jiv backlog done <id> --force --reason ...`\n";

// Builds a graph row that a bare close accepts. A node with no PR and no link is refused unless it
// records why it is done, so the default completion_note "shipped" is what lets the plain cases
// succeed.
Json node(const char* id, Json extra = Json::object()) {
  Json r{{"id", id}, {"title", std::string("Node ") + id}, {"completion_note", "shipped"}};
  // Copied after the defaults, so a key in `extra` replaces the default. Passing
  // {"completion_note", nullptr} is how a test gets a node with no record of why.
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

struct BacklogDone : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  void SetUp() override { fs::create_directories(work); }

  // Builds the environment of one run. Tests pass only what differs, for example
  // {"JIV_TRACKER_BACKEND", "linear"}; a nullopt stands for a variable with no value.
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["FAKE_JIV_PY_EXIT"] = std::nullopt;
    o.env["CLAUDECODE_SESSION_ID"] = std::nullopt;
    // A close records who made it, in closed_by and session_id. Harness variables inherited from
    // the shell that runs the tests could change those, and the tests expect actor_kind "user" and
    // a session that comes from a claim.
    for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "JIV_HARNESS_NAME",
                          "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE"})
      o.env[v] = std::nullopt;
    // The relative plan paths and .jiv/config.toml that the tests write are placed under this
    // directory, so the program has to start here to find them.
    o.cwd = work;
    // Applied last, so a test's own value wins over the defaults above.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  ProcResult done(std::vector<std::string> args, const RunOptions& o) const {
    // `args` is the function's own copy, so the caller's list keeps only the words after `done`;
    // the forwarding test relies on that when it compares them with the log.
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog", "done"});
    return run(args, o);
  }
  ProcResult done(std::vector<std::string> args) const { return done(std::move(args), opts()); }

  std::vector<nlohmann::json> calls() const { return backlog_support::calls(fake); }

  // The workflow events the runs journaled into the working directory's space.
  std::vector<nlohmann::ordered_json> events(const std::string& type) const { return backlog_support::events(type); }
};

TEST_F(BacklogDone, FormsItDoesNotServeGoToTheFrontEndUnchanged) {
  // Any completion flag, help word, unknown flag or extra word sends the call on, even beside
  // valid close flags, as in "--force --reason r --bogus". "not-an-id" goes on as well, but only
  // because no close flag stands with it: "bad-id --skip-stamp" in the next test is answered by
  // the program itself.
  const std::vector<std::vector<std::string>> forwarded = {
      {},
      {"ab-12345678", "--help"},
      {"ab-12345678", "--force", "--reason", "-h"},  // "-h" anywhere, a value too
      {"ab-12345678", "--note", "why"},
      {"ab-12345678", "--pr", "12"},
      {"--pr-url=https://github.com/o/r/pull/1"},
      {"ab-12345678", "--link", "https://x"},
      {"ab-12345678", "--backfill"},
      {"not-an-id"},
      {"ab-12345678", "extra"},
      {"ab-12345678", "--bogus"},
      {"ab-12345678", "--force", "--reason", "r", "--bogus"},
      {"ab-12345678", "--pr-number=3"},  // only --pr takes a joined value
  };
  for (const auto& words : forwarded) {
    auto r = done(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "jiv-py (stand-in): backlog done\n");
  }
  auto log = calls();
  // Fatal, because the loop below indexes the log by position. The runs are made one after
  // another, so entry i belongs to forwarded[i].
  ASSERT_EQ(log.size(), forwarded.size());
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    std::vector<std::string> argv{"backlog", "done"};
    argv.insert(argv.end(), forwarded[i].begin(), forwarded[i].end());
    EXPECT_EQ(log[i]["argv"], nlohmann::json(argv));
  }
  // The front end's exit status is the verb's.
  auto seven = done({"ab-12345678", "--note", "x"}, opts({{"FAKE_JIV_PY_EXIT", "7"}}));
  EXPECT_EQ(seven.exit_code, 7);
}

// No graph is seeded, so "not found" marks the point where a call got past the checks on its
// words. The order is flag misuse (exit 2), then the shape of the id (exit 1), then the lookup
// (exit 1).
TEST_F(BacklogDone, FlagMisuseAndBadIdsAnswerBeforeAnyRead) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // The third case shows that -F, -R and -m count as --force, --reason and --note. In the last one
  // the joined value itself holds a "=", and the call still parses and gets as far as the lookup.
  const std::vector<Case> cases = {
      {{"ab-12345678", "--force", "--reason", "r", "--pr", "5"}, 2, kSeparatePaths},
      {{"ab-12345678", "--skip-stamp", "--link", "x"}, 2, kSeparatePaths},
      {{"ab-12345678", "-F", "-R", "r", "-m", "note"}, 2, kSeparatePaths},
      {{"--force", "--reason", "r"},
       2,
       "Error: an explicit node id is required with the close flags (--force/--reason/--skip-stamp); branch "
       "auto-detect applies to the completion surface only\n"},
      {{"ab-12345678", "--force"}, 2, "Error: --force requires --reason TEXT (explain why the cross-check is bypassed)\n"},
      {{"bad-id", "--skip-stamp"}, 1, "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'bad-id'\n"},
      {{"ab-12345678"}, 1, "Error: feature ab-12345678 not found\n"},
      {{"ab-12345678", "--reason=a=b"}, 1, "Error: feature ab-12345678 not found\n"},
  };
  for (const auto& c : cases) {
    auto r = done(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Misuse answers first under another backend too; a close reaching the store is handed on.
  auto linear = done({"ab-12345678", "-F", "-R", "r", "-m", "n"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  // Exit 2 under "linear" shows that the flag check comes before the choice of backend; with the
  // order reversed, this call would have gone to the front end.
  EXPECT_EQ(linear.exit_code, 2);
  auto handed = done({"ab-12345678", "--skip-stamp"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
  EXPECT_EQ(handed.out, "jiv-py (stand-in): backlog done\n");
  // The one call is the --skip-stamp close. The count also covers the cases in the loop above:
  // none of them reached the front end.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(BacklogDone, ClosesANodeAndItsFinishedParent) {
  // Node 3 is already done, so closing node 2 leaves parent 1 with no open child. The parent
  // starts with a null note, so the text found on it later must have been written by the automatic
  // close and is not the helper's "shipped".
  seed({node("ab-00000001", {{"completion_note", nullptr}}),
        node("ab-00000002", {{"parent", "ab-00000001"}, {"queued_at", "2026-01-01T00:00:00+00:00"}}),
        node("ab-00000003", {{"parent", "ab-00000001"}, {"completed_at", "2026-01-01T00:00:00+00:00"},
                             {"status", "done"}})});
  // "--pr" with a word that is no number names no PR: the close on the id.
  auto r = done({"ab-00000002", "--pr", "twelve"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Marked ab-00000002 done\n");
  Json n = stored("ab-00000002");
  EXPECT_EQ(n["status"], "done");
  EXPECT_TRUE(n["completed_at"].is_string());
  // A cleared field may be absent or null; both count as no longer queued.
  EXPECT_FALSE(n.contains("queued_at") && !n["queued_at"].is_null());
  EXPECT_EQ(n["closed_by"]["actor_kind"], "user");
  Json p = stored("ab-00000001");
  EXPECT_EQ(p["status"], "done");
  EXPECT_EQ(p["completion_note"], "auto-closed: all children complete");
  EXPECT_TRUE(calls().empty());  // no front end, no GitHub read

  // Done again: nothing written, exit 0.
  const auto before = version();
  auto again = done({"ab-00000002"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "ab-00000002 is already done\n");
  // An unchanged store version shows that the second close made no write at all, which comparing
  // the one row would not prove.
  EXPECT_EQ(version(), before);
}

TEST_F(BacklogDone, RefusalsWriteNothing) {
  // One node for each outcome: 11 has a false completed_at, 12 is archived, 13 has its default
  // note removed, and 14 has two open children, 15 and 16.
  seed({node("ab-00000011", {{"completed_at", false}}),
        node("ab-00000012", {{"archived_at", "2026-01-01T00:00:00+00:00"}}),
        node("ab-00000013", {{"completion_note", nullptr}}),
        node("ab-00000014"), node("ab-00000015", {{"parent", "ab-00000014"}}),
        node("ab-00000016", {{"parent", "ab-00000014"}})});
  const auto before = version();
  struct Case {
    std::string id;
    int code;
    std::string err;
  };
  // An already closed node is reported on stderr but exits 0, as the caller's goal is met; the
  // other three exit 1.
  const std::vector<Case> cases = {
      // Before the write a false `completed_at` already reads as closed.
      {"ab-00000011", 0, "ab-00000011 is already done\n"},
      {"ab-00000012", 1, "Error: feature ab-00000012 not found\n"},
      {"ab-00000013", 1,
       "Error: refused: ab-00000013 would close done with no record of why. It carries no pr_number, pr_url or "
       "additional_prs, no completion_note and no artifact_url. Nothing was written. Close it with one of: jiv "
       "backlog done ab-00000013 --pr-number <n>, --note \"<why it is done>\", or --link <artifact url>. To stamp the "
       "note before a bare close, use the native door: jiv-agents backlog update ab-00000013 --completion-note "
       "\"<why>\".\n"},
      {"ab-00000014", 1,
       "Error: cannot close ab-00000014: it still has 2 live child(ren): ab-00000015, ab-00000016. Closing would "
       "strand them under a terminal parent. Re-run with --force --reason to close anyway (each child is re-parented "
       "to its nearest live ancestor).\n"},
  };
  for (const auto& c : cases) {
    auto r = done({c.id});
    EXPECT_EQ(r.exit_code, c.code) << c.id;
    EXPECT_EQ(r.err, c.err) << c.id;
    EXPECT_EQ(r.out, "");
  }
  // Compared once, after all four runs, so a write by any of them would show.
  EXPECT_EQ(version(), before);
}

TEST_F(BacklogDone, AForcedCloseReparentsTheLiveChildren) {
  // A chain 21 > 22 > {23, 24}. Closing 22 would leave 23 and 24 under a closed parent, and their
  // nearest live ancestor is 21.
  seed({node("ab-00000021"), node("ab-00000022", {{"parent", "ab-00000021"}}),
        node("ab-00000023", {{"parent", "ab-00000022"}}), node("ab-00000024", {{"parent", "ab-00000022"}})});
  auto r = done({"ab-00000022", "--force", "--reason", "half-ship"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Marked ab-00000022 done\nre-parented 2 stranded child(ren) under terminal parents: ab-00000023 -> "
            "ab-00000021, ab-00000024 -> ab-00000021\n");
  EXPECT_EQ(r.err, "Warning: force flag set on advisory node ab-00000022 (reason: half-ship); no PR refs to check.\n");
  EXPECT_EQ(stored("ab-00000023")["parent"], "ab-00000021");
  // Node 21 loses its open child 22 but takes over 23 and 24, so it must stay open. If the
  // automatic parent close ignored the moved children, 21 would be closed here.
  EXPECT_TRUE(stored("ab-00000021")["completed_at"].is_null() || !stored("ab-00000021").contains("completed_at"));
}

TEST_F(BacklogDone, ThePullRequestCrossCheck) {
  const std::string url = "https://github.com/acme/app/pull/";
  write_file(fake / "gh" / "api --allow-escape-sequences repos%acme%app%pulls%41.out",
             R"({"number":41,"state":"closed","merged":true,"html_url":"https://github.com/acme/app/pull/41"})");
  write_file(fake / "gh" / "api --allow-escape-sequences repos%acme%app%pulls%42.out",
             R"({"number":42,"state":"open","merged":false})");
  write_file(fake / "gh" / "api --allow-escape-sequences repos%acme%app%pulls%43.out",
             R"({"number":43,"state":"closed","merged":false})");
  // Three PR states, one node each: 41 is closed and merged, 42 is open, 43 is closed without a
  // merge.
  seed({node("ab-00000031", {{"pr_number", 41}, {"pr_url", url + "41"}}),
        node("ab-00000032", {{"pr_number", 42}, {"pr_url", url + "42"}}),
        node("ab-00000033", {{"pr_number", 43}, {"pr_url", url + "43"}})});

  auto merged = done({"ab-00000031"});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(stored("ab-00000031")["merge_status"], "merged");

  const auto before = version();
  auto open = done({"ab-00000032"});
  // An open PR is a wait, with its own status 5; a PR closed unmerged is a refusal with status 3.
  // Callers can tell the two apart without reading the text.
  EXPECT_EQ(open.exit_code, 5);
  EXPECT_EQ(open.err,
            "awaiting merge: PR #42 is OPEN, not merged. ab-00000032 stays in_review and closes on merge (reconcile / "
            "merge-triggered advance). Use --force --reason TEXT for an early close.\n");
  auto closed = done({"ab-00000033"});
  EXPECT_EQ(closed.exit_code, 3);
  EXPECT_EQ(closed.err,
            "Refused: ab-00000033 cross-check failed: PR #43 state=CLOSED (not merged)\nUse --force --reason TEXT to "
            "bypass.\n");
  EXPECT_EQ(version(), before);
  auto refused = events("backlog_done_refused");
  // Two closes were turned away but only one event is expected: waiting on open PR 42 is not
  // journaled as a refusal.
  ASSERT_EQ(refused.size(), 1u);
  // The dump is compared as text, so key order is checked too. The raw string needs the delimiter
  // j because the reason ends in )", which would end a plain one early.
  EXPECT_EQ(refused[0]["data"].dump(),
            R"j({"node_id":"ab-00000033","pr_number":43,"reason":"PR #43 state=CLOSED (not merged)"})j");

  // Forced past an open PR: closed, but no merge is recorded.
  auto forced = done({"ab-00000032", "-F", "-R", "early"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, "Warning: force-closing ab-00000032 (reason: early). PR #42 state=OPEN.\n");
  EXPECT_EQ(stored("ab-00000032")["status"], "done");
  EXPECT_FALSE(stored("ab-00000032").contains("merge_status") && !stored("ab-00000032")["merge_status"].is_null());
  auto forced_events = events("backlog_done_forced");
  ASSERT_EQ(forced_events.size(), 1u);
  EXPECT_EQ(forced_events[0]["data"].dump(),
            R"({"node_id":"ab-00000032","force_reason":"early","pr_number":42,"pr_state":"OPEN"})");
}

TEST_F(BacklogDone, ThePromiseGateIsAskedBeforeAnUnforcedClose) {
  write_file(work / "plans" / "kept.md", "---\nstatus: ready\n---\n# Kept\n");
  // Both plan paths are relative to the work directory, and only kept.md was written there, so the
  // gate cannot read the plan of node 41.
  seed({node("ab-00000041", {{"plan_path", "plans/gone.md"}, {"cwd", work.string()}}),
        node("ab-00000042", {{"plan_path", "plans/kept.md"}, {"cwd", work.string()}})});
  const auto before = version();
  auto refused = done({"ab-00000041"});
  EXPECT_EQ(refused.exit_code, 6);
  // Only the start is compared; the parentheses that follow hold the reason for the failed read.
  EXPECT_EQ(refused.err.rfind("ab-00000041: promise gate cannot read plan plans/gone.md (", 0), 0u) << refused.err;
  EXPECT_EQ(version(), before);
  auto kept = done({"ab-00000042", "--skip-stamp"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "Marked ab-00000042 done\n");
  // Forced, the gate is not asked.
  auto forced = done({"ab-00000041", "--force", "--reason", "r", "--skip-stamp"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "Marked ab-00000041 done\n");
  EXPECT_TRUE(calls().empty());  // nothing reached the front end
}

TEST_F(BacklogDone, TheRetroHookRunsOnlyWhenConfiguredWithThePayloadOnStdin) {
  seed({node("ab-00000051"), node("ab-00000052", {{"plan_path", "plans/b.md"}})});
  // First a close with no configuration, as the control: the front end must not be started at all.
  EXPECT_EQ(done({"ab-00000051"}).exit_code, 0);
  EXPECT_TRUE(calls().empty());
  write_file(work / ".jiv" / "config.toml", "[think_spawn]\non_retro = true\n");
  // Forced because plans/b.md was not written; an unforced close would ask the promise gate about
  // that plan first.
  auto r = done({"ab-00000052", "-F", "-R", "why"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"],
            nlohmann::json({"-c", "import json,sys;from jiv.provenance.spawn_think import on_node_retro;"
                                  "on_node_retro(json.load(sys.stdin))"}));
  // The node travels on stdin and not in the arguments. The exact text also fixes the payload to
  // these two fields, in this order, with no newline at the end.
  EXPECT_EQ(log[0]["stdin"], R"({"id":"ab-00000052","plan_path":"plans/b.md"})");
}

TEST_F(BacklogDone, TheDriveAuditJournalsOneOperatorCloseInNameOrder) {
  const fs::path agents = tree() / "home/.jiv/agents";
  // In byte order the unusable entries (a plain file, an inactive drive, a mode in another case,
  // broken JSON) all sort before ".a-first" and "b-second". A scan in name order meets them first
  // and has to pass over each without stopping.
  write_file(agents / "b-second" / "state.json", R"({"pty":{"drive_active":true,"drive_mode":"paranoid"}})");
  write_file(agents / ".a-first" / "state.json", R"({"pty":{"drive_active":1,"drive_mode":"step"}})");
  write_file(agents / ".0-off" / "state.json", R"({"pty":{"drive_active":false,"drive_mode":"step"}})");
  write_file(agents / ".00-case" / "state.json", R"({"pty":{"drive_active":true,"drive_mode":"Step"}})");
  write_file(agents / ".000-bad" / "state.json", "{broken");
  write_file(agents / ".-plain-file", R"({"pty":{"drive_active":true,"drive_mode":"step"}})");
  seed({node("ab-00000061")});
  EXPECT_EQ(done({"ab-00000061"}).exit_code, 0);
  auto e = events("backlog_done_operator_initiated");
  // Several agent directories are present, yet one close gives one event, and its data names the
  // task and not an agent.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["data"].dump(), R"({"source":"backlog","task_id":"ab-00000061"})");
}

TEST_F(BacklogDone, TheClaimsOfTheNodeAndOfTheParentsItClosedAreReleased) {
  seed({node("ab-00000071"), node("ab-00000072", {{"parent", "ab-00000071"}})});
  claims::AcquireOpts o;
  o.identity = claims::Identity{"sess-w", "claude"};
  // The test's own process holds the claims. It is alive throughout the close, so a claim found
  // free afterwards was released and did not lapse with a dead owner.
  o.pid = getpid();
  ASSERT_TRUE(claims::acquire("node:ab-00000072", "worker-1", o).acquired());
  // Node 72 is the only child of 71, so closing it closes the parent as well, and the parent's
  // claim has to go with it.
  ASSERT_TRUE(claims::acquire("node:ab-00000071", "lead-1", o).acquired());
  auto r = done({"ab-00000072"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The worker's claim named the session the close credits.
  EXPECT_EQ(stored("ab-00000072")["session_id"], "sess-w");
  for (const char* key : {"node:ab-00000072", "node:ab-00000071"})
    EXPECT_EQ(claims::status(key, std::nullopt).first, claims::ClaimState::Free) << key;
}

TEST_F(BacklogDone, AClaimStoreThatCannotBeOpenedCostsALineNotTheClose) {
  seed({node("ab-00000091")});
  // A file where the claims directory belongs: no store opens there.
  const fs::path root = tree() / "broken-claims";
  write_file(root / ".jiv", "not a directory");
  // Only the claim store is pointed at the broken place; the graph stays usable, so the close
  // itself can succeed.
  auto r = done({"ab-00000091"}, opts({{"JIV_CLAIMS_ROOT", root.string()}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Marked ab-00000091 done\n");
  // The release comes after the close is stored, so its failure is reported on stderr while the
  // exit status stays 0.
  EXPECT_EQ(r.err.rfind("node closure: claim release failed for node:ab-00000091: ", 0), 0u) << r.err;
  EXPECT_EQ(stored("ab-00000091")["status"], "done");
}

TEST_F(BacklogDone, TwoClosesOfOneNodeHaveOneWinner) {
  seed({node("ab-00000081")});
  // Each thread fills its own result, and both are read only after the joins, so no lock is
  // needed.
  ProcResult a, b;
  std::thread ta([&] { a = done({"ab-00000081"}); });
  std::thread tb([&] { b = done({"ab-00000081"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // Each comparison counts as 0 or 1, so a sum of 1 means exactly one process reported the close:
  // 2 would be a double close, 0 a lost one. Which of the two wins is left open.
  EXPECT_EQ((a.out == "Marked ab-00000081 done\n") + (b.out == "Marked ab-00000081 done\n"), 1) << a.out << b.out;
  EXPECT_EQ((a.err == "ab-00000081 is already done\n") + (b.err == "ab-00000081 is already done\n"), 1)
      << a.err << b.err;
}

}  // namespace
}  // namespace jiv::testing
