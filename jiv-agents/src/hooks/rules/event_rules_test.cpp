/*
 * Checks the rule table, the single predicates, the evaluation of a stop and the `rules` verb,
 * from the parser outwards to the built program. The evaluation tests share the `Journal` fixture:
 * they put events or config into a scratch project, feed `eval_stop_in` a payload, then compare
 * the returned fires with the decision spans written back to the journal. The order of the stops
 * inside such a test matters, since each stop sees the cursor and fire spans left by the earlier
 * ones. The registry is filled in one test alone, so elsewhere no session counts as promoted.
 */
#include "hooks/rules/event_rules.h"

#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::event_rules {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A complete row but for `when` and `default`. Tests append further keys to it or replace one
// value, so a refusal can only come from the part they changed.
const char* kRowHead =
    "[[rule]]\nid = \"r\"\nevent = \"stop\"\naction = \"block\"\nwhat = \"w\"\nwhy = \"y\"\ninstead = \"i\"\n";

// Pins the order, ids and defaults of the shipped rows. The second row is the one that is off by
// default, which is why the worker tests below switch it on in config.toml first.
TEST(EventRuleTable, ShippedRows) {
  auto rows = parse_table();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].id, "chat_ask_unfiled");
  EXPECT_EQ((*rows)[0].when,
            (std::vector<std::string>{"promoted", "last_message_decision_ask", "not:turn_filed_question"}));
  EXPECT_EQ((*rows)[1].id, "chat_ask_unfiled_worker");
  EXPECT_EQ((*rows)[2].event, "decision_span:route");
  EXPECT_EQ((*rows)[3].instead, "withdraw it and record: jiv backlog decide <node> \"<ruling>\" --authority role");
  std::vector<bool> defaults;
  for (const auto& r : *rows) defaults.push_back(r.default_on);
  EXPECT_EQ(defaults, (std::vector<bool>{true, false, true, true}));
  // The same address twice shows that the table is built once and that references to its rows stay
  // good between calls.
  EXPECT_EQ(&table(), &table());
}

// The program carries the table the build compiled; it must be the document's.
TEST(EventRuleTable, CompiledRowsAreTheDocument) {
  auto doc = parse_table();
  ASSERT_TRUE(doc) << doc.error();
  const auto& built = table();
  // The loop indexes the document's rows with the compiled table's index, so differing sizes have
  // to end the test here.
  ASSERT_EQ(built.size(), doc->size());
  for (size_t i = 0; i < built.size(); ++i) {
    const Row& a = built[i];
    const Row& b = (*doc)[i];
    // `std::tie` compares all eight fields at once. A field added to `Row` has to be added to both
    // lists, or a difference in it goes unnoticed.
    EXPECT_EQ(std::tie(a.id, a.event, a.when, a.action, a.what, a.why, a.instead, a.default_on),
              std::tie(b.id, b.event, b.when, b.action, b.what, b.why, b.instead, b.default_on))
        << "row " << i;
  }
}

// Each text is refused by one particular check, so the cases also fix the order of the checks. The
// second row text lacks an id, an action and more, yet reports the id. The last one lacks both an
// event and its sentences, yet reports the event. "Block" and "NOT:" show that actions and the
// negation prefix are matched case-sensitively.
TEST(EventRuleTable, RefusalsOfBadRows) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"x = 1\n", "event_rules.toml: the [[rule]] array is missing"},
      {"rule = []\n", "event_rules.toml: no rows"},
      {"[[rule]]\nevent = \"stop\"\n", "event_rules.toml: a row has no id"},
      {std::string(kRowHead).replace(std::string(kRowHead).find("\"block\""), 7, "\"Block\""),
       "event_rules.toml: r names unknown action \"Block\""},
      {std::string(kRowHead) + "when = [\"not:\"]\n", "event_rules.toml: r names unknown predicate \"not:\""},
      {std::string(kRowHead) + "when = [\"NOT:promoted\"]\n",
       "event_rules.toml: r names unknown predicate \"NOT:promoted\""},
      {"[[rule]]\nid = \"r\"\nevent = \"stop\"\naction = \"emit\"\nwhat = \"w\"\ninstead = \"i\"\n",
       "event_rules.toml: r must carry non-empty what, why and instead"},
      {"[[rule]]\nid = \"r\"\naction = \"emit\"\n", "event_rules.toml: r names no event"},
  };
  // The refused text is printed on a mismatch, since the loop gives no other sign of which case
  // failed.
  for (const auto& c : cases) {
    auto r = parse_table_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Values of the wrong type are passed over, not refused: the number 3 drops out of `when`, and
  // the string "false" is no boolean, so `default_on` keeps its initial true.
  auto ok =
      parse_table_text(std::string(kRowHead) + "when = [\"not:promoted\", 3, \"route_self\"]\ndefault = \"false\"\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].when, (std::vector<std::string>{"not:promoted", "route_self"}));
  EXPECT_TRUE((*ok)[0].default_on);
}

TEST(EventRulePredicates, EventFieldsAndMessages) {
  Ctx ctx;
  ctx.handle = "abcdef01";
  ctx.journal = testing::tree() / "j" / "events.jsonl";
  ctx.agents_home = testing::tree() / "home" / ".jiv" / "agents";
  // The asker is the long, upper-case form of the handle "abcdef01", so the match has to ignore
  // case and accept an id that goes on after the handle.
  Json ev = Json::parse(R"({"type":"operator_question","data":{"asker":"ABCDEF0123456789","route":"self",
      "why_user":" because ","context":{"reversible":"YES","recommendation":{"pick":"a"}}}})");
  EXPECT_TRUE(predicate(ctx, "actor_is_session", &ev));
  EXPECT_TRUE(predicate(ctx, "route_self", &ev));
  EXPECT_TRUE(predicate(ctx, "reversible", &ev));
  EXPECT_TRUE(predicate(ctx, "why_user_set", &ev));
  EXPECT_TRUE(predicate(ctx, "has_recommendation", &ev));
  EXPECT_FALSE(predicate(ctx, "class_user_only", &ev));
  // A predicate about event fields is false when there is no event, and its negated form is
  // therefore true, as the next line shows.
  EXPECT_FALSE(predicate(ctx, "route_self", nullptr));
  EXPECT_TRUE(predicate(ctx, "not:class_user_only", nullptr));
  EXPECT_TRUE(predicate(ctx, "not:promoted", nullptr));
  // An unknown name is simply false, so its negation holds. The table parser refuses such names,
  // which leaves this answer to direct callers of `predicate`.
  EXPECT_TRUE(predicate(ctx, "not:nonsense", nullptr));
  EXPECT_FALSE(predicate(ctx, "nonsense", nullptr));
  // "YES" was accepted above but " yes" is not: case is ignored, surrounding blanks are not. An
  // empty recommendation object counts as having none.
  Json odd = Json::parse(R"({"data":{"context":{"reversible":" yes","recommendation":{}}}})");
  EXPECT_FALSE(predicate(ctx, "reversible", &odd));
  EXPECT_FALSE(predicate(ctx, "has_recommendation", &odd));
  // Two shapes count as an ask: a line opening with "Approval:", or a question together with
  // numbered options. The numbers have to look like list items: "1.", "2." and "10)", "11)" pass,
  // while the decimals 1.5 and 2.5, the bracketed (1) and the embedded "a1." do not. Options
  // without a question are no ask either.
  struct Case {
    const char* message;
    bool ask;
  } cases[] = {
      {"  Approval:", true},
      {"Approval needed", false},
      {"Which one?\n1. keep it\n2. drop it", true},
      {"1. keep it\n2. drop it", false},
      {"Which one?\n1.5 and 2.5", false},
      {"Which one?\n(1) a (2) b", false},
      {"Which one?\n10) a\n11) b", true},
      {"Which one?\na1. x b2. y", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ctx.last_assistant_message = c.message;
    EXPECT_EQ(predicate(ctx, "last_message_decision_ask", nullptr), c.ask) << c.message;
  }
}

TEST(EventRules, FindTimestampDepthFirstNotInArrays) {
  // The outer `timestamp` is the number 5, not a string, so the search goes past it and returns
  // the nested "t2".
  EXPECT_EQ(find_timestamp(Json::parse(R"({"a":{"b":{"timestamp":"t2"}},"timestamp":5})")),
            std::optional<std::string>("t2"));
  EXPECT_EQ(find_timestamp(Json::parse(R"({"a":[{"timestamp":"t"}]})")), std::nullopt);
  EXPECT_EQ(find_timestamp(Json::parse("[1]")), std::nullopt);
  // A journal path without a directory part puts the cursor under ".", and an empty handle becomes
  // "anon".
  EXPECT_EQ(cursor_path("events.jsonl", ""), fs::path(".") / "event-rules" / "anon.cursor");
}

// A scratch project with its journal path and agents home. Only the project directory is created,
// so a test can tell whether evaluation made anything else, such as the registry store.
struct Journal {
  fs::path dir = testing::tree() / "proj";
  fs::path journal;
  fs::path home = testing::tree() / "home" / ".jiv" / "agents";
  Journal() {
    fs::create_directories(dir);
    journal = paths::events_path(dir);
  }
  // A failed `ASSERT` ends this method alone and the calling test runs on. That is also why the
  // method returns void, which the macro needs.
  void add(const std::string& type, Json data) {
    // Events are stamped with the present time, so they are as recent as the stop that the test
    // evaluates next.
    Json ev = {{"ts", time_text::now_rfc3339_ms()}, {"type", type}, {"source", "test"}, {"data", data}};
    auto r = event_store::append_envelope(journal, ev.dump());
    ASSERT_TRUE(r) << r.error().message();
  }
  // Returns the spans that fires left behind, in query order. Tests also add `decision_span`
  // events of their own; those carry no "matched_event" and are filtered out by that text. A
  // failed query gives an empty list, which the callers' size checks turn into a failure.
  std::vector<Json> spans() {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({"decision_span"}));
    if (rows)
      for (const auto& r : *rows)
        if (r.line.find("\"matched_event\"") != std::string::npos) out.push_back(Json::parse(r.line));
    return out;
  }
};

TEST(EvalStop, NoSessionNoFiresNoCursor) {
  Journal j;
  // The message would count as an ask, so the empty result comes from the missing session id.
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, R"({"last_assistant_message":"Approval:"})").empty());
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, "not json").empty());
  EXPECT_FALSE(fs::exists(j.journal.parent_path() / "event-rules"));
}

// Follows one turn up to the limit of three blocks, then a second turn silenced by a filed
// question. The session is in no registry, so the rule for promoted sessions has no part in it.
TEST(EvalStop, WorkerRuleBlocksThreeTimesPerTurnWhenSwitchedOn) {
  Journal j;
  testing::write_file(j.dir / ".jiv" / "config.toml",
                      "[event_rules]\nchat_ask_unfiled_worker = true\nchat_ask_unfiled = \"false\"\n");
  std::string payload = R"({"session_id":"S0123456789","turn_id":"T1","last_assistant_message":"Approval: ship it?"})";
  // The payload stays the same, so all three stops belong to one turn. Unlike a matched journal
  // event, which fires once, a stop may be blocked again until the limit is reached.
  for (int i = 0; i < 3; ++i) {
    auto fires = eval_stop_in(j.dir, j.journal, j.home, payload);
    ASSERT_EQ(fires.size(), 1u) << i;
    EXPECT_EQ(fires[0].rule, "chat_ask_unfiled_worker");
    EXPECT_EQ(fires[0].action, "block");
    EXPECT_EQ(fires[0].message,
              "rule chat_ask_unfiled_worker: you asked the user a decision in chat. Why: a chat ask is lost at "
              "compaction and no reader sees it. Do instead: jiv inbox outstanding ask --question-file q.md --node "
              "<node>.");
  }
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, payload).empty());
  auto spans = j.spans();
  ASSERT_EQ(spans.size(), 3u);
  // The key joins the handle and the turn: "S0123456789" is cut to eight characters and
  // lower-cased to "s0123456", then "T1" follows as given. Blocks are counted per such key.
  EXPECT_EQ(spans[0]["data"]["matched_event"], "stop:s0123456:T1");
  // The mark is set on the span of the last allowed block alone, so a reader of the journal can
  // see where the rule gave up for that turn.
  EXPECT_FALSE(spans[1]["data"].contains("cap_reached"));
  EXPECT_EQ(spans[2]["data"]["cap_reached"], true);
  EXPECT_EQ(spans[2]["data"]["trace"]["comms"], "chat");
  std::string cursor = testing::read_file(cursor_path(j.journal, "s0123456"));
  // The cursor has moved past the spans the earlier stops wrote.
  EXPECT_NE(cursor.rfind("0 ", 0), 0u) << cursor;
  EXPECT_EQ(cursor.back(), '\n');
  // A question filed by this session this turn silences the rule.
  j.add("operator_question", Json{{"asker", "S0123456789"}});
  // A new turn id starts a fresh count. With T1 the limit would already explain the silence, and
  // the filed question would prove nothing.
  std::string next = R"({"session_id":"S0123456789","turn_id":"T2","last_assistant_message":"Approval: ship it?"})";
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, next).empty());
}

// Runs rules over journal events rather than over the stop itself. The first span yields an
// operator notice and the questions yield a single nudge; a repeated stop must yield neither.
TEST(EvalStop, SelfRoutedSpanNotifiesOnceAndAQuestionNudges) {
  Journal j;
  j.add("decision_span", Json{{"span_kind", "route"},
                              {"route", "self"},
                              {"recommendation", "keep"},
                              {"trace",
                               {{"trace_id", "tr1"},
                                {"span_id", "sp1"},
                                {"actor_session", "abcdef0199"},
                                {"actor_kind", "worker"},
                                {"comms", "mail"}}}});
  // Serves as the parent of the second question below, which names its span id and so takes its
  // class from here.
  j.add(
      "decision_span",
      Json{{"span_kind", "route"},
           {"class", "money-security"},
           {"trace", {{"trace_id", "tr2"}, {"span_id", "parent-money"}, {"actor_kind", "worker"}, {"comms", "chat"}}}});
  // The three questions differ mainly in their trace: the first names a parent that the journal
  // does not hold, the second names the money-security span, and the third has no trace at all.
  // One nudge comes out of the three.
  j.add("operator_question", Json{{"asker", "abcdef01"},
                                  {"why_user", "taste"},
                                  {"context", {{"reversible", "yes"}, {"recommendation", {{"x", 1}}}}},
                                  {"trace", {{"span_id", "q1"}, {"parent_span_id", "elsewhere"}}}});
  j.add("operator_question", Json{{"asker", "abcdef01"},
                                  {"why_user", "money"},
                                  {"context", {{"reversible", "yes"}, {"recommendation", {{"x", 1}}}}},
                                  {"trace", {{"span_id", "q2"}, {"parent_span_id", "parent-money"}}}});
  j.add("operator_question", Json{{"asker", "abcdef01"},
                                  {"why_user", "w"},
                                  {"context", {{"reversible", "yes"}, {"recommendation", {{"x", 1}}}}}});
  // The session "abcdef0123" and the span's actor "abcdef0199" share their first eight characters,
  // so both come down to the handle "abcdef01".
  std::string payload = R"({"session_id":"abcdef0123","turn_id":"T"})";
  auto fires = eval_stop_in(j.dir, j.journal, j.home, payload);
  ASSERT_EQ(fires.size(), 2u);
  EXPECT_EQ(fires[0].action, "notify");
  ASSERT_TRUE(fires[0].notice);
  EXPECT_EQ(fires[0].notice->title, "event rule decided_ask_fyi");
  // The sentence is filled from the matched span: its actor, its trace id tr1, its recommendation,
  // and its span id sp1 as the thing to overturn.
  EXPECT_EQ(fires[0].notice->body,
            "abcdef0199 decided tr1 itself: keep. Reverse with jiv inbox decide --overturns sp1 --authority operator.");
  EXPECT_EQ(fires[0].notice->pointer, std::optional<std::string>("jiv inbox outstanding"));
  EXPECT_EQ(fires[1].action, "nudge");
  EXPECT_EQ(fires[1].rule, "why_user_escape");
  auto spans = j.spans();
  ASSERT_EQ(spans.size(), 2u);
  // A fire span takes `comms` from the event it matched and names that event's span as its parent,
  // which ties the fire to its cause in the trace.
  EXPECT_EQ(spans[0]["data"]["trace"]["comms"], "mail");
  EXPECT_EQ(spans[0]["data"]["trace"]["parent_span_id"], "sp1");
  // The cursor has passed them; with the cursor lost, the ledger still holds them back.
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, payload).empty());
  fs::remove(cursor_path(j.journal, "abcdef01"));
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, payload).empty());
}

// The `promoted` predicate needs the registry, the other two of this rule do not. Evaluation has
// to ask the others first, so that an ordinary stop never opens or creates the store.
TEST(EvalStop, ThePromotedRuleReadsTheRegistryOnlyForAnAsk) {
  Journal j;
  fs::path registry = j.home / "registry.json";
  auto db = registry_read::database_path(registry);
  ASSERT_TRUE(db);
  std::string plain = R"({"session_id":"L0123456789","turn_id":"T1","last_assistant_message":"Done."})";
  std::string ask = R"({"session_id":"L0123456789","turn_id":"T1","last_assistant_message":"Approval: ship it?"})";
  // A stop that asks nothing settles the rule without the registry: its store is not even created.
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, plain).empty());
  EXPECT_FALSE(fs::exists(*db));
  // An ask from a session the registry does not hold as a lead does not fire the default rule.
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, ask).empty());
  {
    // The inner block closes the connection before the next stop reads the registry.
    auto conn = registry_store::open(registry);
    ASSERT_TRUE(conn);
    // `save_document` runs inside a transaction that the test opens and commits itself, so the
    // lead becomes visible to others only with the COMMIT.
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
    // `harness_session_id` equals the payload's `session_id`, which is how the stop is recognised
    // as coming from this lead.
    Json lead = {
        {"name", "lead1"},  {"cwd", j.dir.string()}, {"harness", "claude"}, {"harness_session_id", "L0123456789"},
        {"status", "live"}, {"role_level", 2},       {"role_scope", "core"}};
    ASSERT_TRUE(registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", {lead}}}));
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
  // Even for a registered lead, a message without an ask must not fire.
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, plain).empty());
  // The turn is still T1, but the earlier stops of that turn fired nothing and so used up none of
  // its blocks.
  auto fires = eval_stop_in(j.dir, j.journal, j.home, ask);
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].rule, "chat_ask_unfiled");
  EXPECT_EQ(fires[0].action, "block");
  // A question the lead filed this turn silences it, whichever predicate is asked first.
  j.add("operator_question", Json{{"asker", "L0123456789"}});
  std::string next = R"({"session_id":"L0123456789","turn_id":"T2","last_assistant_message":"Approval: ship it?"})";
  EXPECT_TRUE(eval_stop_in(j.dir, j.journal, j.home, next).empty());
}

// `all_hold` may ask predicates in an order of its own, so the result must not depend on how
// `when` is written. Each name is first evaluated alone, then all 10 x 10 ordered pairs are
// compared with the plain conjunction for each of the three events. Pairs such as "promoted" with
// "not:promoted" are included and must come out false.
TEST(EventRulePredicates, TheConjunctionIsTheSameInAnyOrder) {
  Journal j;
  j.add("decision_span", Json{{"span_kind", "route"},
                              {"class", "irreversible"},
                              {"trace", {{"span_id", "money"}, {"actor_kind", "worker"}, {"comms", "chat"}}}});
  Ctx ctx;
  ctx.handle = "abcdef01";
  ctx.journal = j.journal;
  ctx.agents_home = j.home;
  ctx.last_assistant_message = "Approval: now?";
  // The events vary what the predicates look at: a question whose parent is the irreversible span,
  // one whose parent is unknown, and one from another asker with a blank reason.
  Json events[] = {
      Json::parse(R"({"type":"operator_question","data":{"asker":"abcdef0123","route":"self","why_user":"w",
          "context":{"reversible":"yes","recommendation":{"a":1}},"trace":{"parent_span_id":"money"}}})"),
      Json::parse(R"({"type":"operator_question","data":{"asker":"abcdef0123","why_user":"w",
          "context":{"reversible":"yes","recommendation":{"a":1}},"trace":{"parent_span_id":"other"}}})"),
      Json::parse(R"({"type":"operator_question","data":{"asker":"someone","why_user":" "}})"),
  };
  std::vector<std::string> names = {"promoted",
                                    "not:promoted",
                                    "turn_filed_question",
                                    "not:turn_filed_question",
                                    "class_user_only",
                                    "not:class_user_only",
                                    "actor_is_session",
                                    "reversible",
                                    "why_user_set",
                                    "last_message_decision_ask"};
  for (const auto& ev : events) {
    std::vector<bool> value;
    for (const auto& n : names) value.push_back(predicate(ctx, n, &ev));
    for (size_t a = 0; a < names.size(); ++a)
      for (size_t b = 0; b < names.size(); ++b) {
        ASSERT_EQ(all_hold(ctx, {names[a], names[b]}, &ev), value[a] && value[b])
            << names[a] << " " << names[b] << " " << ev.dump();
        ASSERT_EQ(all_hold(ctx, {names[a]}, &ev), value[a]) << names[a];
      }
  }
  // With no predicates there is nothing to fail, so a row without `when` holds for whatever it is
  // asked about, even with no event.
  EXPECT_TRUE(all_hold(ctx, {}, nullptr));
}

TEST(EvalStop, TheJournalIsTheOneTheHooksWrite) {
  fs::path dir = testing::tree() / "proj";
  fs::create_directories(dir);
  // Were the two paths to differ, the rules would look for filed questions in a journal that the
  // hooks do not write.
  EXPECT_EQ(project_journal(dir), paths::events_path(dir));
}

// Runs the built program as a child process, so exit status, standard error and the printed answer
// are checked as the harness sees them.
TEST(RulesVerb, ArgumentsAndAnswers) {
  auto bin = testing::bin("jiv-agents").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "jiv-agents hook rules: only --event stop is wired\n"},
      {{"--event"}, 2, "jiv-agents hook rules: only --event stop is wired\n"},
      {{"--event", "stop", "--event", "other"}, 2, "jiv-agents hook rules: only --event stop is wired\n"},
      {{"--bogus"}, 2, "jiv-agents hook rules: unknown argument --bogus\n"},
  };
  // Each case exits with 2 and one line on standard error. When `--event` is repeated the last
  // value counts, so "stop" followed by "other" is refused.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin, "hook", "rules"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::run(argv);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  fs::path dir = testing::tree() / "proj";
  testing::write_file(dir / ".jiv" / "config.toml", "[event_rules]\nchat_ask_unfiled_worker = true\n");
  testing::RunOptions opts;
  // The verb is given no directory; it finds the project, and with it the config that switches the
  // rule on, from its working directory.
  opts.cwd = dir;
  opts.input = R"({"session_id":"W1","turn_id":"t","last_assistant_message":"Approval: go"})";
  auto r = testing::run({bin, "hook", "rules", "--event", "stop"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  // A block is told through the JSON on standard output, while the exit status stays 0. `rfind`
  // with position 0 tests the beginning of the text only.
  EXPECT_EQ(r.out.rfind("{\"decision\":\"block\",\"reason\":\"rule chat_ask_unfiled_worker: ", 0), 0u) << r.out;
  // A payload without a session fires nothing, and the answer is then an empty object rather than
  // no output.
  opts.input = "{}";
  r = testing::run({bin, "hook", "rules", "--event", "stop"}, opts);
  EXPECT_EQ(r.out, "{}\n");
}

}  // namespace
}  // namespace jiv::event_rules
