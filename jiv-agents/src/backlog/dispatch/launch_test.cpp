/*
 * Pins how a resolved node spawn becomes an `agents spawn` argument list and how the finished
 * command is read back. The tests start from one Claude thread spawn and change the fields under
 * test. Classification is checked in both directions: a status with its output becomes a typed
 * failure, or a receipt becomes the launch identity. The territory tests run a small shell script
 * in place of the program, and the journal test writes a real event file and queries it back.
 * Message texts are compared whole, so rewording one breaks a test here.
 */
#include "backlog/dispatch/launch.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_dispatch {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using V = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// Baseline spawn with harness and cli in agreement and the optional fields unset, so a test adds
// just the flags it wants to see.
NodeSpawnArgs claude_args() {
  NodeSpawnArgs a;
  a.node_id = "ab-1a2b";
  a.harness = a.cli = "claude";
  a.substrate = "thread";
  a.command = "/target --no-merge ab-1a2b";
  a.agent_name = "tgt-ab-1a2b";
  return a;
}

TEST(NodeSpawnArgv, FlagsInOrder) {
  NodeSpawnArgs a = claude_args();
  a.config_route = "r-config";
  a.account = "work";
  a.model = "opus";
  a.permission_mode = "plan";
  a.dispatch_account = "acct";
  a.slug = "slug";
  a.session_phase = "target";
  // The extra pair lands after the account flags and before "--node", and the command comes last
  // as a single argument although it contains spaces.
  EXPECT_EQ(node_spawn_argv(a, "/w", {{"--effort", "high"}}),
            (V{"--harness", "claude", "--substrate", "thread", "--route", "r-config", "--account", "work", "--cwd", "/w",
               "--model", "opus", "--permission-mode", "plan", "--dispatch-account", "acct", "--effort", "high",
               "--node", "ab-1a2b", "--slug", "slug", "--session-phase", "target", "--name", "tgt-ab-1a2b",
               "/target --no-merge ab-1a2b"}));
  a.provider = "p";
  a.route = "r";
  // The first four words are the harness and substrate pairs, so the slice at index 4 shows the
  // provider coming straight after them.
  auto with_provider = node_spawn_argv(a, "", {});
  EXPECT_EQ(V(with_provider.begin() + 4, with_provider.begin() + 6), (V{"--provider", "p"}));
  EXPECT_NE(std::find(with_provider.begin(), with_provider.end(), "--fresh"), with_provider.end())
      << "an empty directory is a fresh one";
  // The account and permission mode are Claude's alone.
  NodeSpawnArgs codex = claude_args();
  // Codex gets neither flag, and the configured route is absent from the expected list too. The
  // dropped account is reported on standard error, while the dropped permission mode passes
  // silently.
  codex.harness = codex.cli = "codex";
  codex.account = "work";
  codex.permission_mode = "plan";
  codex.config_route = "r";
  ::testing::internal::CaptureStderr();
  auto v = node_spawn_argv(codex, std::nullopt, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "advance: grid account \"work\" skipped (claude-only, harness \"codex\")\n");
  // With no directory given, "--fresh" takes the place of the "--cwd" pair, as it does for an
  // empty string.
  EXPECT_EQ(v, (V{"--harness", "codex", "--substrate", "thread", "--fresh", "--node", "ab-1a2b", "--name",
                  "tgt-ab-1a2b", "/target --no-merge ab-1a2b"}));
}

TEST(ClassifySpawn, ExitClasses) {
  NodeSpawnArgs a = claude_args();
  struct Case {
    int code;
    std::string out, err;
    std::string message;
    advance::SpawnFailure::Class cls;
    std::optional<int> exit_code;
  };
  using C = advance::SpawnFailure::Class;
  // Exit 2 is split by its text. With the already-running verdict it is a duplicate and carries no
  // exit code; "already exists" then selects the agent message over the door message. Without the
  // verdict the same status falls to the other class and keeps its code. Exit 84 quotes the
  // spawn-gate line rather than the noise before it, and exit 89 falls back to standard output
  // when standard error is empty.
  for (const Case& c : std::vector<Case>{
           {2, "", "agent exists: jiv agents spawn: node dispatch refused: verdict=already-running; already exists",
            "agent tgt-ab-1a2b already exists", C::duplicate, std::nullopt},
           {2, "", "jiv agents spawn: node dispatch refused: verdict=already-running",
            "door refused ab-1a2b: jiv agents spawn: node dispatch refused: verdict=already-running", C::duplicate,
            std::nullopt},
           {2, "", "jiv agents spawn: node dispatch refused", "jiv agents spawn exited 2: jiv agents spawn: node "
                                                              "dispatch refused",
            C::other, 2},
           {78, R"({"reason":"slot_exhausted","retry_at":5})", "whatever",
            "jiv agents spawn exited 78 (slot queue refused): whatever", C::slot_queue, 78},
           {84, "", "noise\nspawn-gate: state root ungranted\n",
            "jiv agents spawn exited 84 (state-root-ungranted): spawn-gate: state root ungranted", C::other, 84},
           {89, "out only", "", "jiv agents spawn exited 89: out only", C::other, 89},
       }) {
    auto r = classify_spawn(a, c.code, c.out, c.err);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message, c.message) << c.code;
    EXPECT_EQ(r.error().cls, c.cls) << c.code;
    EXPECT_EQ(r.error().exit_code, c.exit_code) << c.code;
    // The retry time comes from `retry_at` in the JSON on standard output, not from the error
    // text.
    if (c.code == 78) {
      EXPECT_EQ(std::get<advance::RetryAt>(r.error().retry).at, 5.0);
    }
  }
}

TEST(ClassifySpawn, TheReceiptOfAThreadLaunch) {
  NodeSpawnArgs a = claude_args();
  // The progress line is passed over, and the short id wins over the session id beside it.
  EXPECT_EQ(*classify_spawn(a, 0, "progress\n{\"short_id\":\"f00d12\",\"harness_session_id\":\"u\"}\n", ""), "f00d12");
  // Exit 0 alone does not count as a launch on the thread substrate: without a receipt it is a
  // failure, quoting the trimmed standard error.
  auto none = classify_spawn(a, 0, "  \n", " started ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "jiv agents spawn exit 0 but no launch-identity receipt: started");
  a.substrate = "headless";
  EXPECT_EQ(*classify_spawn(a, 0, "", ""), "headless") << "no receipt is read off the thread lane";
  NodeSpawnArgs codex = claude_args();
  codex.cli = "codex";
  // Eight lowercase hex digits from the codex cli are refused as an identity. Only `cli` was
  // changed here, so the check follows that field and not `harness`.
  auto head8 = classify_spawn(codex, 0, R"({"session_id":"0123abcd"})", "");
  ASSERT_FALSE(head8);
  EXPECT_EQ(head8.error().message,
            "jiv agents spawn receipt carries a codex head-8 launch identity (0123abcd): use the full session_id or "
            "pane; codex head-8 is a 65.536-second timestamp bucket");
  // Each of these misses the refusal by one condition: a ninth digit, uppercase letters, or the
  // claude cli.
  EXPECT_TRUE(classify_spawn(codex, 0, R"({"session_id":"0123abcde"})", ""));
  EXPECT_TRUE(classify_spawn(codex, 0, R"({"session_id":"0123ABCD"})", ""));
  EXPECT_TRUE(classify_spawn(claude_args(), 0, R"({"session_id":"0123abcd"})", ""));
}

TEST(SpawnReceiptIdentity, Lines) {
  // An empty short id falls back to the session id on the same line, before the next line is
  // looked at.
  EXPECT_EQ(spawn_receipt_identity("{\"short_id\":\"\",\"session_id\":\"s1\"}\n{\"short_id\":\"x\"}\n"), "s1");
  // A null harness session id yields nothing, even with a usable `session_id` next to it.
  EXPECT_EQ(spawn_receipt_identity("{\"harness_session_id\":null,\"session_id\":\"s1\"}\n"), "");
  EXPECT_EQ(spawn_receipt_identity("text \"short_id\" here\n  {\"short_id\":\"ab\"}\r\n"), "ab");
  EXPECT_EQ(spawn_receipt_identity(""), "");
}

TEST(SpawnNoteLines, PrefixedFirstTwenty) {
  std::string err = "  jiv agents spawn: indented\nother\n";
  for (int i = 0; i < 21; ++i) err += "jiv agents spawn: line " + std::to_string(i) + "  \n";
  auto notes = spawn_note_lines(err);
  ASSERT_EQ(notes.size(), 20u);
  EXPECT_EQ(notes.front(), "jiv agents spawn: line 0");
  EXPECT_EQ(notes.back(), "jiv agents spawn: line 19");
}

TEST(TerritoryStamp, TheVerdictAndItsThreeWarnings) {
  fs::path own = t::tree() / "own.sh";
  // The stub prints the `out` file, echoes ERR to standard error and exits with CODE or 0, so each
  // case below is set up by a file or the environment.
  t::write_file(own, "#!/bin/sh\ncat \"" + (t::tree() / "out").string() + "\"\necho \"$ERR\" >&2\nexit ${CODE:-0}\n");
  fs::permissions(own, fs::perms::owner_all);
  advance::testing::OwnProgramScope scope(own.string());
  t::write_file(t::tree() / "out", R"({"territory":"t1","leadless":true})");
  auto s = territory_stamp("ab-1a2b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "t1");
  EXPECT_EQ(s->second, true) << "the verdict's leadless flag is the kingless stamp";
  // Unparsable output with exit 0 still gives a stamp, with a null territory and no warning. Only
  // a failed run gives none.
  t::write_file(t::tree() / "out", "not json");
  ::testing::internal::CaptureStderr();
  auto garbage = territory_stamp("ab-1a2b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->first.is_null());
  {
    // The 200 characters of error text are cut to 120 in the warning.
    t::EnvScope fail({{"CODE", "3"}, {"ERR", std::string(200, 'x')}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(territory_stamp("ab-1a2b"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "advance: WARNING: territory verdict unreadable for ab-1a2b: exit 3 " + std::string(120, 'x') + "\n");
  }
  advance::testing::OwnProgramScope none("");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(territory_stamp("ab-1a2b"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "advance: WARNING: territory verdict unreadable for ab-1a2b: no binary\n");
}

TEST(FinishSpawn, JournalsTheRecordOnce) {
  fs::path journal = t::tree() / "j/events.jsonl";
  Json record{{"node_id", "ab-1a2b"}, {"short_id", "f00d12"}, {"agent_name", "n"}, {"note", Json::array()}};
  EXPECT_EQ(finish_spawn(record, journal), "f00d12");
  auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({"dispatch_spawned"}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The record is stored unchanged under `data`, inside the event's own envelope.
  EXPECT_EQ(Json::parse((*rows)[0].line)["data"], record);
  // The journal's missing parent directory is created for its owner alone.
  EXPECT_EQ(t::mode_of(journal.parent_path()) & 0777, 0700u);
  // A short id that is not a string gives an empty result.
  EXPECT_EQ(finish_spawn(Json{{"short_id", 5}}, journal), "");
}

}  // namespace
}  // namespace jiv::backlog::advance_dispatch
