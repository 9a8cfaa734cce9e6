#include "backlog/migrations/migrations.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::migrations {
namespace {

const std::string kTs = "2026-02-03T04:05:06+00:00";

Json J(const char* text) { return *json_text::parse(text); }

std::vector<Json> rows_of(const char* array_text) {
  std::vector<Json> out;
  for (auto& r : J(array_text)) out.push_back(r);
  return out;
}

// ---- row rules and text forms ----

TEST(MigrationText, UnsetIdAndRepr) {
  for (const char* unset : {R"({})", R"({"k":null})", R"({"k":false})", R"({"k":0})", R"({"k":0.0})", R"({"k":""})",
                            R"({"k":[]})", R"({"k":{}})"})
    EXPECT_TRUE(is_unset(J(unset), "k")) << unset;
  for (const char* set : {R"({"k":true})", R"({"k":1})", R"({"k":"x"})", R"({"k":[0]})", R"({"k":{"a":0}})"})
    EXPECT_FALSE(is_unset(J(set), "k")) << set;

  EXPECT_EQ(id_text(J(R"({"id":"ab-1"})")), "ab-1");
  EXPECT_EQ(id_text(J(R"({"id":42})")), "42");
  EXPECT_EQ(id_text(J(R"({})")), "?");

  const std::pair<const char*, const char*> reprs[] = {
      {R"("plain")", "'plain'"},
      {R"("it's")", R"("it's")"},
      {R"("a'b\"c")", R"('a\'b"c')"},
      {R"("back\\slash")", R"('back\\slash')"},
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"3", "3"},
      {R"([1,"a",{"b":2}])", R"([1,"a",{"b":2}])"},
  };
  for (const auto& [in, out] : reprs) {
    Json v = J(in);
    EXPECT_EQ(py_repr(&v), out) << in;
  }
  EXPECT_EQ(py_repr(nullptr), "None");
  EXPECT_EQ(json_text::compact_dumps(sorted_json(J(R"({"b":[{"d":1,"c":2}],"a":0})"))),
            R"({"a":0,"b":[{"c":2,"d":1}]})");
}

TEST(MigrationText, PushHistoryReplacesWhatIsNoArray) {
  for (const char* before : {R"({"h":"old"})", R"({"h":{"x":1}})", R"({})"}) {
    Json row = J(before);
    push_history(row, "h", J(R"({"n":1})"));
    EXPECT_EQ(row["h"], J(R"([{"n":1}])")) << before;
  }
  Json row = J(R"({"h":[{"n":0}]})");
  push_history(row, "h", J(R"({"n":1})"));
  EXPECT_EQ(row["h"].size(), 2u);
  Json not_object = J("[1]");
  push_history(not_object, "h", J("{}"));
  set(not_object, "k", 1);
  EXPECT_EQ(not_object, J("[1]"));
}

// ---- legacy p0 ----

TEST(LegacyP0, CandidatesAndReceipts) {
  auto rows = rows_of(R"([
    {"id":"a","priority":"p0"},
    {"id":"b","priority":"p0","blocks_everything":true},
    {"id":"c","priority":"p0","blocks_everything":false},
    {"id":"d","priority":"p0","blocks_everything":""},
    {"id":"e","priority":"P0"},
    {"id":"f","priority":" p0"},
    {"id":"g","priority":"p0","archived_at":"2026-01-01T00:00:00Z"},
    {"id":"h","priority":"p0","archived_at":0,"priority_history":"junk"}])");
  std::vector<Json> before = rows;
  LiveRows live = live_of(rows);
  ASSERT_EQ(live.size(), 7u);
  auto dry = migrate_legacy_p0(live, false, kTs);
  ASSERT_OK(dry);
  EXPECT_EQ(json_text::python_dumps(sorted_json(*dry)),
            R"({"already_migrated": 0, "legacy_p0": 4, "rebanded_to_p1": 4, "remaining_unacknowledged_p0": 4})");
  EXPECT_EQ(rows, before);

  auto applied = migrate_legacy_p0(live, true, kTs);
  ASSERT_OK(applied);
  EXPECT_EQ((*applied)["remaining_unacknowledged_p0"], 0);
  EXPECT_EQ((*applied)["legacy_p0"], (*dry)["legacy_p0"]);
  std::string moved;
  for (const auto& r : rows)
    if (r["priority"] == "p1") moved += r["id"].get<std::string>();
  EXPECT_EQ(moved, "acdh");
  EXPECT_EQ(
      rows[7]["priority_history"],
      J(R"([{"from":"p0","to":"p1","prior_priority":"p0","source":"migrate-priorities","ts":"2026-02-03T04:05:06+00:00"}])"));
  EXPECT_EQ(rows[6]["priority"], "p0");  // archived rows are never touched
  EXPECT_TRUE(migration_marker(rows[0]));
}

TEST(LegacyP0, RollbackRestoresOnlyRowsStillAtP1) {
  auto rows = rows_of(R"([{"id":"a","priority":"p0"},{"id":"b","priority":"p0"}])");
  LiveRows live = live_of(rows);
  ASSERT_OK(migrate_legacy_p0(live, true, kTs));
  rows[1]["priority"] = "p2";  // changed by hand after the re-band
  auto back = rollback_legacy_p0(live, kTs);
  ASSERT_OK(back);
  EXPECT_EQ((*back)["restored_to_p0"], 1);
  EXPECT_EQ(rows[0]["priority"], "p0");
  EXPECT_EQ(rows[1]["priority"], "p2");
  EXPECT_TRUE(migration_marker(rows[0]));  // a rolled-back row keeps the marker
  auto again = rollback_legacy_p0(live, kTs);
  EXPECT_EQ((*again)["restored_to_p0"], 0);

  auto reapply = migrate_legacy_p0(live, true, kTs);
  ASSERT_OK(reapply);
  EXPECT_EQ((*reapply)["already_migrated"], 2);
  EXPECT_EQ((*reapply)["legacy_p0"], 1);
  EXPECT_EQ(rows[0]["priority"], "p1");
  EXPECT_EQ(rows[0]["priority_history"].size(), 3u);
  EXPECT_EQ(rows[0]["priority_history"][1]["source"], "migrate-priorities-rollback");
}

// ---- model_tier ----

TEST(ModelTier, ReadyRowsMoveAndOthersRefuseTheWholeRun) {
  auto rows = rows_of(R"([
    {"id":"a","model_tier":" HIGH "},
    {"id":"b","model_tier":"high","difficulty":"high"},
    {"id":"c","model_tier":3,"difficulty":"medium"},
    {"id":"d","model_tier":null},
    {"id":"e"}])");
  std::vector<Json> before = rows;
  LiveRows live = live_of(rows);
  auto dry = migrate_model_tier(live, false, kTs);
  ASSERT_OK(dry);
  EXPECT_EQ(json_text::python_dumps(sorted_json(*dry)),
            R"({"apply": false, "candidate_count": 3, "candidates": ["a", "b", "c"]})");
  EXPECT_EQ(rows, before);
  auto applied = migrate_model_tier(live, true, kTs);
  ASSERT_OK(applied);
  EXPECT_EQ((*applied)["migrated"], 3);
  EXPECT_EQ(
      rows[0],
      J(R"({"id":"a","difficulty":"high","difficulty_history":[{"value":"high","source":"migration","ts":"2026-02-03T04:05:06+00:00"}]})"));
  EXPECT_EQ(rows[1]["difficulty_history"].size(), 1u);
  EXPECT_FALSE(rows[1].contains("model_tier"));
  EXPECT_EQ(rows[2], J(R"({"id":"c","difficulty":"medium"})"));
  EXPECT_TRUE(rows[3].contains("model_tier"));
}

TEST(ModelTier, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"id":"a","model_tier":"low","difficulty":"high"}])", "a model_tier='low' difficulty='high'"},
      {R"([{"id":"a","model_tier":"opus"}])", "a model_tier='opus' difficulty=None"},
      {R"([{"id":"a","model_tier":"low","difficulty":2}])", "a model_tier='low' difficulty=2"},
      {R"([{"id":7,"model_tier":"x","difficulty":"hard"}])", "7 model_tier='x' difficulty='hard'"},
  };
  for (const auto& [text, listing] : cases) {
    auto rows = rows_of(text);
    std::vector<Json> before = rows;
    LiveRows live = live_of(rows);
    for (bool on : {false, true}) {
      auto r = migrate_model_tier(live, on, kTs);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(),
                std::string("rows need a hand-picked band before migrating; pick it with `jiv backlog update <id> "
                            "--difficulty <band>` (which also clears the retired key): ") +
                    listing);
      EXPECT_EQ(rows, before);
    }
  }
  std::vector<Json> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Json{{"id", "n" + std::to_string(i)}, {"model_tier", "opus"}});
  LiveRows live = live_of(ten);
  auto r = migrate_model_tier(live, false, kTs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("n7 model_tier='opus' difficulty=None ... (+2 more)"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("n8 "), std::string::npos);
}

// ---- backfill ----

TEST(Backfill, TheHighestBandOfSizePriorityAndType) {
  auto rows = rows_of(R"([
    {"id":"a","size":"m","priority":"p3","type":"bug"},
    {"id":"b","size":"XL","priority":"p2"},
    {"id":"c","type":"chore"},
    {"id":"d","size":"L","model_tier":"low"},
    {"id":"e","difficulty":null,"priority":" P1 "},
    {"id":"f","difficulty":"","size":"L"},
    {"size":"S"},
    {"type":"Epic"}])");
  std::vector<Json> before = rows;
  LiveRows live = live_of(rows);
  auto dry = backfill_difficulty(live, false, kTs);
  ASSERT_OK(dry);
  EXPECT_EQ(json_text::python_dumps(sorted_json(*dry)),
            R"({"already_band": 1, "apply": false, "candidates": ["a", "b", "e", "?", "?"], "skipped": ["c", "d"], )"
            R"("written": []})");
  EXPECT_EQ(rows, before);
  auto applied = backfill_difficulty(live, true, kTs);
  ASSERT_OK(applied);
  EXPECT_EQ((*applied)["written"], (*dry)["candidates"]);
  std::vector<std::string> bands;
  for (const auto& r : rows)
    bands.push_back(r.contains("difficulty") && r["difficulty"].is_string() ? r["difficulty"].get<std::string>() : "-");
  EXPECT_EQ(bands, (std::vector<std::string>{"high", "medium", "-", "-", "high", "", "low", "medium"}));
  EXPECT_EQ(rows[0]["size"], "m");
  EXPECT_EQ(rows[0]["difficulty_history"][0]["source"], "backfill");
  auto second = backfill_difficulty(live, false, kTs);
  EXPECT_EQ((*second)["candidates"], Json::array());
  EXPECT_EQ((*second)["already_band"], 6);
}

// ---- __updated_at ----

TEST(UpdatedAt, RemovesOnlyTheResidueKey) {
  auto rows = rows_of(R"([{"id":"a","__updated_at":null,"updated_at":"x"},{"id":"b","updated_at":"y"},
    {"__updated_at":1},{"id":"c","__updated_at":2,"archived_at":"2026-01-01T00:00:00Z"}])");
  LiveRows live = live_of(rows);
  auto dry = migrate_updated_at(live, false);
  ASSERT_OK(dry);
  EXPECT_EQ(json_text::python_dumps(sorted_json(*dry)),
            R"({"apply": false, "candidate_count": 2, "candidates": ["a", null], "removed": 0})");
  auto applied = migrate_updated_at(live, true);
  EXPECT_EQ((*applied)["removed"], 2);
  EXPECT_EQ(rows[0], J(R"({"id":"a","updated_at":"x"})"));
  EXPECT_TRUE(rows[3].contains("__updated_at"));
  EXPECT_EQ((*migrate_updated_at(live, true))["removed"], 0);
}

// ---- the verbs over a real store ----

struct VerbRun {
  int code;
  std::string out, err;
};

VerbRun run_verb(int (*verb)(const std::vector<std::string>&), std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = verb(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

void seed(std::vector<Json> fresh) {
  graph_store::MutationStep step =
      [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  ASSERT_TRUE(out) << out.error().message();
}

graph_store::Rows stored() {
  auto r = graph_store::read_rows(settings::graph_path());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : graph_store::Rows{};
}

Json node(const char* id, std::initializer_list<std::pair<const char*, Json>> more) {
  Json n = Json{{"id", id}, {"title", std::string("node ") + id}, {"type", "task"}, {"priority", "p2"}};
  for (const auto& [k, v] : more) n[k] = v;
  return n;
}

// The dry run changes nothing; the apply prints what the dry run predicted
// and writes it; a second dry run finds nothing left to do.
TEST(MigrationVerbs, DryRunWritesNothingAndApplyMatchesIt) {
  seed({node("ab-0001", {{"model_tier", "high"}, {"__updated_at", "2025"}}),
        node("ab-0002", {{"size", "S"}, {"__updated_at", nullptr}}), node("ab-0003", {{"type", "bug"}})});
  struct Case {
    int (*verb)(const std::vector<std::string>&);
    std::vector<std::string> dry, apply;
    std::vector<std::string> same_keys;  // receipt members a dry run and the apply share
  };
  const Case cases[] = {
      {run_migrate_updated_at, {}, {"--apply"}, {"candidate_count", "candidates"}},
      {run_migrate_difficulty, {}, {"--apply"}, {"candidate_count", "candidates"}},
      {run_migrate_difficulty, {"--backfill"}, {"--apply", "--backfill"}, {"candidates", "already_band"}},
  };
  for (const auto& k : cases) {
    graph_store::Rows before = stored();
    VerbRun dry = run_verb(k.verb, k.dry);
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(stored(), before);
    VerbRun applied = run_verb(k.verb, k.apply);
    ASSERT_EQ(applied.code, 0) << applied.err;
    Json d = J(dry.out.c_str()), a = J(applied.out.c_str());
    for (const auto& key : k.same_keys) EXPECT_EQ(d[key], a[key]) << key << " " << dry.out << applied.out;
    EXPECT_EQ(applied.out.back(), '\n');
    EXPECT_EQ(applied.out.find('\n'), applied.out.size() - 1);
  }
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].contains("__updated_at"));
  EXPECT_FALSE(rows[0].contains("model_tier"));
  EXPECT_EQ(rows[0]["difficulty"], "high");
  EXPECT_EQ(rows[1]["difficulty"], "medium");  // size S gives low, priority p2 medium
  EXPECT_EQ(rows[2]["difficulty"], "high");
  VerbRun after = run_verb(run_migrate_difficulty, {"--backfill"});
  EXPECT_EQ(J(after.out.c_str())["candidates"], Json::array());
}

TEST(MigrationVerbs, ReBandThenRollbackRestores) {
  seed({node("ab-0001", {{"priority", "p0"}}), node("ab-0002", {{"priority", "p0"}, {"blocks_everything", true}})});
  VerbRun dry = run_verb(run_migrate_priorities, {});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "{\"already_migrated\": 0, \"legacy_p0\": 1, \"rebanded_to_p1\": 1, \"remaining_unacknowledged_p0\": 1}\n");
  EXPECT_EQ(stored()[0]["priority"], "p0");
  VerbRun applied = run_verb(run_migrate_priorities, {"--apply", "--apply"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "{\"already_migrated\": 0, \"legacy_p0\": 1, \"rebanded_to_p1\": 1, \"remaining_unacknowledged_p0\": 0}\n");
  EXPECT_EQ(stored()[0]["priority"], "p1");
  EXPECT_EQ(stored()[1]["priority"], "p0");
  VerbRun back = run_verb(run_migrate_priorities, {"--rollback"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "{\"restored_to_p0\": 1}\n");
  auto rows = stored();
  EXPECT_EQ(rows[0]["priority"], "p0");
  EXPECT_EQ(rows[0]["priority_history"].size(), 2u);
}

TEST(MigrationVerbs, ARefusalExitsTwoAndWritesNothing) {
  seed({node("ab-0001", {{"model_tier", "low"}, {"difficulty", "high"}})});
  graph_store::Rows before = stored();
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--apply"}}) {
    VerbRun r = run_verb(run_migrate_difficulty, args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("jiv backlog migrate-difficulty: rows need a hand-picked band", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ab-0001 model_tier='low' difficulty='high'"), std::string::npos) << r.err;
  }
  EXPECT_EQ(stored(), before);
}

TEST(MigrationVerbs, FlagsAndHelp) {
  struct Case {
    int (*verb)(const std::vector<std::string>&);
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {run_migrate_difficulty,
       {"--rollback"},
       2,
       "",
       "Usage: jiv backlog migrate-difficulty [OPTIONS]\nTry 'jiv backlog migrate-difficulty -h' for help.\n\n"
       "Error: No such option: --rollback\n"},
      {run_migrate_updated_at,
       {"word"},
       2,
       "",
       "Usage: jiv backlog migrate-updated-at [OPTIONS]\nTry 'jiv backlog migrate-updated-at -h' for help.\n\n"
       "Error: Got unexpected extra argument (word)\n"},
      {run_migrate_priorities,
       {"--applyx", "-h"},
       2,
       "",
       "Usage: jiv backlog migrate-priorities [OPTIONS]\nTry 'jiv backlog migrate-priorities -h' for help.\n\n"
       "Error: No such option: --applyx\n"},
      {run_migrate_priorities,
       {"--rollback", "--apply"},
       2,
       "",
       "Error: --apply and --rollback are mutually exclusive\n"},
      {run_migrate_priorities,
       {"--apply", "--rollback"},
       2,
       "",
       "Error: --apply and --rollback are mutually exclusive\n"},
      {run_migrate_updated_at,
       {"--help", "junk"},
       0,
       "Usage: jiv backlog migrate-updated-at [OPTIONS]\n\n  Dry-run or apply the one-shot __updated_at residue "
       "migration.\n\nOptions:\n  --apply     Remove the proven-unread __updated_at field from candidate rows.\n  -h, "
       "--help  Show this message and exit.\n",
       ""},
  };
  for (const auto& k : cases) {
    VerbRun r = run_verb(k.verb, k.args);
    EXPECT_EQ(r.code, k.code) << k.args[0];
    EXPECT_EQ(r.out, k.out) << k.args[0];
    EXPECT_EQ(r.err, k.err) << k.args[0];
  }
  VerbRun help = run_verb(run_migrate_priorities, {"-h", "--bogus"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage: jiv backlog migrate-priorities [OPTIONS]\n\n", 0), 0u);
}

TEST(MigrationVerbs, AnEmptyStoreGivesZeroCounts) {
  VerbRun r = run_verb(run_migrate_updated_at, {"--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"apply\": true, \"candidate_count\": 0, \"candidates\": [], \"removed\": 0}\n");
  VerbRun d = run_verb(run_migrate_difficulty, {"--apply"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "{\"apply\": true, \"candidate_count\": 0, \"candidates\": [], \"migrated\": 0}\n");
}

}  // namespace
}  // namespace jiv::backlog::migrations

namespace jiv::backlog::migrations {
namespace {

TEST(MigrationBackend, TheTrackerBackendVariableNamesTheBackendUnlessBlank) {
  testing::EnvScope env("JIV_TRACKER_BACKEND", std::string("linear"));
  EXPECT_EQ(active_backend_name(), "linear");
  testing::EnvScope blank("JIV_TRACKER_BACKEND", std::string("  "));
  EXPECT_EQ(active_backend_name(), "graph");
}

}  // namespace
}  // namespace jiv::backlog::migrations
