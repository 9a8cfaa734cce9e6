/*
 * Drives the session report handler with JSON params and checks what it leaves behind: the answer,
 * the rows in the registry and the journaled events. Tests that expect a match seed their rows
 * first, or from a second thread when the handler is told to wait. Seeding again within a test
 * starts a fresh set of rows, while the journal keeps its earlier events. A row is reached by the
 * session it holds, by backfill or by the agent's own name, and the rows are laid out so that one
 * of these routes decides.
 */
#include "daemon/reports/session_report.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/reports/testing/report_fixture.h"
#include "home/paths/paths.h"

namespace jiv::session_report {
namespace {

using namespace daemon::testing;
using daemon::Json;

// Full UUID form matters twice: the codex log name below ends in it, and the lead manifest takes
// such an id where it ignores "ses_123".
const std::string kUuid = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";

// Calls the handler directly on the calling thread, so a report with `wait_row` blocks the test
// until a row turns up or the wait ends.
protocol::Response send(Json params) {
  return handle_session_report(report_ctx(), request("agent.session_report", std::move(params)));
}

// Folds both outcomes into one string, so an unexpected error shows its message in the failed
// comparison instead of dereferencing an empty result. The dump is compared as text, which makes
// the key order part of the expectation.
std::string result_of(const protocol::Response& r) {
  if (!r.result) return "error: " + r.error->message();
  return json_text::compact_dumps(*r.result);
}

// Without `hsid` the row holds no harness session, which leaves it open for a first fill.
state::RegistryEntry row_of(const std::string& name, const std::string& harness,
                            std::optional<std::string> hsid = std::nullopt) {
  auto r = row_named(name);
  r.harness = harness;
  r.harness_session_id = std::move(hsid);
  return r;
}

// The order of the checks shows in `{}`, which lacks both values but is refused for the harness.
// Values made of spaces count as missing, and a blank top-level id together with an empty payload
// id is still no id.
TEST(SessionReportParams, RefusalsInOrder) {
  struct Case {
    const char* params;
    const char* message;
  } cases[] = {
      {R"([1])", "params must be an object"},
      {R"({})", "missing `harness`"},
      {R"({"harness":"  ","session_id":"s"})", "missing `harness`"},
      {R"({"harness":"claude"})", "no session id in the payload or --session-id"},
      {R"({"harness":"claude","session_id":"  ","payload":{"session_id":""}})",
       "no session id in the payload or --session-id"},
  };
  for (const auto& c : cases) {
    auto r = send(Json::parse(c.params));
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << c.params;
    EXPECT_EQ(r.error->message(), c.message) << c.params;
  }
}

TEST(SessionReport, PayloadValuesAreUsedAsGivenAndFlagsTrimmed) {
  // The two rows differ only in the spaces around the id. The payload's " abc " must reach row a
  // untrimmed, while the top-level " abc " is trimmed to "abc" and reaches row b. Trimming both or
  // neither would send both reports to the same row.
  auto a = row_of("a", "claude");
  a.session_id = " abc ";
  auto b = row_of("b", "claude");
  b.session_id = "abc";
  seed_rows({a, b});
  EXPECT_EQ(
      result_of(send(Json::parse(
          R"({"harness":"claude","payload":{"session_id":" abc ","transcript_path":"/t/a.jsonl","source":"resume"}})"))),
      R"({"stored":true,"related_filled":false})");
  EXPECT_EQ(result_of(send(Json::parse(
                R"({"harness":" claude ","session_id":" abc ","transcript_path":"/t/b","source":" startup "})"))),
            R"({"stored":true,"related_filled":false})");
  auto ga = stored_row("a"), gb = stored_row("b");
  EXPECT_EQ(ga.transcript_path, std::optional<std::string>("/t/a.jsonl"));
  EXPECT_EQ(ga.start_source, std::optional<std::string>("resume"));
  EXPECT_FALSE(gb.transcript_path);  // no top-level fallback for the transcript
  EXPECT_EQ(gb.start_source, std::optional<std::string>("startup"));
  auto events = journaled();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "session_report_stored");
  // The journal keeps the id with its spaces, exactly as it was matched.
  EXPECT_EQ(json_text::compact_dumps(events[0].second),
            R"({"name":"a","harness":"claude","session_id":" abc ","related_filled":false,"source":"resume"})");
}

// Seen from one row: first fill, then the related slot once, then refusals.
TEST(SessionReport, AgentSelfFillsTheFirstThenTheRelatedSlot) {
  seed_rows({row_of("other", "codex"), row_of("me", "claude")});
  // The steps run in order against one stored row, so each depends on the slots left by those
  // before it. X fills the first slot, Y the related one, and a repeat of either is stored again
  // with nothing new filled. Once Y sits in the related slot, a report without `agent_self` is
  // still dropped, so that slot alone does not identify a row. The last step shows that the
  // harness must match as well: "me" is a claude row, and the codex row "other" is not taken
  // instead.
  struct Step {
    const char* params;
    const char* result;
  } steps[] = {
      {R"({"harness":"claude","session_id":"X","agent_self":"me"})", R"({"stored":true,"related_filled":false})"},
      {R"({"harness":"claude","session_id":"X","agent_self":"me"})", R"({"stored":true,"related_filled":false})"},
      {R"({"harness":"claude","session_id":"Y","agent_self":" me "})", R"({"stored":true,"related_filled":true})"},
      {R"({"harness":"claude","session_id":"Y","agent_self":"me"})", R"({"stored":true,"related_filled":false})"},
      {R"({"harness":"claude","session_id":"Y"})", R"({"stored":false,"dropped":"unknown_session"})"},
      {R"({"harness":"claude","session_id":"Z","agent_self":"me"})",
       R"({"stored":false,"dropped":"id_cap","recorded":["X","Y"]})"},
      {R"({"harness":"codex","session_id":"Z","agent_self":"me"})", R"({"stored":false,"dropped":"unknown_session"})"},
  };
  for (const auto& s : steps) EXPECT_EQ(result_of(send(Json::parse(s.params))), s.result) << s.params;
  auto me = stored_row("me");
  EXPECT_EQ(me.harness_session_id, std::optional<std::string>("X"));
  EXPECT_EQ(me.related_session_id, std::optional<std::string>("Y"));
  // Index 5 is the sixth step, the one refused by the cap. It is right only while the five steps
  // before it leave five events, so a drop is journaled just as a stored report is.
  EXPECT_EQ(json_text::compact_dumps(journaled()[5].second),
            R"({"harness":"claude","session_id":"Z","reason":"id_cap","recorded":["X","Y"]})");
}

// The row holds no session and gemini has no backfill, so the alias is the only way to reach it.
TEST(SessionReport, AnAliasNamesTheReportingAgent) {
  auto me = row_of("me", "gemini");
  me.aliases = {"billing"};
  seed_rows({me});
  EXPECT_EQ(result_of(send(Json::parse(R"({"harness":"gemini","session_id":"g1","agent_self":"billing"})"))),
            R"({"stored":true,"related_filled":false})");
  EXPECT_EQ(stored_row("me").harness_session_id, std::optional<std::string>("g1"));
}

// Both rows are found by the `session_id` they already hold, which leaves the starting status as
// the only difference that counts.
TEST(SessionReport, OnlyASpawningRowTurnsLive) {
  auto spawning = row_of("s", "claude");
  spawning.session_id = "s1";
  spawning.status = state::AgentStatus::Spawning;
  auto idle = row_of("i", "claude");
  idle.session_id = "i1";
  idle.status = state::AgentStatus::Idle;
  seed_rows({spawning, idle});
  ASSERT_TRUE(send(Json::parse(R"({"harness":"claude","session_id":"s1"})")).result);
  ASSERT_TRUE(send(Json::parse(R"({"harness":"claude","session_id":"i1"})")).result);
  EXPECT_EQ(stored_row("s").status, state::AgentStatus::Live);
  EXPECT_EQ(stored_row("i").status, state::AgentStatus::Idle);
}

TEST(SessionReport, BackfillFindsTheRowAndAmbiguityEndsTheSearch) {
  auto codex = row_of("x", "codex");
  // The report carries no `agent_self` and the row holds no session, so the id at the end of the
  // log file name is what links them.
  codex.log_path = "/r/rollout-2026-03-01T10-00-00-" + kUuid + ".jsonl";
  auto claude = row_of("c", "claude");
  // Claude rows are matched by short id as a prefix: "ab12cd34" begins "ab12cd34-0000".
  claude.short_id = "ab12cd34";
  seed_rows({codex, claude});
  EXPECT_EQ(result_of(send(Json{{"harness", "codex"}, {"session_id", kUuid}})),
            R"({"stored":true,"related_filled":false})");
  auto x = stored_row("x");
  EXPECT_EQ(x.harness_session_id, std::optional<std::string>(kUuid));
  EXPECT_EQ(result_of(send(Json::parse(R"({"harness":"claude","session_id":"ab12cd34-0000"})"))),
            R"({"stored":true,"related_filled":false})");
  // The transaction's alias back-fill carries the Claude session into harness_session_id.
  EXPECT_EQ(stored_row("c").harness_session_id, std::optional<std::string>("ab12cd34-0000"));

  // Both "ee00" and "ee00-1" begin "ee00-1-x", so two rows qualify. The longer prefix does not
  // win, and `agent_self` is not tried afterwards although it names c1.
  auto c1 = row_of("c1", "claude"), c2 = row_of("c2", "claude");
  c1.short_id = "ee00";
  c2.short_id = "ee00-1";
  seed_rows({c1, c2});
  EXPECT_EQ(result_of(send(Json::parse(R"({"harness":"claude","session_id":"ee00-1-x","agent_self":"c1"})"))),
            R"({"stored":false,"dropped":"unknown_session"})");
  // For other harnesses the backfill is not asked, so the agent's own name decides.
  auto o1 = row_of("o1", "opencode");
  // Under the claude rule this short id would match "ee00-1" and o1 would take the session; here
  // it must go to o2.
  o1.short_id = "ee00";
  seed_rows({o1, row_of("o2", "opencode")});
  EXPECT_EQ(result_of(send(Json::parse(R"({"harness":"opencode","session_id":"ee00-1","agent_self":"o2"})"))),
            R"({"stored":true,"related_filled":false})");
  EXPECT_EQ(stored_row("o2").harness_session_id, std::optional<std::string>("ee00-1"));
}

struct Lead {
  std::filesystem::path space, manifest;
};

// Seeds a row that counts as promoted, having both a role level and a non-empty scope. The
// manifest path is returned even when no file is written, so a test can check that none was
// created. The file starts with harness codex while the row is claude, which makes a rewrite
// visible.
Lead promoted_lead(const std::string& scope, bool with_manifest) {
  auto cwd = jiv::testing::tree() / "repo";
  std::filesystem::create_directories(cwd);
  auto row = row_of("lead", "claude");
  row.cwd = cwd.string();
  row.role_level = 1;
  row.role_scope = scope;
  seed_rows({row});
  Lead l;
  l.space = *paths::space_dir_opt(cwd);
  l.manifest = l.space / "leads" / (scope + ".md");
  if (with_manifest)
    jiv::testing::write_file(l.manifest,
                             "---\njiv_id: team-billing-1\nrole_scope: billing\nharness: codex\n---\nbody\n");
  return l;
}

// The session line is added at the top of the front matter and the harness changes from codex to
// claude; the other lines and the body must survive byte for byte.
TEST(SessionReport, APromotedRowsFirstSessionArmsItsLeadManifest) {
  auto lead = promoted_lead("billing", true);
  EXPECT_EQ(result_of(send(Json{{"harness", "claude"}, {"session_id", kUuid}, {"agent_self", "lead"}})),
            R"({"stored":true,"related_filled":false})");
  EXPECT_EQ(jiv::testing::read_file(lead.manifest),
            "---\nharness_session_id: " + kUuid +
                "\njiv_id: team-billing-1\nrole_scope: billing\nharness: claude\n---\nbody\n");
}

TEST(SessionReport, TheManifestIsLeftAloneWithoutAUuidOrAManifest) {
  auto lead = promoted_lead("billing", true);
  const std::string before = jiv::testing::read_file(lead.manifest);
  ASSERT_TRUE(send(Json::parse(R"({"harness":"claude","session_id":"ses_123","agent_self":"lead"})")).result);
  EXPECT_EQ(jiv::testing::read_file(lead.manifest), before);

  // Seeding again replaces the bound lead row with one that has no session, so this report is a
  // first fill too and would arm a manifest if there were one.
  auto bare = promoted_lead("payments", false);
  ASSERT_TRUE(send(Json{{"harness", "claude"}, {"session_id", kUuid}, {"agent_self", "lead"}}).result);
  EXPECT_FALSE(std::filesystem::exists(bare.manifest));
  // Leaving the manifest alone is no failure, so neither report adds an arm event.
  EXPECT_EQ(journaled_types(), (std::vector<std::string>{"session_report_stored", "session_report_stored"}));
}

// The scope becomes part of a file name: "leads/../escape.md" would land outside the leads
// directory. The path is refused, yet the report itself is still stored, and the failure comes
// first in the journal.
TEST(SessionReport, AnUnsafeScopeIsJournaledBeforeTheStoredReport) {
  promoted_lead("../escape", false);
  ASSERT_TRUE(send(Json{{"harness", "claude"}, {"session_id", kUuid}, {"agent_self", "lead"}}).result);
  auto events = journaled();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "role_manifest_arm_failed");
  EXPECT_EQ(json_text::compact_dumps(events[0].second),
            R"({"name":"lead","scope":"../escape","session_id":")" + kUuid +
                R"(","error":"unsafe lead scope for manifest path: \"../escape\""})");
  EXPECT_EQ(events[1].first, "session_report_stored");
}

TEST(SessionReport, WaitRowWaitsForTheRowToAppear) {
  // The registry exists but holds no match, so the first look fails and the handler has to wait.
  // The row comes after 300 ms, well inside the limit of 10 s.
  seed_rows({row_named("unrelated")});
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto late = row_of("late", "claude");
    late.session_id = "late-1";
    late.status = state::AgentStatus::Spawning;
    seed_rows({row_named("unrelated"), late});
  });
  auto r = send(Json::parse(R"({"harness":"claude","session_id":"late-1","wait_row":true})"));
  // Joined before any check, since destroying a thread that is still joinable ends the whole
  // process.
  writer.join();
  EXPECT_EQ(result_of(r), R"({"stored":true,"related_filled":false})");
  EXPECT_EQ(stored_row("late").status, state::AgentStatus::Live);
}

TEST(SessionReport, RegistryFailureIsInternal) {
  break_registry();
  auto r = send(Json::parse(R"({"harness":"claude","session_id":"s"})"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::internal);
  // Only the start of the message is compared, as the rest comes from the failing registry. The
  // journal must stay empty because nothing was stored.
  EXPECT_EQ(r.error->message().rfind("registry write failed during session report: ", 0), 0u);
  EXPECT_TRUE(journaled().empty());
}

}  // namespace
}  // namespace jiv::session_report
