/*
 * Checks how a lead's verdict inputs are derived, first through the pure helpers and then through
 * whole resolutions against files on disk. The fixture writes a manifest, a registry row and graph
 * nodes into the test tree, and config.toml supplies the alias and the interval. Most expected
 * values follow from three dates: the manifest's created_at, the holder row's created_at and the
 * pinned clock. A test has to write its files before it resolves, since resolve_verdict_inputs
 * reads them at that moment.
 */
#include "lead/verdict/verdict_inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_verdict_inputs {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;

TEST(WindowDisplay, WholeHoursElseMinutes) {
  EXPECT_EQ(window_display(3 * 3'600), "3h");
  // 9000 seconds leave 1800 over two whole hours, so the display falls back to minutes.
  EXPECT_EQ(window_display(3 * 50 * 60), "150m");
  EXPECT_EQ(window_display(3 * 3'300), "165m");
  EXPECT_EQ(window_display(0), "0h");
  EXPECT_EQ(window_display(90), "1m");
}

// Without a completion time the key is left out altogether instead of being written as null or
// empty.
Json node(const std::string& id, const std::string& status, const std::string& created,
          std::optional<std::string> completed = {}) {
  Json j{{"id", id}, {"status", status}, {"created_at", created}};
  if (completed) j["completed_at"] = *completed;
  return j;
}

TEST(ScopeSplit, EachRowCountsOnceByItsBirthAndClose) {
  const std::string start = "2026-05-01T00:00:00Z";
  const std::string cutoff = "2026-05-31T21:00:00+00:00";
  const std::vector<Json> rows = {
      node("n-old-open", "in_progress", "2026-04-01T00:00:00Z"),
      node("n-at-start", "ready", "2026-05-01T00:00:00+00:00"),  // the same instant, written with an offset
      node("n-new-open", "ready", "2026-05-10T00:00:00Z"),
      node("n-closed-at-cutoff", "done", "2026-04-01T00:00:00Z", "2026-05-31T21:00:00Z"),
      node("n-closed-before", "done", "2026-04-01T00:00:00Z", "2026-05-31T20:59:59Z"),
      node("n-new-closed", "done", "2026-05-10T00:00:00Z", "2026-05-31T23:00:00Z"),
      node("n-undated", "ready", ""),
      node("n-outside", "ready", "2026-04-01T00:00:00Z"),
  };
  // Inherited are n-old-open and n-undated; filed are n-at-start and n-new-open. Only
  // n-closed-at-cutoff counts as closed in the window: n-closed-before ended one second too early,
  // n-new-closed was not inherited, and n-outside is missing from these ids.
  const std::set<std::string> ids = {"n-old-open", "n-at-start", "n-new-open", "n-closed-at-cutoff",
                                     "n-closed-before", "n-new-closed", "n-undated"};
  // An undated row sorts before every start: it was there before this generation.
  EXPECT_EQ(scope_split(ids, rows, start, cutoff), (ScopeSplit{2, 2, 1}));
}

// The clock member stays pinned to 1 June 2026 for the life of each test, so elapsed time and the
// window cutoff come out as fixed numbers.
class VerdictInputsTest : public ::testing::Test {
 protected:
  fs::path registry() const { return paths::AgentsHome::from_env().registry_json(); }
  fs::path manifest() const { return tree() / "lead.md"; }
  // The fields go in verbatim ahead of the closing fence, so each has to end in a newline. An
  // empty string leaves a manifest with frontmatter but no created_at.
  void write_manifest(const std::string& fields) {
    write_file(manifest(), "---\njiv_id: lead-1\nscope: platform\n" + fields + "---\n# lead\n");
  }
  // The session id is fixed at s-lead; a manifest has to name the same one for this row to be
  // taken as the holder.
  void seed_holder(const std::string& harness, const std::string& created_at, std::optional<std::string> parent,
                   std::optional<std::string> grantor) {
    state::RegistryEntry r;
    r.name = "lead-row";
    r.cwd = tree().string();
    r.harness = harness;
    r.harness_session_id = "s-lead";
    r.status = state::AgentStatus::Live;
    r.created_at = created_at;
    r.spawned_by_session = std::move(parent);
    r.role_grantor = std::move(grantor);
    ASSERT_OK(state::update_registry(registry(), [&](state::Registry& reg) { reg.agents.push_back(r); }));
  }
  // Passes the short name plat, which becomes platform only when the test's config.toml declares
  // that alias.
  Result<VerdictInputs, std::string> resolve() {
    return resolve_verdict_inputs(tree(), std::string("plat"), manifest(), registry());
  }
  time_text::testing::FixedClock clock{*time_text::parse_rfc3339("2026-06-01T00:00:00Z")};
};

TEST_F(VerdictInputsTest, TheInputsOfALeadWithoutASessionComeFromItsManifest) {
  write_file(tree() / ".jiv" / "config.toml",
             "[work.workspaces.main]\nprojects = [{ name = \"platform\", short_name = \"plat\" }]\n"
             "[lead]\ncheckin_interval = \"1h\"\n");
  // Names neither harness nor session: the harness falls back to claude, and with no session to
  // look up there is no holder, hence Unknown below.
  write_manifest("created_at: 2026-05-01T00:00:00Z\n");
  // The project row counts as work too: pl-0001 predates the start and is inherited, while pl-0002
  // is created exactly at the start and is filed.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json{{"id", "pl-0001"}, {"type", "project"}, {"project", "platform"}, {"status", "ready"},
                            {"created_at", "2026-04-01T00:00:00Z"}},
                       Json{{"id", "pl-0002"}, {"parent", "pl-0001"}, {"project", "platform"}, {"status", "ready"},
                            {"created_at", "2026-05-01T00:00:00Z"}}});
  auto in = resolve();
  ASSERT_OK(in);
  EXPECT_EQ(in->scope, "platform") << "the alias is replaced by its project";
  EXPECT_EQ(in->manifest_path, manifest());
  EXPECT_EQ(in->manifest.jiv_id, "lead-1");
  EXPECT_EQ(in->harness, "claude");
  EXPECT_EQ(in->harness_source, "manifest");
  EXPECT_FALSE(in->harness_disagreement);
  EXPECT_EQ(in->generation_start, "2026-05-01T00:00:00Z");
  EXPECT_EQ(in->generation_start_source, "manifest");
  EXPECT_EQ(in->inherited, Inherited::Unknown);
  EXPECT_FALSE(in->from_session);
  EXPECT_EQ(in->checkin_interval_secs, 3'600u);
  EXPECT_EQ(in->window, "3h");
  EXPECT_EQ(in->compaction_ceiling, 3u);
  // The manifest dates from 1 May and the clock stands at 1 June, which is 31 days.
  EXPECT_EQ(in->elapsed_secs, 31u * 86'400);
  EXPECT_EQ(in->now, *time_text::parse_rfc3339("2026-06-01T00:00:00Z"));
  EXPECT_EQ(in->inherited_undelivered, 1u);
  EXPECT_EQ(in->filed_undelivered, 1u) << "a node created at the start is filed";
  EXPECT_EQ(in->inherited_closed_in_window, 0u);
}

TEST_F(VerdictInputsTest, TheHolderRowMovesTheStartAndNamesTheHarnessAndTheInheritance) {
  write_file(tree() / ".jiv" / "config.toml",
             "[work.workspaces.main]\nprojects = [{ name = \"platform\", short_name = \"plat\" }]\n"
             "[lead]\ncheckin_interval = \"50m\"\n");
  write_manifest("created_at: 2026-05-01T00:00:00Z\nharness: claude\nharness_session_id: s-lead\n");
  // The manifest says claude and this row codex, so the lookup by harness misses and the one by
  // session alone finds it. Its date lies eleven days before the manifest's and becomes the start.
  seed_holder("codex", "2026-04-20T00:00:00Z", "s-parent", std::nullopt);
  // Created on 25 April, between the two possible starts: it would be inherited under the
  // manifest's 1 May but is filed under the row's 20 April.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json{{"id", "pl-0001"}, {"type", "project"}, {"project", "platform"}, {"status", "ready"},
                            {"created_at", "2026-04-25T00:00:00Z"}}});
  auto in = resolve();
  ASSERT_OK(in);
  EXPECT_EQ(in->filed_undelivered, 1u) << "created after the holder row, so filed in this generation";
  EXPECT_EQ(in->inherited_undelivered, 0u);
  EXPECT_EQ(in->harness, "codex");
  EXPECT_EQ(in->harness_source, "registry");
  EXPECT_EQ(in->harness_disagreement, "manifest names harness claude; the holder row says codex, which wins");
  EXPECT_EQ(in->generation_start, "2026-04-20T00:00:00Z");
  EXPECT_EQ(in->generation_start_source, "registry");
  EXPECT_EQ(in->inherited, Inherited::Yes);
  EXPECT_EQ(in->from_session, "s-parent");
  // The ceiling follows the settled harness: 12 for codex here, against 3 for claude in the test
  // without a session.
  EXPECT_EQ(in->compaction_ceiling, 12u);
  EXPECT_EQ(in->window, "150m");
}

TEST_F(VerdictInputsTest, GenerationStartAndInheritanceFromTheHolderRow) {
  struct Case {
    const char* name;
    const char* row_created;
    std::optional<std::string> parent, grantor;
    const char* start;
    const char* source;
  };
  // The row can only move the start back: 20 April precedes the manifest's 1 May and wins, 2 May
  // does not.
  const Case cases[] = {
      {"an older row moves the start back", "2026-04-20T00:00:00Z", "s-parent", std::nullopt, "2026-04-20T00:00:00Z",
       "registry"},
      {"a younger row leaves the manifest's", "2026-05-02T00:00:00Z", std::nullopt, std::nullopt,
       "2026-05-01T00:00:00Z", "manifest"},
  };
  for (const auto& c : cases) {
    state::Registry reg;
    state::RegistryEntry r;
    r.name = "lead-row";
    r.harness = "codex";
    r.harness_session_id = "s-lead";
    r.created_at = c.row_created;
    reg.agents.push_back(r);
    lead_termination::LeadManifest m;
    // The blanks around the id check that it is trimmed before the lookup.
    m.harness_session_id = " s-lead ";
    auto got = generation_start(reg, "codex", m, "2026-05-01T00:00:00Z",
                                *time_text::parse_rfc3339("2026-05-01T00:00:00Z"), "/r/registry.json");
    ASSERT_OK(got);
    EXPECT_EQ(got->start, c.start) << c.name;
    EXPECT_EQ(got->source, c.source) << c.name;
  }
  state::Registry reg;
  state::RegistryEntry bad;
  bad.name = "lead-row";
  bad.harness = "codex";
  bad.harness_session_id = "s-lead";
  // The manifest's date is valid, yet the row's unreadable one is refused instead of being passed
  // over.
  bad.created_at = "yesterday";
  reg.agents.push_back(bad);
  lead_termination::LeadManifest m;
  m.harness_session_id = "s-lead";
  auto refused = generation_start(reg, "codex", m, "2026-05-01T00:00:00Z",
                                  *time_text::parse_rfc3339("2026-05-01T00:00:00Z"), "/r/registry.json");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("/r/registry.json: registry row for session s-lead has invalid created_at: "))
      << refused.error();
  // Another harness's row is not the holder.
  auto other = generation_start(reg, "claude", m, "2026-05-01T00:00:00Z",
                                *time_text::parse_rfc3339("2026-05-01T00:00:00Z"), "/r/registry.json");
  // The row still has its unreadable date, but the lookup under claude does not return it, so the
  // date is not parsed and the manifest's start stands.
  ASSERT_OK(other);
  EXPECT_EQ(other->source, "manifest");
}

TEST_F(VerdictInputsTest, AHumanGrantIsNotAnInheritance) {
  write_file(tree() / ".jiv" / "config.toml",
             "[work.workspaces.main]\nprojects = [{ name = \"platform\", short_name = \"plat\" }]\n");
  write_manifest("created_at: 2026-05-01T00:00:00Z\nharness: codex\nharness_session_id: s-lead\n");
  // A parent session is present, so the human grant alone turns the answer to No. The row's date
  // equals the manifest's and so does not move the start.
  seed_holder("codex", "2026-05-01T00:00:00Z", "s-parent", "human");
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json{{"id", "pl-0001"}, {"type", "project"}, {"project", "platform"}, {"status", "ready"},
                            {"created_at", "2026-04-01T00:00:00Z"}}});
  auto in = resolve();
  ASSERT_OK(in);
  EXPECT_EQ(in->inherited, Inherited::No);
  EXPECT_FALSE(in->from_session);
  EXPECT_EQ(in->harness_source, "registry");
  EXPECT_FALSE(in->harness_disagreement);
  EXPECT_EQ(in->window, "165m") << "the default interval";
}

TEST_F(VerdictInputsTest, EachFailureIsItsOneMessage) {
  const std::string m = manifest().string();
  struct Case {
    const char* name;
    std::optional<std::string> manifest_text;  // none: no file
    const char* config;
    std::optional<std::string> backend;
    std::string want;  // the message, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"an outside tracker", "created_at: 2026-05-01T00:00:00Z\n", "", "linear",
       "tracker metadata unavailable under an external tracker backend"},
      {"no manifest", std::nullopt, "", std::nullopt, m + ": manifest not found"},
      {"no created_at", "", "", std::nullopt, m + ": no created_at; no measurable split."},
      {"a created_at that is not a time", "created_at: soon\n", "", std::nullopt,
       m + ": created_at is not RFC3339: …"},
      {"a ceiling written as text", "created_at: 2026-05-01T00:00:00Z\n",
       "[lead]\ncompaction_ceiling = \"3\"\n", std::nullopt, "config lead.compaction_ceiling must be an integer"},
  };
  for (const auto& c : cases) {
    // Clears the manifest and the config first, so that the case without a manifest does not find
    // the previous one's and no earlier setting carries over.
    fs::remove(manifest());
    fs::remove_all(tree() / ".jiv");
    write_file(tree() / ".jiv" / "config.toml", c.config);
    if (c.manifest_text) write_manifest(*c.manifest_text);
    // Scoped to one turn of the loop, so the outside tracker of the first case does not reach the
    // next.
    testing::EnvScope backend("JIV_TRACKER_BACKEND", c.backend);
    auto got = resolve_verdict_inputs(tree(), std::string("platform"), manifest(), registry());
    ASSERT_FALSE(got) << c.name;
    // The ellipsis takes several bytes in UTF-8, so the expected start is shortened by the mark's
    // own size and not by one.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(got.error().starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
          << c.name << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // The last case's config, with its ceiling written as text, is still on disk; getting the
  // frontmatter message shows that the manifest is parsed before the ceiling is read.
  write_file(manifest(), "no front matter at all\n");
  auto bare = resolve_verdict_inputs(tree(), std::string("platform"), manifest(), registry());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "lead manifest has no frontmatter");
  // The manifest is still the one without frontmatter, so this message shows that a scope of blank
  // members is refused before the manifest is read.
  auto blank = resolve_verdict_inputs(tree(), std::string(" , "), manifest(), registry());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "--scope names no team territory.");
}

}  // namespace
}  // namespace jiv::lead_verdict_inputs
