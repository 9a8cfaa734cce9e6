/*
 * Feeds small registry documents through derive_rows_counted and checks the rows it derives. Most
 * cases go through a helper that wraps a single row in an "agents" array and hands back its
 * derived form, and the current time is passed in, so freshness limits can be hit to the second.
 * Three tests reach outside the text: one forks a real child for the pid probe, one writes a team
 * names file beside the registry, and one changes the environment that decides the registry path.
 */
#include "mux/rows/registry_rows.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::agents_view {
namespace registry_rows_test {

constexpr uint64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Formats in UTC, because the text ends in Z: at(5) is 2025-12-31T23:59:55Z whatever the machine's
// time zone.
std::string at(uint64_t secs_before_now) {
  time_t t = static_cast<time_t>(kNow - secs_before_now);
  char buf[32];
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A document that does not give exactly one row fails the test without stopping it; the default
// agent returned then keeps the caller's checks from reading a missing row.
RegistryAgent one(const std::string& row, uint64_t now = kNow) {
  auto got = derive_rows_counted("{\"agents\":[" + row + "]}", now);
  EXPECT_TRUE(got && got->rows.size() == 1) << row;
  return got && got->rows.size() == 1 ? got->rows[0] : RegistryAgent{};
}

// Four entries give three rows and a count of two. The numeric name costs its whole row, while the
// mux without a pane id costs only that field: its row stays but is still counted. The two rows
// named "a" keep their document order, so the exited one comes first.
TEST(RegistryRows, DocumentShapesOrderAndUnreadable) {
  auto got = derive_rows_counted(
      R"({"agents":[{"name":"b"},{"name":"a","status":"exited"},{"name":7},{"name":"a","mux":{"session":"m"}}]})",
      kNow);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->rows.size(), 3u);
  EXPECT_EQ(got->rows[0].name, "a");
  EXPECT_TRUE(got->rows[0].exited);
  EXPECT_EQ(got->rows[0].liveness, Liveness::Dead);
  EXPECT_EQ(got->rows[1].name, "a");
  EXPECT_FALSE(got->rows[1].mux);
  EXPECT_EQ(got->rows[2].name, "b");
  EXPECT_EQ(got->unreadable, 2u);

  // A present "agents" key decides even when it holds the wrong type; the valid "entries" beside
  // it is not used.
  EXPECT_FALSE(derive_rows_counted(R"({"agents":{},"entries":[{"name":"x"}]})", kNow));
  EXPECT_FALSE(derive_rows_counted(R"({"agents":null})", kNow));
  EXPECT_FALSE(derive_rows_counted("not json", kNow));
  // An empty name is still a name, and a null mux counts as absent, so neither row adds to the
  // unreadable count.
  auto entries = derive_rows_counted(R"({"entries":[{"name":""},{"name":"x","mux":null}]})", kNow);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->rows.size(), 2u);
  EXPECT_EQ(entries->unreadable, 0u);
}

TEST(RegistryRows, Liveness) {
  struct Case {
    std::string row;
    Liveness want;
  };
  // An exited row is dead, but a short id makes it unmeasured unless the row itself says dead. For
  // a busy row, a recorded "dead" holds only while its measurement is fresh: 120 seconds old still
  // counts, 121 does not. A measurement one second in the future, or an unknown word, is ignored
  // and the status decides.
  const Case cases[] = {
      {R"({"name":"x","status":"exited"})", Liveness::Dead},
      {R"({"name":"x","status":"exited","short_id":"abc"})", Liveness::Unmeasured},
      {R"({"name":"x","status":"exited","short_id":"abc","liveness":"dead"})", Liveness::Dead},
      {R"({"name":"x","status":"busy"})", Liveness::Alive},
      {R"({"name":"x","status":"busy","liveness":"dead","liveness_measured_at":")" + at(121) + "\"}", Liveness::Alive},
      {R"({"name":"x","status":"busy","liveness":"dead","liveness_measured_at":")" + at(120) + "\"}", Liveness::Dead},
      {R"({"name":"x","status":"busy","liveness":"dead","liveness_measured_at":"2026-01-01T00:00:01Z"})",
       Liveness::Alive},
      {R"({"name":"x","status":"busy","liveness":"odd","liveness_measured_at":")" + at(0) + "\"}", Liveness::Alive},
      {R"({"name":"x","status":"failed"})", Liveness::Unmeasured},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.row).liveness, c.want) << c.row;
}

TEST(RegistryRows, LivenessOfAProbedPidUsesItsStartTime) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto start = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start);
  // Status "failed" alone gives Unmeasured, so any other answer below comes from probing the pid.
  // The object is left open so that each check can append fields before closing it.
  std::string base = R"({"name":"x","status":"failed","pid":)" + std::to_string(child);
  EXPECT_EQ(one(base + "}").liveness, Liveness::Alive);
  EXPECT_EQ(one(base + ",\"pid_start_time\":" + std::to_string(*start) + "}").liveness, Liveness::Alive);
  // Another start time: the pid now names some other process, so the recorded one is gone.
  EXPECT_EQ(one(base + ",\"pid_start_time\":" + std::to_string(*start - 60'000'000) + "}").liveness, Liveness::Dead);
  kill(child, SIGKILL);
  // A killed child keeps its pid as a zombie until it is reaped, so the wait must come before the
  // check that expects the pid to be gone.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(one(base + "}").liveness, Liveness::Dead);
}

TEST(RegistryRows, WorkState) {
  auto done = one(R"({"name":"x","inside_leg":{"state":"done","reason":"r"}})");
  EXPECT_EQ(done.state, WorkState::Done);
  EXPECT_EQ(done.state_reason, "r");
  // Unlike the inside leg, a screen state of "done" is not taken, and its rule does not become a
  // reason either.
  auto screen_done = one(R"({"name":"x","screen_state":{"state":"done","rule":"q"}})");
  EXPECT_FALSE(screen_done.state);
  EXPECT_FALSE(screen_done.state_reason);
  // The inside leg report is 5 seconds old with a time to live of 1 second, so it is stale. It
  // still hides the screen state: the result is no state, not Blocked.
  auto hidden = one(R"({"name":"x","inside_leg":{"state":"working","ttl_ms":1000,"received_at":")" + at(5) +
                    R"("},"screen_state":{"state":"blocked"}})");
  EXPECT_FALSE(hidden.state);
  // An age equal to the time to live, 5 seconds against 5000 ms, is still fresh. The time of the
  // report also becomes the last activity.
  auto fresh = one(R"({"name":"x","inside_leg":{"state":"working","ttl_ms":5000,"received_at":")" + at(5) + "\"}}");
  EXPECT_EQ(fresh.state, WorkState::Working);
  EXPECT_EQ(fresh.last_activity_at, kNow - 5);
  std::string fp = "[";
  for (int i = 0; i < 32; ++i) fp += i ? ",0" : "0";
  fp += "]";
  std::string ans = R"("answerable":{"prompt":"p","options":[],"fingerprint":)" + fp + R"(,"region_lines":2})";
  // The same prompt is dropped beside "working" and kept beside "blocked", so an answerable prompt
  // depends on the state it came with.
  EXPECT_FALSE(one(R"({"name":"x","screen_state":{"state":"working",)" + ans + "}}").answerable);
  auto blocked = one(R"({"name":"x","screen_state":{"state":"blocked","rule":"y",)" + ans + "}}");
  ASSERT_TRUE(blocked.answerable);
  EXPECT_EQ(blocked.answerable->region_lines, 2u);
  // With the clock at the epoch every report with a time to live is fresh.
  EXPECT_EQ(one(R"({"name":"x","screen_state":{"state":"working","ttl_ms":1,"at":"2026-01-01T00:00:00Z"}})", 0).state,
            WorkState::Working);
}

TEST(RegistryRows, AttachIdsAndLogPaths) {
  struct Case {
    std::string row;
    std::optional<std::string> attach;
  };
  // A Claude short id is cut to eight characters and lower-cased, but one with a dash inside the
  // first eight, or with fewer than eight, stays whole. The codex and pi rows use the harness
  // session id, which takes an interactive host mode; a short id on the codex row prevents it, a
  // null mux does not.
  const Case cases[] = {
      {R"({"name":"x","harness":"claude","short_id":"1A2B3C4D-rest"})", "1a2b3c4d"},
      {R"({"name":"x","harness":"claude","short_id":"1a2b3c4"})", "1a2b3c4"},
      {R"({"name":"x","harness":"claude","short_id":"1a2b-3c4d5"})", "1a2b-3c4d5"},
      {R"({"name":"x","harness":"claude","claude_short_id":"abcdef01"})", "abcdef01"},
      {R"({"name":"x","harness":"codex","host_mode":"interactive","harness_session_id":"T1"})", "T1"},
      {R"({"name":"x","harness":"codex","host_mode":"interactive","harness_session_id":"T1","mux":null})", "T1"},
      {R"({"name":"x","harness":"codex","host_mode":"interactive","harness_session_id":"T1","short_id":"s"})",
       std::nullopt},
      {R"({"name":"x","harness":"codex","harness_session_id":"T1"})", std::nullopt},
      {R"({"name":"x","harness":"pi","host_mode":"interactive","harness_session_id":"P1"})", "P1"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.row).attach_id, c.attach) << c.row;

  // A codex log path must be absolute and end in .jsonl. The Claude row gets none even from a path
  // of that shape, but keeps its session uuid.
  EXPECT_EQ(one(R"({"name":"x","harness":"codex","log_path":"/a/b.jsonl"})").log_path, "/a/b.jsonl");
  EXPECT_FALSE(one(R"({"name":"x","harness":"codex","log_path":"a/b.jsonl"})").log_path);
  EXPECT_FALSE(one(R"({"name":"x","harness":"codex","log_path":"/a/b.json"})").log_path);
  auto claude = one(R"({"name":"x","harness":"claude","log_path":"/a/b.jsonl","claude_session_uuid":"U"})");
  EXPECT_FALSE(claude.log_path);
  EXPECT_EQ(claude.claude_session_uuid, "U");
}

TEST(RegistryRows, PlainFieldRules) {
  // Numbers too large for their field differ by field: 256 does not fit eight bits and 4294967296
  // does not fit 32, so both are dropped, while the role level keeps its low 32 bits and
  // 4294967297 becomes 1.
  auto a =
      one(R"({"name":"x","provider":"codex","context_used_pct":256,"mail_unread":4294967296,"role_level":4294967297,
    "observed_model":{"model":""},"model":"m","predecessor_session_ids":["a","",3,"b"],"tool_calls":3,"tool_errors":1,
    "context_used_tokens":5,"spawn_provenance":{"owner":{"session_id":"S0"}},"spawned_by_session":"S1","harness_title":""})");
  EXPECT_EQ(a.harness, "codex");
  EXPECT_FALSE(a.route);  // "provider" stands in for the route only beside a "harness" key
  EXPECT_FALSE(a.context_used_pct);
  EXPECT_FALSE(a.mail_unread);
  EXPECT_EQ(a.role_level, 1u);
  EXPECT_FALSE(a.model);  // the observed model decides whenever it has the key
  EXPECT_EQ(a.predecessor_session_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.tool_counts, std::make_pair(uint64_t{3}, uint64_t{1}));
  // Used tokens alone are not enough for the pair.
  EXPECT_FALSE(a.context_tokens);
  // The owner in the spawn provenance wins over the plain field.
  EXPECT_EQ(a.spawned_by_session, "S0");
  EXPECT_EQ(a.harness_title, "");
  EXPECT_EQ(one(R"({"name":"x","harness":"","provider":"codex"})").route, "codex");
  // The short id is kept whole, where the attach id is cut to its first eight.
  auto s = one(R"({"name":"x","harness":"claude","short_id":"ABCDEF12-3456"})");
  EXPECT_EQ(s.short_id, "ABCDEF12-3456");
  EXPECT_EQ(s.attach_id, "abcdef12");
  // A present but empty short id gives none; it does not fall through to the Claude one.
  EXPECT_EQ(one(R"({"name":"x","short_id":"","claude_short_id":"c1"})").short_id, std::nullopt);
  EXPECT_EQ(one(R"({"name":"x","claude_short_id":"c1"})").short_id, "c1");
}

TEST(RegistryRows, TeamTitleByTrimmedScope) {
  // The titles are looked up beside the registry file, so the file is written there and removed at
  // the end to keep it from other tests.
  testing::write_file(registry_path().parent_path() / "team_names.json",
                      R"({"teams":{"core":{"title":"Core team"},"x":{"title":3}}})");
  // Trimming applies to the lookup only; the row keeps its scope with the spaces.
  auto a = one(R"({"name":"x","role_scope":" core "})");
  EXPECT_EQ(a.team_title, "Core team");
  EXPECT_EQ(a.role_scope, " core ");
  EXPECT_FALSE(one(R"({"name":"x","role_scope":"x"})").team_title);
  std::filesystem::remove(registry_path().parent_path() / "team_names.json");
}

TEST(RegistryRows, RegistryPathTreatsAnEmptyHomeAsUnset) {
  {
    testing::EnvScope env("JIV_AGENTS_HOME", "/tmp/ah");
    EXPECT_EQ(registry_path(), std::filesystem::path("/tmp/ah/registry.json"));
  }
  testing::EnvScope env("JIV_AGENTS_HOME", "");
  // The fallback directory depends on the machine, so only its being absolute and the file name
  // are checked.
  EXPECT_TRUE(registry_path().is_absolute());
  EXPECT_EQ(registry_path().filename(), "registry.json");
}

}  // namespace registry_rows_test
}  // namespace jiv::agents_view
