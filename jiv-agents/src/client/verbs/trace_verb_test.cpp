/*
 * Checks how journal rows are filtered, sorted, paired and printed by calling trace_logic and
 * parse_trace_args directly, so run_trace is not exercised. The journal tests write raw lines to
 * events() in the test tree and then compare the texts and code that trace() hands back. Registry
 * rows come from add_row and matter where a NAME is looked up without --all. Many expected texts
 * are compared byte for byte, so a changed space or newline in the output fails here.
 */
#include "client/verbs/trace_verb.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/update.h"

namespace jiv::client_verbs {
namespace trace_verb_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path events() { return t::tree() / "events.jsonl"; }
fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

// Succeeds with an empty optional, so healing adds nothing and an unknown name has to fail on the
// registry's own rows.
const Healer kNoHeal = [](std::string_view, const fs::path&, bool, const std::optional<fs::path>&) {
  return Result<std::optional<Json>, std::string>(std::optional<Json>());
};

TraceOutcome trace(TraceArgs a) { return trace_logic(a, events(), registry(), kNoHeal); }

TraceArgs all_rows() {
  TraceArgs a;
  a.all = true;
  return a;
}

void add_row(const std::string& name) {
  ASSERT_OK(state::update_registry(registry(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = "codex";
    // The row count supplies the last digit of the first block, which keeps ids distinct: the
    // first row gets 00000000, the second 00000001. The block stays eight digits long for up to
    // ten rows.
    e.harness_session_id = "0000000" + std::to_string(r.agents.size()) + "-aaaa-4aaa-8aaa-000000000000";
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }));
}

TEST(Trace, NoJournalOrNoRowsPrintsNoEventsYet) {
  auto missing = trace(all_rows());
  EXPECT_EQ(missing.out, "no events yet\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.code, 0);
  t::write_file(events(), R"({"ts":"2026-01-01T00:00:00Z","kind":"ask_started"})" "\n");
  auto a = all_rows();
  // The journal now holds a valid row, but a limit of 0 keeps none, and that prints the same text
  // as a missing journal.
  a.limit = 0;
  EXPECT_EQ(trace(a).out, "no events yet\n");
}

TEST(Trace, TextRowsPairStartedAndDoneOverAllKeptRows) {
  const std::string long_rid = "abcdefgh0123456789xy";
  // Sorted by ts, the four objects run long-id start, note, r-open start, reply. The first two
  // share 00:00:01Z and keep their file order. The note's to_name is a number, so its name field
  // is shown instead.
  t::write_file(events(),
                "\n"
                R"({"ts":"2026-01-01T00:00:03Z","kind":"ask_started","from_name":"op","to_name":"w","request_id":"r-open","caller_kind":"operator","target_session_id":"s2"})" "\n"
                "not json\n"
                R"({"ts":"2026-01-01T00:00:01Z","kind":"ask_started","to_name":"w","request_id":")" + long_rid + R"("})" "\n"
                R"({"ts":"2026-01-01T00:00:01Z","kind":"ask_note","to_name":7,"name":"w","target_session_id":"s1"})" "\n"
                R"([1,2])" "\n"
                R"({"ts":"2026-01-01T00:00:09Z","kind":"reply_done","request_id":")" + long_rid + R"("})" "\n");
  // A negative limit takes rows off the late end: -1 leaves the first three of the four sorted
  // rows.
  auto a = all_rows();
  a.limit = -1;  // the done row is dropped, yet it still closes its request
  auto r = trace(a);
  EXPECT_EQ(r.code, 0);
  // The long id is closed by a reply_done although it began as ask_started, so pairing goes by
  // request id and not by the word before the suffix. Its display is cut to eight characters. No
  // done row carries r-open, so that one is flagged.
  EXPECT_EQ(r.out,
            "target_session: s1, s2\n"
            "2026-01-01T00:00:01Z  ask_started  ? -> w  rid=abcdefgh  caller=-\n"
            "2026-01-01T00:00:01Z  ask_note  ? -> w  rid=  caller=-\n"
            "2026-01-01T00:00:03Z  ask_started  op -> w  rid=r-open  caller=operator\n" +
                std::string(42, ' ') + "no _done received\n");
  // The two counted lines are the bare text and the array, which is valid JSON but not an object.
  // The blank first line is not counted.
  EXPECT_EQ(r.err, "jiv agents trace: skipped 2 malformed line(s) in " + events().string() + "\n");
  a.json = true;
  auto j = trace(a);
  EXPECT_EQ(j.out.find("target_session: "), std::string::npos);
  EXPECT_EQ(j.out.find("no _done"), std::string::npos);
  // JSON mode repeats the stored line as it was written, with the full request id.
  EXPECT_EQ(j.out.substr(0, j.out.find('\n')),
            R"({"ts":"2026-01-01T00:00:01Z","kind":"ask_started","to_name":"w","request_id":")" + long_rid + R"("})");
}

TEST(Trace, AStartWithoutARequestIdShowsOpenOnlyUnderAnUnfinishedEmptyId) {
  const std::string no_rid = R"({"ts":"2026-01-01T00:00:01Z","kind":"ask_started"})" "\n";
  const std::string empty_rid = R"({"ts":"2026-01-01T00:00:02Z","kind":"ask_started","request_id":""})" "\n";
  const std::string empty_done = R"({"ts":"2026-01-01T00:00:03Z","kind":"ask_done","request_id":""})" "\n";
  // A start without an id does not open anything by itself, but it is matched as if its id were
  // empty. One unfinished start with an explicit empty id therefore flags both rows, and one done
  // row with the empty id clears both.
  struct Case {
    const char* what;
    std::string journal;
    size_t flagged;
  } cases[] = {
      {"a start alone without an id", no_rid, 0},
      {"beside an unfinished start of the empty id", no_rid + empty_rid, 2},
      {"beside a finished start of the empty id", no_rid + empty_rid + empty_done, 0},
  };
  for (const auto& c : cases) {
    t::write_file(events(), c.journal);
    auto out = trace(all_rows()).out;
    size_t flagged = 0;
    // Searching again from one past each hit counts every flag line.
    for (size_t at = out.find("no _done received"); at != std::string::npos; at = out.find("no _done received", at + 1))
      ++flagged;
    EXPECT_EQ(flagged, c.flagged) << c.what << "\n" << out;
  }
}

TEST(Trace, SinceFiltersByTimeElseByTextWithAWarning) {
  t::write_file(events(), R"({"ts":"2026-01-01T00:00:00Z","kind":"early"})" "\n"
                          R"({"ts":"not a time","kind":"odd"})" "\n"
                          R"({"ts":"2026-06-01T00:00:00Z","kind":"late"})" "\n"
                          R"({"kind":"no_ts"})" "\n");
  auto a = all_rows();
  a.json = true;
  a.since = "2026-03-01T00:00:00Z";
  auto timed = trace(a);
  EXPECT_EQ(timed.err, "");
  // Only the early row is dropped: a row whose ts is absent or is not a time passes a parsed
  // --since. The order is that of the ts text, with the absent one first, then the digits, then
  // the letters.
  EXPECT_EQ(timed.out, R"({"kind":"no_ts"})" "\n" R"({"ts":"2026-06-01T00:00:00Z","kind":"late"})" "\n"
                       R"({"ts":"not a time","kind":"odd"})" "\n");
  a.since = "yesterday";
  auto text = trace(a);
  EXPECT_EQ(text.err,
            "jiv agents trace: warn: --since 'yesterday' did not parse as ISO8601; falling back to raw-string compare\n");
  EXPECT_EQ(text.out, "no events yet\n") << "'n' sorts before 'y' and digits before both";
}

TEST(Trace, ANamedTargetKeepsItsRowsAndUnknownNamesFail) {
  add_row("w");
  add_row("other");
  t::write_file(events(), R"({"ts":"1","kind":"k","to_name":"w"})" "\n" R"({"ts":"2","kind":"k","to_name":"other"})" "\n");
  // limit keeps its default of 200, so only the name decides which of the two rows is printed.
  TraceArgs a;
  a.name = "w";
  a.json = true;
  EXPECT_EQ(trace(a).out, R"({"ts":"1","kind":"k","to_name":"w"})" "\n");
  a.all = true;
  EXPECT_EQ(trace(a).out, R"({"ts":"1","kind":"k","to_name":"w"})" "\n" R"({"ts":"2","kind":"k","to_name":"other"})" "\n")
      << "with --all a NAME selects nothing";
  a.all = false;
  a.name = "nobody";
  auto missing = trace(a);
  EXPECT_EQ(missing.code, 13);
  EXPECT_EQ(missing.err, "jiv agents trace: agent 'nobody' not found in registry\n");
  EXPECT_EQ(missing.out, "");
  // A missing NAME is a usage error with code 2, kept apart from the 13 of a name that was given
  // but not found.
  auto none = trace(TraceArgs{});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "jiv agents trace: agent NAME is required unless --all is set\n");
}

TEST(Trace, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"a", "--since"}, "jiv-agents: --since needs a value"},
      {{"a", "--limit=x"}, "jiv-agents: --limit needs an integer (got: x)"},
      {{"a", "--bogus"}, "jiv-agents: unknown trace flag: --bogus"},
      {{"a", "b"}, "jiv-agents: trace takes one NAME (got extra: \"b\")."},
  };
  for (const auto& c : cases) {
    auto r = parse_trace_args(c.words);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
  // -x becomes the NAME because a single dash does not make a word an unknown flag here.
  // --request-id takes the next word whatever it looks like, so --all is its value and only -A
  // sets all.
  auto ok = parse_trace_args({"-x", "--limit", "-5", "--request-id", "--all", "-A"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "-x");
  EXPECT_EQ(ok->limit, -5);
  EXPECT_EQ(ok->request_id, "--all");
  EXPECT_TRUE(ok->all);
}

}  // namespace trace_verb_test
}  // namespace jiv::client_verbs
