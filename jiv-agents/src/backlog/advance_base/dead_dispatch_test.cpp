/*
 * Checks how a node whose workers keep dying is refused another one, from single journal rows up
 * to complete refusals. The classifying, counting and merging steps get rows built in memory. The
 * refusal cases seed failures into journals on disk through DeadWorld, call
 * refuse_repeated_dead_dispatch, then look at the limit events and at the log of the fake
 * programs. A DeadWorld has to exist before that call, because it redirects the events path and
 * both programs for as long as it lives.
 */
#include "backlog/advance_base/dead_dispatch.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance {
namespace {

namespace t = jiv::testing;

Json row(const std::string& type, const std::string& node, const std::string& ts, std::optional<std::string> close = {}) {
  Json data{{"unit_id", node}};
  if (close) data["close"] = *close;
  return Json{{"ts", ts}, {"type", type}, {"source", "test"}, {"data", data}};
}

// The wanted pair is the node id and whether the row ends its streak: false adds a failure, true
// resets the count, and nullopt means the row has no say. A node closed as "parked" adds a
// failure, one closed as "closed" resets, and one closed as "refused" does neither.
TEST(StreakRows, Classification) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::string, bool>> want;
  };
  // The later rows pin the fallbacks: an empty type gives way to kind, data that is not an object
  // gives way to the top level, and node_id or graph_node_id serves when unit_id is empty or
  // absent.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"node_failed","data":{"unit_id":"A"}})", std::make_pair("A", false)},
           {R"({"type":"node_closed","data":{"unit_id":"A","close":"parked"}})", std::make_pair("A", false)},
           {R"({"type":"node_closed","data":{"unit_id":"A","close":"closed"}})", std::make_pair("A", true)},
           {R"({"type":"node_closed","data":{"unit_id":"A","close":"refused"}})", std::nullopt},
           {R"({"type":"node_closed","data":{"unit_id":"A"}})", std::nullopt},
           {R"({"type":"node_undeferred","data":{"node_id":"A"}})", std::make_pair("A", true)},
           {R"({"type":"","kind":"node_failed","data":{"unit_id":"A"}})", std::make_pair("A", false)},
           {R"({"type":"node_failed","data":"x","unit_id":"A"})", std::make_pair("A", false)},
           {R"({"type":"node_failed","data":{"unit_id":"","node_id":"A"}})", std::make_pair("A", false)},
           {R"({"type":"node_failed","data":{"graph_node_id":"A"}})", std::make_pair("A", false)},
           {R"({"type":"advance_failed","data":{"node_id":"A"}})", std::nullopt},
           {R"({"type":"node_failed","data":{}})", std::nullopt},
           {R"({"data":{"unit_id":"A"}})", std::nullopt},
       })
    EXPECT_EQ(classify_streak_row(Json::parse(c.json)), c.want) << c.json;
}

TEST(StreakRows, ConsecutiveFailuresSinceTheNewestReset) {
  // For A the close at 2 cuts off the failure at 1, and B's row at 4 neither counts nor breaks the
  // run, so 3 and 5 give 2.
  std::vector<Json> rows{row("node_failed", "A", "1"), row("node_closed", "A", "2", "closed"),
                         row("node_failed", "A", "3"), row("node_failed", "B", "4"),
                         row("node_failed", "A", "5")};
  EXPECT_EQ(consecutive_failures("A", rows), 2);
  EXPECT_EQ(consecutive_failures("B", rows), 1);
  EXPECT_EQ(consecutive_failures("a", rows), 0) << "ids compare byte for byte";
  EXPECT_EQ(consecutive_failures("A", {}), 0);
  rows.push_back(row("node_undeferred", "A", "6"));
  EXPECT_EQ(consecutive_failures("A", rows), 0);
}

// An envelope is kept as often as the journal with the most copies of it has it. {a, tie1} and {a,
// b, tie2} share one a, which leaves 4 rows out of 5, and {a, a} with {a} gives 2 rather than 3.
TEST(MergeHistories, UnionOfMultisetsInStampOrder) {
  Json a = row("node_failed", "A", "2026-01-01T00:00:02Z"), b = row("node_failed", "A", "2026-01-01T00:00:01Z");
  Json tie1 = row("node_failed", "T1", "2026-01-01T00:00:03Z"), tie2 = row("node_failed", "T2", "2026-01-01T00:00:03Z");
  auto merged = merge_event_histories({{a, tie1}, {a, b, tie2}});
  ASSERT_EQ(merged.size(), 4u) << "the same envelope in two journals counts once";
  EXPECT_EQ(merged[0], b);
  EXPECT_EQ(merged[1], a);
  EXPECT_EQ(merged[2], tie1) << "of equal stamps the one read first comes first";
  EXPECT_EQ(merged[3], tie2);
  EXPECT_EQ(merge_event_histories({{a, a}, {a}}).size(), 2u) << "twice in one journal counts twice";
  Json no_ts = Json{{"type", "node_failed"}, {"data", {{"unit_id", "A"}}}};
  EXPECT_EQ(merge_event_histories({{a, no_ts}})[0], no_ts);
}

// The world of one refusal: the failure journals, the defer stand-in and the notice stand-in.
struct DeadWorld {
  fs::path state_journal = t::tree() / "home/.jiv/events.jsonl";
  fs::path out_journal = t::tree() / "out/events.jsonl";
  // Uses out_journal in its initializer, so it must stay declared below it. As a member it keeps
  // the variables set until the world is destroyed.
  t::EnvScope env{{{"JIV_EVENTS_PATH", out_journal.string()},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  testing::OwnProgramScope own{t::fake_bin("jiv-py").string()};

  // The loop index becomes the last digit of the seconds, so `times` must not exceed 10. Seeding
  // one node in two journals gives equal envelopes, which the merge treats as one. A failed append
  // leaves this helper but not the calling test.
  void fail(const std::string& node, int times, const fs::path& journal) {
    fs::create_directories(journal.parent_path());
    for (int i = 0; i < times; ++i) {
      auto r = event_store::append_envelope(journal,
                                            row("node_failed", node, "2026-01-01T00:00:0" + std::to_string(i) + "Z").dump());
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  std::vector<Json> limit_events() const {
    std::vector<Json> out;
    auto rows = event_store::query_events(out_journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == "dispatch_dead_failure_limit") out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
  std::vector<Json> calls(const std::string& program) const {
    std::vector<Json> out;
    std::string log = t::read_file(t::tree() / "fake/calls.jsonl");
    size_t s = 0;
    while (s < log.size()) {
      size_t nl = log.find('\n', s);
      Json j = Json::parse(log.substr(s, nl - s));
      if (j["program"] == program) out.push_back(j);
      s = nl + 1;
    }
    return out;
  }
};

TEST(DeadDispatch, BelowTheLimitNothingHappens) {
  DeadWorld w;
  EXPECT_FALSE(refuse_repeated_dead_dispatch("ab-1a2b", std::nullopt)) << "no journal at all";
  w.fail("ab-1a2b", 2, w.state_journal);
  EXPECT_FALSE(refuse_repeated_dead_dispatch("ab-1a2b", std::nullopt));
  EXPECT_TRUE(w.calls("jiv-py").empty());
  EXPECT_TRUE(w.limit_events().empty());
}

TEST(DeadDispatch, AtTheLimitTheNodeIsDeferredJournaledAndNoticed) {
  DeadWorld w;
  fs::path root = t::tree() / "proj";
  // The state root's and the project's journals are merged, each envelope once.
  w.fail("ab-1a2b", 2, w.state_journal);
  fs::create_directories(root / ".jiv");
  // The first two of these rows equal the two in the state journal, so the merge holds 3 rows and
  // not 5, which just reaches the limit.
  w.fail("ab-1a2b", 3, root / ".jiv/events.jsonl");
  t::write_file(root / ".jiv/events.jsonl", "");  // a regular file beside the store
  EXPECT_EQ(consecutive_failures("ab-1a2b", read_failure_events(root)), 3);
  EXPECT_EQ(refuse_repeated_dead_dispatch("ab-1a2b", root), "auto-deferred");
  auto defer = w.calls("jiv-py");
  ASSERT_EQ(defer.size(), 1u);
  EXPECT_EQ(defer[0]["argv"].dump(),
            Json::array({"backlog", "defer", "ab-1a2b", "--reason",
                         "auto-failure: 3 consecutive dead dispatches (worker reaped without termination)", "--cwd",
                         root.string()})
                .dump());
  auto ev = w.limit_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            R"({"node_id":"ab-1a2b","consecutive_failures":3,"failure_limit":3,"action":"auto-deferred"})");
  // The defer has ended by the time the refusal returns, since its result decides the action, but
  // the notice may still be on its way and is polled for.
  ASSERT_TRUE(t::eventually([&] { return w.calls("jiv").size() == 1; }));
  EXPECT_EQ(w.calls("jiv")[0]["argv"].dump(),
            Json::array({"inbox", "notify", "--", "jivane: dead dispatch limit",
                         "ab-1a2b: 3 dead dispatches; auto-deferred. No worker launched."})
                .dump());
  // Without a root the defer names no directory.
  w.fail("ab-2b3c", 3, w.state_journal);
  EXPECT_EQ(refuse_repeated_dead_dispatch("ab-2b3c", std::nullopt), "auto-deferred");
  EXPECT_EQ(w.calls("jiv-py").back()["argv"].size(), 5u);
}

TEST(DeadDispatch, AFailedDeferIsRefusedAndExplained) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string line;
  };
  const std::string long_err(500, 'e');
  // The text in brackets is the child's stderr cut to 200 characters, or its trimmed stdout when
  // stderr is empty. A child stopped at its time bound counts as exit 1 with no text.
  for (const Case& c : std::vector<Case>{
           {{{"FAKE_JIV_PY_EXIT", "4"}, {"FAKE_JIV_PY_STDOUT", " on stdout \n"}}, "exit 4: on stdout"},
           {{{"FAKE_JIV_PY_EXIT", "3"}, {"FAKE_JIV_PY_STDOUT", "out"}, {"FAKE_JIV_PY_STDERR", long_err}},
            "exit 3: " + long_err.substr(0, 200)},
           {{{"FAKE_JIV_PY_DELAY_MS", "10000"}}, "exit 1: "},
       }) {
    DeadWorld w;
    t::EnvScope knobs(c.knobs);
    // With the default bound of 300 s the child delayed by 10,000 ms would finish; 1 s makes it
    // time out.
    testing::BoundsScope quick({.defer = 1});
    w.fail("ab-1a2b", 3, w.state_journal);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuse_repeated_dead_dispatch("ab-1a2b", std::nullopt), "defer-failed") << c.line;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dead-dispatch limit reached for ab-1a2b; defer failed (" + c.line + "); refusing another worker\n");
    ASSERT_EQ(w.limit_events().size(), 1u);
    EXPECT_EQ(w.limit_events()[0]["action"], "defer-failed");
    // The test tree outlives the world. Without this the next case would find 6 failures and 2
    // limit events, and the size check above would fail.
    fs::remove_all(t::tree() / "home/.jiv");
    fs::remove_all(t::tree() / "out");
  }
}

TEST(DeadDispatch, WithoutTheProgramNothingRunsOrIsJournaled) {
  DeadWorld w;
  // Sits on top of the world's own override, and its empty string makes own_program() report no
  // program. Unlike a child that fails, this leaves no event, though the dispatch is still
  // refused.
  testing::OwnProgramScope none("");
  w.fail("ab-1a2b", 3, w.state_journal);
  EXPECT_EQ(refuse_repeated_dead_dispatch("ab-1a2b", std::nullopt), "defer-failed");
  EXPECT_TRUE(w.limit_events().empty());
  EXPECT_TRUE(w.calls("jiv").empty());
}

// An id starting with a dash could be taken for an option by the child, so it is turned down
// before either program starts. The refusal is still journaled, unlike the one without a program.
TEST(DeadDispatch, AnIdThatReadsAsAnOptionRunsNoChild) {
  DeadWorld w;
  w.fail("-rf", 3, w.state_journal);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refuse_repeated_dead_dispatch("-rf", std::nullopt), "defer-failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dead-dispatch limit reached for -rf; defer failed (exit 1: not a well-formed node id); refusing another "
            "worker\n");
  ASSERT_EQ(w.limit_events().size(), 1u);
  EXPECT_TRUE(w.calls("jiv-py").empty());
  EXPECT_TRUE(w.calls("jiv").empty());
}

TEST(DeadDispatch, TheLimitSetting) {
  struct Case {
    std::string settings;
    int failures;
    bool refused;
    std::string warning;
  };
  fs::path root = t::tree() / "proj";
  // Two failures pass under 2.5 and '1', which shows that neither is rounded or converted: a limit
  // of 2 or 1 would have refused them. A value below 1 turns the limit off, so five failures pass
  // under -2, and the warning comes even with no failure recorded.
  for (const Case& c : std::vector<Case>{
           {"active_backlog: {failure_limit: 1}\n", 1, true, ""},
           {"active_backlog: {failure_limit: 2.5}\n", 2, false, ""},
           {"active_backlog: {failure_limit: '1'}\n", 2, false, ""},
           {"active_backlog: {failure_limit: 0}\n", 0, false,
            "advance: WARNING: active_backlog.failure_limit 0 is below 1; the dead-dispatch limit is off\n"},
           {"active_backlog: {failure_limit: -2}\n", 5, false,
            "advance: WARNING: active_backlog.failure_limit -2 is below 1; the dead-dispatch limit is off\n"},
       }) {
    DeadWorld w;
    t::write_file(root / ".jiv/settings.yaml", c.settings);
    w.fail("ab-1a2b", c.failures, w.state_journal);
    ::testing::internal::CaptureStderr();
    auto r = refuse_repeated_dead_dispatch("ab-1a2b", root);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.has_value(), c.refused) << c.settings;
    if (!c.refused) {
      EXPECT_EQ(err, c.warning) << c.settings;
    }
    fs::remove_all(t::tree() / "home/.jiv");
    fs::remove_all(t::tree() / "out");
  }
}

TEST(ReadEventsTypes, FallsBackToTheFileWhenTheStoreCannotBeRead) {
  fs::path j = t::tree() / "plain/events.jsonl";
  // Three lines try the fallback's reading: one with a CRLF ending, one that is not JSON and is
  // skipped, and one of a type that was not asked for.
  t::write_file(j, row("node_failed", "A", "1").dump() + "\r\nnot json\n" + row("other", "A", "2").dump() + "\n");
  // A directory where the store would be makes the query fail.
  fs::create_directories(t::tree() / "plain/events.db");
  auto rows = read_events_types(j, failure_event_types());
  ASSERT_EQ(rows.size(), 2u) << "the file fallback keeps every JSON line, unfiltered";
  EXPECT_EQ(rows[1]["type"], "other");
  EXPECT_TRUE(read_events_types(t::tree() / "none/events.jsonl", failure_event_types()).empty());
}

}  // namespace
}  // namespace jiv::backlog::advance
