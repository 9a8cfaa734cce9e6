/*
 * Exercises the agent listing at two levels: whole requests through handle_list and
 * handle_list_with_truth, and the helpers that sort rows, read timestamps, grade progress and
 * liveness, and resolve contradictions, called directly. The request tests with rows first store
 * them through add_rows in the registry under the home taken from the environment, which ctx()
 * names as well, and only then send a request made by list(). A lambda stands in for the probe, so
 * each test fixes what is known about a session and checks the status, progress and basis that
 * come out. Tests that count rows or index into them rely on starting with a registry that holds
 * no rows from elsewhere.
 */
#include "daemon/list_rows/list_rows.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/update.h"
#include "session/model_price/session_cost.h"

namespace jiv::daemon::list_rows {
namespace {

// Takes the home from the environment at each call, as add_rows does, so both name the same
// registry. The members are filled by position, so a change to the order of Ctx has to be followed
// here.
Ctx ctx() { return Ctx{std::nullopt, paths::AgentsHome::from_env(), {}, {}, std::nullopt, {}}; }

// Appends to what the registry already holds, so two calls within one test add up. The whole batch
// goes in under a single update, in the given order.
void add_rows(std::vector<state::RegistryEntry> rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (auto& e : rows) r.agents.push_back(e);
  });
  ASSERT_OK(w);
}

// Builds the smallest row the tests need. The stored status is Busy throughout, yet the served
// status follows the probe's answer, so an expected "writing" or "orphaned" cannot have been
// copied from the registry.
state::RegistryEntry row(std::string name, std::string harness, std::string sid) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.cwd = "/w";
  e.harness = std::move(harness);
  // An empty sid leaves the field unset instead of storing an empty string. The handle sent to the
  // probe then falls back to the short id, or to the name when there is no short id either.
  if (!sid.empty()) e.harness_session_id = sid;
  e.status = state::AgentStatus::Busy;
  return e;
}

// The id 5 is arbitrary but is checked again in the empty registry test, where the response must
// echo it. Without an argument the params are an empty object, meaning no filters.
protocol::Request list(Json params = Json::object()) {
  protocol::Request r;
  r.id = 5;
  r.method = "agent.list";
  r.params = std::move(params);
  return r;
}

TEST(ListRows, BadFiltersAreRefusedBeforeTheRegistryIsRead) {
  auto c = ctx();
  // The filter is case-sensitive: "Writing" is refused here, while "writing" is accepted as a
  // filter in the probing test below.
  auto bad = handle_list(c, list({{"status", "Writing"}}));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, protocol::ErrorCode::invalid_status);
  // rfind with position 0 can only match at the start, so this is a prefix test. The list of
  // accepted words after the colon is left open and may change without breaking the test.
  EXPECT_EQ(bad.error->message().rfind("invalid --status 'Writing' (status is served activity:", 0), 0u);
  // "awaiting" is the beginning of a valid word, so this shows that a filter has to match in full.
  // The complete "awaiting-operator" passes a few lines on.
  auto prog = handle_list(c, list({{"progress", "awaiting"}}));
  ASSERT_TRUE(prog.error);
  EXPECT_EQ(prog.error->message(),
            "invalid --progress 'awaiting' (expected: advancing | awaiting-operator | parked | refused | unknown)");
  EXPECT_FALSE(handle_list(c, list({{"progress", "awaiting-operator"}})).error);
}

TEST(ListRows, EmptyRegistryAnswersNoRows) {
  auto r = handle_list(ctx(), list());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.id, 5u);
  std::vector<std::string> keys;
  for (auto it = r.result->begin(); it != r.result->end(); ++it) keys.push_back(it.key());
  // The vector comparison pins the order of the top-level keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "filters_applied", "fields_omitted", "truth_probe_asked",
                                            "truth_probe_answered", "retired_sessions", "retired_count"}));
  EXPECT_EQ((*r.result)["truth_probe_asked"], 0);
  // Filters that were not given are still listed, with null values, so a client finds the same
  // four keys whether or not it filtered.
  EXPECT_EQ((*r.result)["filters_applied"],
            (Json{{"cwd", nullptr}, {"provider", nullptr}, {"status", nullptr}, {"progress", nullptr}}));
}

TEST(ListRows, RowsAreProbedInOneCallAndEnrichedWithTruth) {
  auto claude = row("c1", "claude", "");
  claude.short_id = "cs1";
  claude.log_path = "/l/c1";
  // Handles: the short id of d1, the bare name of d2.
  auto dup1 = row("d1", "gemini", "");
  dup1.short_id = "s-d1";
  dup1.log_path = "/l/d1";
  auto dup2 = row("d2", "gemini", "");
  dup2.log_path = "/l/d2";
  add_rows({claude, dup1, dup2});
  std::vector<std::string> asked;
  Probe probe = [&](const std::vector<std::string>& handles) {
    // Assigns instead of appending: if the handles were spread over several probe calls, only the
    // last batch would remain and the comparison with all three handles would fail.
    asked = handles;
    TruthAnswer a;
    TruthProbe t;
    t.state = "working";
    t.last_activity_age_s = 30.0;
    t.basis = "transcript";
    // Only one of the three handles gets an answer, which is why asked and answered are expected
    // to differ, 3 against 1. The two gemini rows must still be served, as unmeasured.
    a.truth["cs1"] = t;
    return a;
  };
  auto r = handle_list_with_truth(probe, ctx(), list());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(asked, (std::vector<std::string>{"cs1", "s-d1", "d2"}));
  EXPECT_EQ((*r.result)["truth_probe_asked"], 3);
  EXPECT_EQ((*r.result)["truth_probe_answered"], 1);
  const Json& agents = (*r.result)["agents"];
  ASSERT_EQ(agents.size(), 3u);
  // Unmeasured rows (no basis: rank 4, age 0) sort by name; the measured one
  // has a transcript basis younger than 600 s: rank 4 too, age 30 first.
  EXPECT_EQ(agents[0]["name"], "c1");
  // State "working" with an activity age of 30 s, under the 600 s limit, is served as "writing".
  EXPECT_EQ(agents[0]["status"], "writing");
  EXPECT_EQ(agents[0]["progress"], "advancing");
  EXPECT_EQ(agents[0]["session_id"], "cs1");
  // With no harness session id on the row, the address is the short id. The row document test
  // below has both ids, and there the address is the harness session id "h-1".
  EXPECT_EQ(agents[0]["address"], "cs1");
  EXPECT_EQ(agents[1]["status"], "unknown");
  EXPECT_EQ(agents[1]["progress_basis"], "no-evidence");
  EXPECT_EQ(agents[1]["observed_model"], (Json{{"kind", "no-transcript"}}));
  EXPECT_EQ(agents[1]["name"], "d1");
  EXPECT_EQ(agents[2]["name"], "d2");
  for (const auto& a : agents) {
    EXPECT_FALSE(a.contains("pid_start_time"));
    // The key has to be present with a null value; leaving it out would be a different document to
    // a client.
    EXPECT_TRUE(a.contains("live_status") && a["live_status"].is_null());
  }
  // The filter works on the served status, not on the stored one: all three rows are Busy in the
  // registry, yet only c1 is served as "writing", so one row remains.
  auto only_writing = handle_list_with_truth(probe, ctx(), list({{"status", "writing"}}));
  EXPECT_EQ((*only_writing.result)["agents"].size(), 1u);
}

TEST(ListRows, ServedRowDocumentKeepsItsKeysValuesAndOrder) {
  auto e = row("w1", "claude", "h-1");
  e.short_id = "w1s";
  e.jiv_id = "j-1";
  e.provider = "anthropic";
  e.model = "m-1";
  e.node = "n-7";
  e.pid = 4242;
  // Far too small to be read as a point in time, so the row ends with the basis
  // "pid-start-unreadable" and a null liveness_origin, although both a pid and a created_at are
  // present.
  e.pid_start_time = 99;
  // A level without a role name is served as "L2 ?" in the role field, next to the plain number in
  // role_level.
  e.role_level = 2;
  e.project_root = "/p";
  e.created_at = "2024-01-01T00:00:00Z";
  add_rows({e});
  Probe probe = [](const std::vector<std::string>& handles) {
    TruthAnswer a;
    TruthProbe t;
    t.state = "working";
    t.basis = "transcript";
    t.last_activity_age_s = 12.5;
    t.last_message = "hello";
    // Answers whatever handles arrive, so this test does not depend on which of the row's ids is
    // used for probing.
    for (const auto& h : handles) a.truth[h] = t;
    return a;
  };
  auto r = handle_list_with_truth(probe, ctx(), list());
  ASSERT_TRUE(r.result);
  ASSERT_EQ((*r.result)["agents"].size(), 1u);
  // The whole row in its served order: the contradiction rules append their
  // keys, pid_start_time is never served, and the last key takes its place.
  EXPECT_EQ(json_text::compact_dumps((*r.result)["agents"][0]),
            R"({"name":"w1","harness":"claude","provider":"anthropic","effort":null,"harness_session_id":"h-1")"
            R"(,"thread_id":"j-1","current_session_id":"h-1","node":"n-7","node_reason":null,"pr":null)"
            R"(,"pr_basis":"no-pr","predecessor_session_ids":[],"forked_from_session_id":null)"
            R"(,"short_id":"w1s","session_id":"w1s","address":"h-1","cwd":"/w")"
            R"(,"created_at":"2024-01-01T00:00:00Z","last_message_at":null,"last_message_at_basis":null)"
            R"(,"last_reconciled_at":null,"liveness":null,"liveness_basis":"never-measured")"
            R"(,"liveness_measured_at":null,"mail_unread":null,"harness_title":null,"status":"writing")"
            R"(,"reachability":null,"basis":"transcript","progress":"advancing")"
            R"(,"progress_basis":"transcript-turn","last_activity_age_s":12.5,"last_activity_basis":null)"
            R"(,"last_event_at":null,"last_message":"hello","live_status":null)"
            R"(,"observed_model":{"kind":"no-transcript"},"model":"m-1","model_basis":null)"
            R"(,"requested_model":null,"model_substituted":null,"pid":4242,"live_status_basis":"not-probed")"
            R"(,"log_path":null,"mux":null,"substrate":null,"role":"L2 ?","role_level":2,"role_scope":null)"
            R"(,"role_grantor":null,"spawned_by_session":null,"lineage_kind":null,"origin":null)"
            R"(,"delivery_policy":null,"project_root":"/p","context_used_pct":null,"context_used_tokens":null)"
            R"(,"context_window_tokens":null,"context_measured_at":null,"session_cost_cents":null)"
            R"(,"session_tokens":null,"cost_measured_at":null,"compaction_count":null,"liveness_origin":null)"
            R"(,"liveness_origin_basis":"pid-start-unreadable"})");
}

// A session the sweep measured is served with its cost, tokens, time and
// compaction count, after the row's context figures, in that order.
TEST(ListRows, MeasuredSessionCostIsServedWithTheRow) {
  // The price list is looked up under the state directory, so the file has to be written before
  // the cost is measured. A directory of its own keeps these prices away from other tests.
  auto state_dir = jiv::testing::tree() / "list-cost-state";
  jiv::testing::write_file(state_dir / "cache" / "models-dev.json",
                           R"({"anthropic": {"models": {"m-1": {"cost": {"input": 3, "output": 15}}}}})");
  auto transcript = jiv::testing::tree() / "list-cost.jsonl";
  // One compaction marker and one assistant message with usage: these give the expected compaction
  // count of 1 and the token total of 1000000 + 2 = 1000002.
  jiv::testing::write_file(transcript,
                           R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-03-02T11:00:00Z"})"
                           "\n"
                           R"({"type":"assistant","message":{"id":"a","model":"m-1","usage":{"input_tokens":1000000,"output_tokens":2}}})"
                           "\n");
  // Must run before the listing, which only serves what has been measured. The time passed in is
  // the one served as cost_measured_at, not the 11:00 found in the transcript.
  model_price::measure_session_cost(state_dir, "list-cost-s", transcript, std::nullopt, std::nullopt,
                                    "2025-03-02T12:00:00Z");
  auto e = row("costed", "claude", "h-c");
  // Ties the row to the measurement, which was made under this same id. The harness session id
  // "h-c" was not measured.
  e.session_id = "list-cost-s";
  e.context_used_pct = 7;
  add_rows({e});
  // An empty answer leaves the session without truth, which shows that cost figures are served
  // regardless of what the probe knows.
  Probe probe = [](const std::vector<std::string>&) { return TruthAnswer{}; };
  auto r = handle_list_with_truth(probe, ctx(), list());
  ASSERT_TRUE(r.result);
  const Json* served = nullptr;
  // Finds the row by name instead of by position. The pointer refers into r.result and is valid
  // only while r lives unchanged.
  for (const auto& a : (*r.result)["agents"])
    if (a["name"] == "costed") served = &a;
  ASSERT_TRUE(served);
  std::vector<std::string> keys;
  bool in_metrics = false;
  for (auto it = served->begin(); it != served->end(); ++it) {
    if (it.key() == "context_used_pct") in_metrics = true;
    if (in_metrics) keys.push_back(it.key());
    // Stops after the last metric, so the collected keys are exactly the run from context_used_pct
    // to compaction_count, and a key slipped in between would fail the comparison.
    if (it.key() == "compaction_count") break;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"context_used_pct", "context_used_tokens", "context_window_tokens",
                                            "context_measured_at", "session_cost_cents", "session_tokens",
                                            "cost_measured_at", "compaction_count"}));
  EXPECT_EQ((*served)["context_used_pct"], 7);
  // Prices are per million tokens: 1000000 input tokens at 3 make 3.00, or 300 cents, and 2 output
  // tokens at 15 add only 0.003 cents, which does not show in the whole number.
  EXPECT_EQ((*served)["session_cost_cents"], 300);
  EXPECT_EQ((*served)["session_tokens"], 1000002);
  EXPECT_EQ((*served)["cost_measured_at"], "2025-03-02T12:00:00Z");
  EXPECT_EQ((*served)["compaction_count"], 1);
}

TEST(ListRows, ServedActivityRules) {
  // The cases also fix precedence. An unreachable session is "orphaned" even with a provider
  // refusal, and a refusal wins over "done". For a working session the limit is 600 s: 599.9 is
  // still "writing", 600.0 is already "quiet".
  std::vector<std::pair<TruthProbe, std::string>> cases;
  TruthProbe unreachable;
  unreachable.state = "working";
  unreachable.reachability = "unreachable";
  unreachable.provider_refusal = "x";
  cases.push_back({unreachable, "orphaned"});
  TruthProbe refused;
  refused.state = "done";
  refused.provider_refusal = "quota";
  cases.push_back({refused, "refused"});
  TruthProbe done;
  done.state = "done";
  cases.push_back({done, "parked"});
  TruthProbe young;
  young.state = "working";
  young.last_activity_age_s = 599.9;
  cases.push_back({young, "writing"});
  TruthProbe old = young;
  old.last_activity_age_s = 600.0;
  cases.push_back({old, "quiet"});
  // Added once, outside the loop, since each call appends. The single row guarantees that the
  // probe gets a handle, so h[0] exists, and that agents[0] is the row under test.
  add_rows({row("a", "codex", "s-a")});
  for (auto& [truth, want] : cases) {
    // The init-capture copies the truth into the lambda; a structured binding cannot be captured
    // by its plain name before C++20.
    Probe p = [t = truth](const std::vector<std::string>& h) {
      TruthAnswer a;
      a.truth[h[0]] = t;
      return a;
    };
    auto r = handle_list_with_truth(p, ctx(), list());
    EXPECT_EQ((*r.result)["agents"][0]["status"], want);
  }
}

TEST(ListRows, AttentionOrder) {
  std::vector<Json> rows = {
      Json{{"name", "b"}, {"basis", "other"}, {"last_activity_age_s", 30.0}},
      Json{{"name", "a"}, {"basis", "other"}, {"last_activity_age_s", 300.0}},
      Json{{"name", "gone"}, {"basis", "pane-gone"}},
      Json{{"name", "stale"}, {"basis", "transcript"}, {"last_activity_age_s", 700.0}},
      Json{{"name", "young"}, {"basis", "transcript"}, {"last_activity_age_s", 599.0}},
      Json{{"name", "silent"}, {"basis", "silent"}},
      Json{{"name", "none"}, {"basis", "no-evidence"}},
  };
  // The input is shuffled against the expected result. A transcript silent for 700 s comes first,
  // then "silent" and "no-evidence". The young transcript shares a rank with the "other" rows,
  // where the greater age leads: 599, 300, 30. "pane-gone" goes last.
  sort_by_attention(rows);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"stale", "silent", "none", "young", "a", "b", "gone"}));
}

TEST(ListRows, ProgressAndLivenessHelpers) {
  // A null truth means that nothing was measured, which is reported as "unmeasured" and kept apart
  // from "no-evidence", where a truth exists but settles nothing.
  EXPECT_EQ(progress_from_truth(nullptr, true, "codex", std::nullopt),
            (std::pair<std::string, std::string>{"unknown", "unmeasured"}));
  TruthProbe t;
  t.state = "working";
  t.observed_model = Json{{"kind", "observed"}, {"model", "gpt-5"}};
  // A claude harness seen running "gpt-5" counts as a refused model. The same truth with "/r" as
  // the last argument no longer does, and falls through to "no-evidence".
  EXPECT_EQ(progress_from_truth(&t, false, "claude", std::nullopt).second, "model-refused");
  EXPECT_EQ(progress_from_truth(&t, false, "claude", std::string("/r")).second, "no-evidence");
  // Padding and capitals must not turn a matching model into a refusal.
  t.observed_model = Json{{"kind", "observed"}, {"model", " Claude-opus "}};
  EXPECT_EQ(progress_from_truth(&t, false, "claude", std::nullopt).second, "no-evidence");
  t.state = "your-move";
  EXPECT_EQ(progress_from_truth(&t, false, "codex", std::nullopt).first, "awaiting-operator");
  // This is 2033-05-18T03:33:20Z. A measurement 120 s old (03:31:20) is still "fresh" and one of
  // 121 s is "stale". A time one second in the future is "stale" too, so a clock running ahead
  // cannot make a verdict look current.
  uint64_t now = 2000000000;
  EXPECT_EQ(served_liveness_basis(std::string("alive"), std::string("2033-05-18T03:31:20Z"), now), "fresh");
  EXPECT_EQ(served_liveness_basis(std::string("alive"), std::string("2033-05-18T03:31:19Z"), now), "stale");
  EXPECT_EQ(served_liveness_basis(std::string("alive"), std::string("2033-05-18T03:33:21Z"), now), "stale");
  // A time that cannot be read counts as no measurement at all, as does a missing liveness value
  // in the next check.
  EXPECT_EQ(served_liveness_basis(std::string("alive"), std::string("soon"), now), "never-measured");
  EXPECT_EQ(served_liveness_basis(std::nullopt, std::string("2033-05-18T03:33:20Z"), now), "never-measured");
}


TEST(ListRows, RowTimestampsAndAnthropicModels) {
  using time_text::Clock;
  const auto moment = *time_text::parse_rfc3339("2026-01-02T03:04:05.123456Z");
  // The null pointer stands for a key the row does not have. A key that is present with a JSON
  // null is a separate input, tested in the list below.
  EXPECT_EQ(row_timestamp(nullptr), std::nullopt);
  const Json seconds = 1767323045, micros = 1767323045123456, offset = "2026-01-02T05:04:05.123456+02:00";
  EXPECT_EQ(row_timestamp(&seconds), std::nullopt);  // ten digits of seconds are no time stamp
  // An integer is read as microseconds since the epoch: 1767323045123456 is 03:04:05.123456Z on
  // that day. The text form with +02:00 must give the same instant, with the offset taken off.
  EXPECT_EQ(row_timestamp(&micros), std::optional<Clock::time_point>(moment));
  EXPECT_EQ(row_timestamp(&offset), std::optional<Clock::time_point>(moment));
  // The second value equals the accepted one but is a floating-point number, so it is refused for
  // its type. The others fail for being negative, not a time, null, or too short at thirteen
  // digits.
  for (const Json& bad : {Json(-1767323045123456), Json(1767323045123456.0), Json("soon"), Json(nullptr),
                          Json(1000000000000)})
    EXPECT_EQ(row_timestamp(&bad), std::nullopt) << bad.dump();
  // Case and surrounding blanks are ignored. A family word such as "opus" has to stand alone, so
  // "opus-x" fails, and "claude" without anything after it is not enough.
  const std::pair<const char*, bool> models[] = {
      {"Claude-Opus-4", true}, {"  SONNET ", true}, {"haiku", true}, {"fable", true}, {"opus", true},
      {"claude", false},       {"", false},          {"gpt-5", false}, {"opus-x", false}};
  for (const auto& [m, want] : models) EXPECT_EQ(is_anthropic_model(m), want) << m;
}

TEST(ListRows, RowContradictionRules) {
  // A fixed clock makes the spawning limit exact: created at 10:09:59 is 601 s ago and becomes
  // "quiet" when the pid is alive, while 10:10:00 is exactly 600 s and stays "spawning".
  const auto now = *time_text::parse_rfc3339("2026-01-01T10:20:00Z");
  struct Case {
    std::string name;
    // Holds only the keys its rule looks at, so the cases also require the rules to cope with rows
    // lacking the rest.
    Json in;
    // Counts only when the row's basis is "exit-recorded". There 10:00:02 replaces the reconcile
    // time of 09:00:00, so the verdict is newer than the event at 10:00:01 and stands. With
    // "pane-gone" it is ignored and the status becomes "unknown".
    std::optional<std::string> exit_time;
    Json want;  // the keys to compare after the rules ran
  };
  // Several pairs sit on either side of a limit. A verdict falls only to a strictly later event,
  // so equal seconds keep it. A message may be 2 s newer than the last event, but not 2.5 s. A
  // process started 600.999999 s after the row is a "survivor" and one at 601 s is "resumed". The
  // pid_alive value 1 does not count as true, so that row keeps "spawning" despite its age.
  const std::vector<Case> cases = {
      {"stale exited verdict",
       {{"status", "exited"}, {"basis", "b"}, {"last_reconciled_at", "2026-01-01T10:00:00Z"},
        {"last_event_at", "2026-01-01T10:00:01Z"}},
       std::nullopt,
       {{"status", "unknown"}, {"basis", "stale-verdict-fresher-event"}}},
      {"exited at the event's second stays",
       {{"status", "exited"}, {"last_reconciled_at", "2026-01-01T10:00:00Z"},
        {"last_event_at", "2026-01-01T10:00:00Z"}},
       std::nullopt,
       {{"status", "exited"}}},
      {"recorded exit replaces the reconcile time",
       {{"status", "orphaned"}, {"basis", "exit-recorded"}, {"last_reconciled_at", "2026-01-01T09:00:00Z"},
        {"last_event_at", "2026-01-01T10:00:01Z"}},
       "2026-01-01T10:00:02Z",
       {{"status", "orphaned"}, {"basis", "exit-recorded"}}},
      {"exit time ignored without its basis",
       {{"status", "orphaned"}, {"basis", "pane-gone"}, {"last_reconciled_at", "2026-01-01T09:00:00Z"},
        {"last_event_at", "2026-01-01T10:00:01Z"}},
       "2026-01-01T10:00:02Z",
       {{"status", "unknown"}, {"basis", "stale-verdict-fresher-event"}}},
      {"message two seconds after the event kept",
       {{"last_message_at", "2026-01-01T10:00:02Z"}, {"last_event_at", "2026-01-01T10:00:00Z"},
        {"last_message_at_basis", nullptr}},
       std::nullopt,
       {{"last_message_at", "2026-01-01T10:00:02Z"}, {"last_message_at_basis", nullptr}}},
      {"message 2.5 seconds after the event refused",
       {{"last_message_at", "2026-01-01T10:00:02.5Z"}, {"last_event_at", "2026-01-01T10:00:00Z"},
        {"last_message_at_basis", nullptr}},
       std::nullopt,
       {{"last_message_at", nullptr}, {"last_message_at_basis", "refused-newer-than-transcript"}}},
      {"spawning 601 seconds with a live pid",
       {{"status", "spawning"}, {"pid_alive", true}, {"created_at", "2026-01-01T10:09:59Z"}},
       std::nullopt,
       {{"status", "quiet"}, {"basis", "stale-spawning-live-pid"}}},
      {"spawning exactly 600 seconds",
       {{"status", "spawning"}, {"pid_alive", true}, {"created_at", "2026-01-01T10:10:00Z"}},
       std::nullopt,
       {{"status", "spawning"}}},
      {"spawning without a live pid",
       {{"status", "spawning"}, {"pid_alive", 1}, {"created_at", "2026-01-01T09:00:00Z"}},
       std::nullopt,
       {{"status", "spawning"}}},
      {"resumed process",
       {{"pid", 7}, {"created_at", "2026-01-01T10:00:00Z"}, {"pid_start_time", 1767262201000000}},
       std::nullopt,
       {{"liveness_origin", "resumed"}, {"liveness_origin_basis", nullptr}}},
      {"process 600 seconds after the row",
       {{"pid", 7}, {"created_at", "2026-01-01T10:00:00Z"}, {"pid_start_time", 1767262200999999}},
       std::nullopt,
       {{"liveness_origin", "survivor"}, {"liveness_origin_basis", nullptr}}},
      {"process older than the row",
       {{"pid", 7}, {"created_at", "2026-01-01T10:00:00Z"}, {"pid_start_time", "2026-01-01T09:00:00Z"}},
       std::nullopt,
       {{"liveness_origin", "survivor"}, {"liveness_origin_basis", nullptr}}},
      {"no pid", {{"pid", nullptr}, {"created_at", "x"}}, std::nullopt,
       {{"liveness_origin", nullptr}, {"liveness_origin_basis", "pid-absent"}}},
      {"no created_at", {{"pid", 7}}, std::nullopt,
       {{"liveness_origin", nullptr}, {"liveness_origin_basis", "created-at-absent"}}},
      {"unreadable created_at", {{"pid", 7}, {"created_at", 5}}, std::nullopt,
       {{"liveness_origin", nullptr}, {"liveness_origin_basis", "created-at-unreadable"}}},
      {"no pid start", {{"pid", 7}, {"created_at", "2026-01-01T10:00:00Z"}, {"pid_start_time", nullptr}},
       std::nullopt, {{"liveness_origin", nullptr}, {"liveness_origin_basis", "pid-start-absent"}}},
      {"superseded live status contradicted",
       {{"basis", "pane-gone"}, {"reachability", "unreachable"}, {"superseded_live_status", "busy"}}, std::nullopt,
       {{"live_status_basis", "contradicted-by-pane-gone"}}},
      {"superseded but reachable",
       {{"basis", "pane-gone"}, {"reachability", "reachable"}, {"superseded_live_status", "busy"}}, std::nullopt,
       {{"live_status_basis", "not-probed"}}},
      {"superseded without a basis",
       {{"basis", nullptr}, {"reachability", "unreachable"}, {"superseded_live_status", "busy"}}, std::nullopt,
       {{"live_status_basis", "not-probed"}}},
  };
  for (const auto& c : cases) {
    // The rules edit the row in place, so each case works on its own copy.
    Json row = c.in;
    apply_row_contradiction(row, c.exit_time, now);
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(row[it.key()], it.value()) << c.name << ": " << it.key();
    // pid_alive and superseded_live_status are only inputs to the rules and must be gone
    // afterwards, whichever rule applied.
    EXPECT_FALSE(row.contains("pid_alive")) << c.name;
    EXPECT_FALSE(row.contains("superseded_live_status")) << c.name;
    EXPECT_TRUE(row.contains("live_status_basis")) << c.name;
    EXPECT_TRUE(row.contains("liveness_origin") && row.contains("liveness_origin_basis")) << c.name;
  }
  // Keys already there keep their places; the new ones come last, in order.
  Json row = {{"status", "exited"}, {"basis", "b"}, {"last_reconciled_at", "2026-01-01T10:00:00Z"},
              {"last_event_at", "2026-01-01T10:00:01Z"}, {"tail", 1}};
  apply_row_contradiction(row, std::nullopt, now);
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // Here status and basis are rewritten to "unknown" and "stale-verdict-fresher-event", yet stay
  // in first and second place. Clients that see the row in served order depend on this.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "basis", "last_reconciled_at", "last_event_at", "tail",
                                            "liveness_origin", "liveness_origin_basis", "live_status_basis"}));
}

// Runs the same rules through a whole request, with one row for each: a message newer than the
// last event, an outdated verdict and a resumed process.
TEST(ListRows, ServedRowsCarryTheContradictionRules) {
  auto refused = row("msg", "codex", "s-msg");
  // Four seconds after the event the probe reports at 10:00:01, beyond the two seconds allowed, so
  // the message time is served as null with a refusal basis.
  refused.last_message_at = "2026-01-01T10:00:05Z";
  auto stale = row("stale", "codex", "s-stale");
  // An hour older than the probe's event, so the "orphaned" verdict for this row gives way to
  // "unknown".
  stale.last_reconciled_at = "2026-01-01T09:00:00Z";
  auto resumed = row("resumed", "codex", "s-resumed");
  resumed.created_at = "2026-01-01T10:00:00Z";
  resumed.pid = 4242;
  resumed.pid_start_time = 1767262201000000;  // 601 s after the row was created
  add_rows({refused, stale, resumed});
  Probe probe = [](const std::vector<std::string>& handles) {
    TruthAnswer a;
    for (const auto& h : handles) {
      TruthProbe t;
      t.state = "working";
      t.last_event_at = "2026-01-01T10:00:01Z";
      // An unreachable session is served as orphaned: its verdict is older than the event.
      if (h == "s-stale") t.reachability = "unreachable";
      a.truth[h] = t;
    }
    return a;
  };
  auto r = handle_list_with_truth(probe, ctx(), list());
  ASSERT_TRUE(r.result);
  // Served order follows attention rank, so the rows are looked up by name. The size check that
  // follows also shows that no two rows shared a name.
  std::map<std::string, Json> by_name;
  for (const auto& a : (*r.result)["agents"]) by_name[a["name"]] = a;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["msg"]["last_message_at"], nullptr);
  EXPECT_EQ(by_name["msg"]["last_message_at_basis"], "refused-newer-than-transcript");
  EXPECT_EQ(by_name["stale"]["status"], "unknown");
  EXPECT_EQ(by_name["stale"]["basis"], "stale-verdict-fresher-event");
  EXPECT_EQ(by_name["resumed"]["liveness_origin"], "resumed");
  for (const auto& [name, a] : by_name) {
    EXPECT_EQ(a["live_status_basis"], "not-probed") << name;
    // The start time is needed to work out "resumed" and is dropped only afterwards; removing it
    // earlier would lose that result.
    EXPECT_FALSE(a.contains("pid_start_time")) << name;
  }
}

}  // namespace
}  // namespace jiv::daemon::list_rows
