/*
 * Pins down what a subscription prints, skips and remembers. Most tests feed process_line JSON
 * lines built by hand, with a Memory of their own, and compare its output; the cursor test instead
 * writes real envelopes to the journal and reads them back through connect_cursor and poll. The
 * argument test checks the parser alone, down to the exact error text. The helpers take the
 * journal and registry paths from the environment's agents home at each call.
 */
#include "evidence/subscribe/subscribe.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "registry/state/update.h"

namespace jiv::subscribe {
namespace subscribe_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path journal() { return paths::AgentsHome::from_env().events_jsonl(); }
fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

// Stamps the current time because connect_cursor looks back only a minute from the connect time;
// an envelope with an old stamp would fall outside that window.
std::string envelope(const std::string& type, const Json& data) {
  Json e = Json::object();
  e["ts"] = time_text::now_rfc3339_ms();
  e["type"] = type;
  e["source"] = "daemon";
  e["data"] = data;
  return json_text::compact_dumps(e);
}

void add_row(const std::string& name, const std::string& session) {
  ASSERT_OK(state::update_registry(registry(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = "codex";
    e.harness_session_id = session;
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }));
}

// Each case isolates a reading rule: "cleared" turns the state "working" into "idle", a line
// without "data" is read from its top level, and a seq of -1 or "7" prints as null. A report with
// no usable name still prints with a null agent, but a screen change without one is skipped. A
// "type" that is not a string is not replaced by a valid "kind".
TEST(Subscribe, ClassifiesTheFourFollowedTypes) {
  struct Case {
    Json event;
    std::optional<std::string> line;  ///< process_line's answer with no registry
  } cases[] = {
      {{{"type", "inside_leg_completed"}, {"data", {{"name", "a"}}}},
       R"({"agent":"a","event":"exit","state":"done","old_state":null,"authority":"hook","seq":null,"kind":"inside_leg_completed"})"},
      {{{"type", "screen_state_change"}, {"data", {{"name", "a"}, {"cleared", true}, {"state", "working"}, {"seq", 4}}}},
       R"({"agent":"a","event":"state","state":"idle","old_state":null,"authority":"screen","seq":4,"kind":"screen_state_change"})"},
      {{{"kind", "inside_leg_buffer_flushed"}, {"name", "a"}, {"state", "busy"}, {"seq", -1}},
       R"({"agent":"a","event":"state","state":"busy","old_state":null,"authority":"hook","seq":null,"kind":"inside_leg_buffer_flushed"})"},
      {{{"type", "inside_leg_report"}, {"data", {{"state", 5}, {"seq", "7"}}}},
       R"({"agent":null,"event":"state","state":"","old_state":null,"authority":"hook","seq":null,"kind":"inside_leg_report"})"},
      {{{"type", "screen_state_change"}, {"data", {{"name", 3}}}}, std::nullopt},
      {{{"type", "agent_spawned"}, {"data", {{"name", "a"}}}}, std::nullopt},
      {{{"type", 5}, {"kind", "inside_leg_report"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh Memory for each case keeps old_state null; a shared one would carry the state
    // printed for "a" into the next case.
    Memory m;
    EXPECT_EQ(process_line(json_text::compact_dumps(c.event), registry(), Options{}, m), c.line)
        << json_text::compact_dumps(c.event);
  }
  Memory m;
  EXPECT_FALSE(process_line("not json", registry(), Options{}, m));
}

TEST(Subscribe, OldStateIsThePreviousLineOfTheSameAgentAndFiltersApply) {
  Memory m;
  Options o;
  // Builds a line whose event is "state", the kind the last check switches off.
  auto report = [](const char* name, const char* state) {
    return json_text::compact_dumps(
        Json{{"type", "inside_leg_buffer_flushed"}, {"data", {{"name", name}, {"state", state}}}});
  };
  auto first = process_line(report("a", "busy"), registry(), o, m);
  auto second = process_line(report("a", "idle"), registry(), o, m);
  ASSERT_TRUE(first && second);
  // The first line for an agent has no earlier state to name, so old_state is null; the second
  // names "busy", which the first left in the Memory.
  EXPECT_EQ((*json_text::parse(*first))["old_state"], nullptr);
  EXPECT_EQ((*json_text::parse(*second))["old_state"], "busy");
  o.agent = "b";
  EXPECT_FALSE(process_line(report("a", "busy"), registry(), o, m));
  // The agent filter is lifted first, so that the refusal below can come only from the state
  // switch.
  o.agent.reset();
  o.state = false;
  EXPECT_FALSE(process_line(report("a", "busy"), registry(), o, m)) << "exits only";
}

TEST(Subscribe, ASessionIdFindsARowMadeAfterTheStartByReloading) {
  Memory m;
  // An empty registry is cached before the row is written, so the session id can match only after
  // a reload from disk.
  m.registry = state::Registry{};
  add_row("late", "11111111-aaaa-4aaa-8aaa-000000000000");
  auto line = json_text::compact_dumps(
      Json{{"type", "inside_leg_report"}, {"data", {{"session_id", "11111111-aaaa-4aaa-8aaa-000000000000"}, {"state", "busy"}}}});
  auto out = process_line(line, registry(), Options{}, m);
  ASSERT_TRUE(out);
  EXPECT_EQ((*json_text::parse(*out))["agent"], "late");
  Options only_late;
  only_late.agent = "late";
  // This session id is in no row even after a reload, so the line has no agent name and cannot
  // pass the filter for "late".
  auto stray = json_text::compact_dumps(
      Json{{"type", "inside_leg_report"}, {"data", {{"session_id", "99999999-aaaa-4aaa-8aaa-000000000000"}}}});
  EXPECT_FALSE(process_line(stray, registry(), only_late, m));
}

TEST(Subscribe, TheCursorStartsAfterWhatWasAlreadyJournaled) {
  // Both rows precede the connect, so neither may appear in the first poll.
  ASSERT_OK(event_store::append_envelope(journal(), envelope("inside_leg_completed", {{"name", "before"}})));
  ASSERT_OK(event_store::append_envelope(journal(), envelope("agent_spawned", {{"name", "other"}})));
  Cursor c = connect_cursor(journal(), time_text::now_unix_ms());
  EXPECT_GT(c.last_seq, 0);
  EXPECT_TRUE(poll(journal(), c).empty());
  ASSERT_OK(event_store::append_envelope(journal(), envelope("inside_leg_completed", {{"name", "after"}})));
  // A type that is not followed lands after the wanted row; the poll must still give exactly one
  // line.
  ASSERT_OK(event_store::append_envelope(journal(), envelope("agent_spawned", {{"name", "other"}})));
  auto lines = poll(journal(), c);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ((*json_text::parse(lines[0]))["data"]["name"], "after");
  EXPECT_TRUE(poll(journal(), c).empty()) << "the cursor moved past it";
}

TEST(Subscribe, Arguments) {
  // Blanks around the kinds are trimmed, and -J is accepted.
  auto both = parse_subscribe_args({"--kinds", " state , exit ", "-J"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->state && both->exit);
  // A repeated flag replaces its earlier value instead of adding to it: "state" then "exit" leaves
  // only exits, and the agent ends as "b".
  auto exits = parse_subscribe_args({"--kinds", "state", "--kinds", "exit", "--agent", "a", "--agent", "b"});
  ASSERT_TRUE(exits);
  EXPECT_FALSE(exits->state);
  EXPECT_TRUE(exits->exit);
  EXPECT_EQ(exits->agent, "b");
  // One bad kind spoils a list that also holds a good one, and a list of blanks and commas is an
  // error rather than "everything". Only words with two dashes are called unknown flags; "-x" is
  // an unexpected argument.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--kinds", "state,busy"}, "jiv-agents: subscribe --kinds must be state|exit (got busy)"},
      {{"--kinds", "x"}, "jiv-agents: subscribe --kinds must be state|exit (got x)"},
      {{"--kinds", " , ,"}, "jiv-agents: subscribe --kinds selected nothing (use state and/or exit)"},
      {{"--kinds"}, "jiv-agents: --kinds needs a value"},
      {{"--agent"}, "jiv-agents: --agent needs a value"},
      {{"--bogus"}, "jiv-agents: subscribe: unknown flag: --bogus"},
      {{"word"}, "jiv-agents: subscribe: unexpected argument: word"},
      {{"-x"}, "jiv-agents: subscribe: unexpected argument: -x"},
  };
  for (const auto& c : cases) {
    auto r = parse_subscribe_args(c.words);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
}

}  // namespace subscribe_test
}  // namespace jiv::subscribe
