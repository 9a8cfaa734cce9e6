// The `evals-macro` verb: its words, its text table, its JSON documents and
// its drill-down, over journals written in the test's tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "evals/evals_macro/evals_macro.h"
#include "evals/evals_macro/values.h"

namespace jiv::evals_macro {
namespace {

namespace fs = std::filesystem;

// The brackets keep words apart in a trace, so that a leading blank such as in " 7D" can be seen.
std::string words_shown(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "] ";
  return out;
}

// The two streams are kept apart because the tests check which of them a message goes to.
struct Ran {
  int code;
  std::string out, err;
};

// The verb gets string streams in place of the real ones and has finished before their texts are
// taken.
Ran run(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int code = run_evals_macro(words, out, err);
  return {code, out.str(), err.str()};
}

// An event line: "type:verdict" in a session (none when empty) on a node, at a time in May 2025.
std::string ev(const std::string& pattern, const std::string& session, const std::string& node, const std::string& ts) {
  // The split is at the first colon, which the pattern must contain: "d:timeout" gives type "d"
  // and verdict "timeout". A time of "20T10:00:00" becomes "2025-05-20T10:00:00Z".
  const auto colon = pattern.find(':');
  Json e = {{"type", pattern.substr(0, colon)}, {"ts", "2025-05-" + ts + "Z"}};
  // An empty session or node is left out of the event, so the row lacks the member altogether.
  if (!session.empty()) e["session_id"] = session;
  if (!node.empty()) e["node_id"] = node;
  // The verdict is the only label source in the data, so the row's pattern key is the pattern
  // given here.
  e["data"] = {{"verdict", pattern.substr(colon + 1)}};
  // Each event ends its own line, so the texts of several can be joined into one journal.
  return e.dump() + "\n";
}

// Gives each test a directory for its journals and a clock fixed at 1 June 2025. The clock matters
// to the default span of 30 days, which reaches back to 2 May: events of 20 May are kept and one
// of 1 May is not.
class MacroVerb : public ::testing::Test {
 protected:
  time_text::testing::FixedClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}};
  // The canonical path is absolute, so journal paths stay valid when a test changes the current
  // directory.
  fs::path dir_ = fs::canonical(testing::tree());

  // Returns the path as a word to put after --events.
  std::string journal(const std::string& name, const std::string& text) {
    testing::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  // Two sessions each meeting d:timeout just before t:hit, and six rows of o:x without a session.
  std::string worked() {
    std::string text = ev("d:timeout", "A", "n1", "20T10:00:00") + ev("t:hit", "A", "n1", "20T10:01:00") +
                       ev("d:timeout", "B", "n2", "20T10:02:00") + ev("t:hit", "B", "n2", "20T10:03:00");
    // Minutes 04 to 09 follow the four rows above, so the journal is in time order.
    for (int i = 4; i < 10; ++i) text += ev("o:x", "", "", fmt::format("20T10:{:02}:00", i));
    return journal("worked.jsonl", text);
  }
  // Only session A's t:hit has a node, which makes the difference between 1 node and 2 sessions in
  // the expected report. With no rows outside a session, the suspect's lift is lower than in
  // worked().
  std::string small() {
    return journal("small.jsonl", ev("p:q", "A", "", "20T10:00:00") + ev("t:hit", "A", "n1", "20T10:01:00") +
                                      ev("p:q", "B", "", "20T10:02:00") + ev("t:hit", "B", "", "20T10:03:00"));
  }
};

// A usage error gives code 2, leaves the output empty and puts the message before the usage line.
TEST_F(MacroVerb, UsageErrors) {
  // Built from kUsage, so a change to the usage text does not break these cases.
  const std::string usage_line = "usage: " + std::string(kUsage) + "\n";
  const std::string needs_events =
      "evals-macro: at least one --events path is required; the Python surface resolves the journal defaults\n";
  // The two --window messages tell bad text from a bad value: "-1", "+", "1e3" and "++5" are not
  // read as numbers, and 18446744073709551616 is 2^64, one past the unsigned 64-bit range, while
  // "0" and "+0" are read and then fail the minimum. An unknown flag is named without its inline
  // value.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, needs_events},
      {{"--json"}, needs_events},
      {{"--since", "7d", "--all"}, needs_events},
      {{"--events", "j", "--bogus=1"}, "evals-macro: unknown flag \"--bogus\"\n"},
      {{"stray"}, "evals-macro: unknown flag \"stray\"\n"},
      {{"--jso\"n"}, "evals-macro: unknown flag \"--jso\\\"n\"\n"},
      {{"--events"}, "evals-macro: --events needs a path\n"},
      {{"--events", "j", "--topic"}, "evals-macro: --topic needs a value\n"},
      {{"--events", "j", "--since"}, "evals-macro: --since needs a value\n"},
      {{"--events", "j", "--window"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window", "-1"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window", "+"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window="}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window", "1e3"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window", "++5"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--window", "18446744073709551616"}, "evals-macro: --window needs a positive integer\n"},
      {{"--events", "j", "--since-days", "x"}, "evals-macro: --since-days needs a number\n"},
      {{"--events", "j", "--since-days"}, "evals-macro: --since-days needs a number\n"},
      {{"--events", "j", "--window", "0"}, "evals-macro: --window must be at least 1\n"},
      {{"--events", "j", "--window=+0"}, "evals-macro: --window must be at least 1\n"},
      // an error before --help wins
      {{"--bogus", "--help"}, "evals-macro: unknown flag \"--bogus\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words_shown(c.words));
    const Ran r = run(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + usage_line);
  }
}

TEST_F(MacroVerb, HelpAndTheSinceError) {
  // Words are taken from left to right, so help wins over an error that comes after it: neither
  // "--bogus" nor the zero window is reported. The "no" in "--help=no" changes nothing.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--help"}, {"-h", "--bogus"}, {"--events", "j", "--help=no", "--window", "0"}}) {
    const Ran r = run(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(kUsage) + "\n");
    EXPECT_EQ(r.err, "");
  }
  const Ran r = run({"--events", small(), "--since", "soon"});
  // An unreadable since value gives code 1 and no usage line, unlike the usage errors with code 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --since must be ISO-8601 or a duration such as 7d: \"soon\"\n");
}

TEST_F(MacroVerb, TextTable) {
  const std::string j = worked();
  // Sessions outrank rows: o:x comes last with six rows because none has a session. The lift of
  // 5.00 agrees with d:timeout coming before 2 of 2 hits while making up 2 of all 10 rows, 1 /
  // 0.2.
  const std::string table =
      "rank  sessions  count  nodes  first  last  pattern  top suspect (lift)\n"
      "   1         2      2      2  2025-05-20T10:00:00Z  2025-05-20T10:02:00Z  d:timeout  -\n"
      "   2         2      2      2  2025-05-20T10:01:00Z  2025-05-20T10:03:00Z  t:hit  d:timeout (5.00)\n"
      "   3         0      6      0  2025-05-20T10:04:00Z  2025-05-20T10:09:00Z  o:x  -\n";
  // A journal named twice must not double the counts. The bound 10:05:00 keeps the row at that
  // very time, so five of the six o:x rows remain. "7d" reaches back to 25 May, past every row,
  // and the message repeats the argument as typed, blank included. A blank in place of the "T"
  // makes a timestamp invalid, which brings out the coverage line.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"--events", j}, table},
      // the same journal twice, and a window given inline or with a sign
      {{"--events=" + j, "--events", j, "--window=5"}, table},
      // a missing journal leaves the record complete: no coverage line
      {{"--events", j, "--events", (dir_ / "gone.jsonl").string()}, table},
      {{"--events", journal("bad.jsonl", "not json\n"), "--events", j},
       "coverage: 2 journals, 1 malformed lines skipped\n" + table},
      {{"--events", journal("late.jsonl", R"({"type":"t","ts":"2025-05-20 10:00:00Z","data":{"verdict":"x"}})" "\n"),
        "--events", j},
       "coverage: 2 journals, 0 malformed lines skipped, 1 invalid timestamps skipped\n" + table},
      {{"--events", j, "--since", "2025-05-20T10:05:00Z"},
       "rank  sessions  count  nodes  first  last  pattern  top suspect (lift)\n"
       "   1         0      5      0  2025-05-20T10:05:00Z  2025-05-20T10:09:00Z  o:x  -\n"},
      {{"--events", j, "--since", "7d"}, "macro: no events since 7d\n"},
      {{"--events", j, "--since", " 7D"}, "macro: no events since  7D\n"},
      {{"--events", journal("old.jsonl", ev("a:b", "A", "", "01T00:00:00"))}, "macro: no events since 30d\n"},
      // "--json" right after --events is a path
      {{"--events", "--json"}, "macro: no events since 30d\n"},
      // only benign labels: rows kept, no pattern
      {{"--events", journal("benign.jsonl", ev("d:pass", "A", "", "20T00:00:00") + ev("gh_probe:fail", "A", "", "20T00:00:01"))},
       "rank  sessions  count  nodes  first  last  pattern  top suspect (lift)\n"},
  };
  const fs::path before = fs::current_path();
  // The case that names "--json" as a path is relative, so it is looked up in the test's own
  // directory, where no such file is written.
  fs::current_path(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(words_shown(c.words));
    const Ran r = run(c.words);
    // These checks do not stop the test, so a failing case still reaches the line that restores
    // the directory.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  fs::current_path(before);
  // a switch ignores an inline value
  EXPECT_EQ(run({"--events", j, "--json=no"}).out, run({"--events", j, "-J"}).out);
  // The comparison above would also hold for two equal text tables, so this one pins that the
  // output is JSON.
  EXPECT_TRUE(run({"--events", j, "-J=no"}).out.starts_with("{\n  \"leaderboard\": [\n"));
}

TEST_F(MacroVerb, TheTextTableHoldsTwentyAndTheJsonEveryPattern) {
  std::string text;
  // Two-digit names and rising minutes make name order and time order the same, so the expected
  // ranks hold under either.
  for (int i = 0; i < 25; ++i) text += ev(fmt::format("p{:02}:x", i), "A", "", fmt::format("20T10:{:02}:00", i));
  const std::string j = journal("many.jsonl", text);
  const Ran t = run({"--events", j});
  // 21 line ends are the header and twenty rows.
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 21);
  // Rank 20 is the pattern of minute 19, as the loop counts from 0.
  EXPECT_NE(t.out.find("  20         1      1      0  2025-05-20T10:19:00Z"), std::string::npos);
  const Ran js = run({"--events", j, "--json"});
  // The JSON document is not cut: all 25 patterns are there.
  EXPECT_EQ(json_text::parse(js.out)->at("leaderboard").size(), 25u);
}

TEST_F(MacroVerb, JsonLeaderboard) {
  const std::string j = small();
  const Ran r = run({"--events", j, "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The whole text is compared, which pins member order, indentation and the final line end. The
  // path is put in unescaped, so it must hold no character that JSON escapes. The lift of 2.0
  // agrees with p:q coming before 2 of 2 hits while making up 2 of all 4 rows.
  const std::string expected = R"({
  "leaderboard": [
    {
      "pattern": "p:q",
      "count": 2,
      "sessions": 2,
      "nodes": 0,
      "unassigned": 0,
      "first_seen": "2025-05-20T10:00:00Z",
      "last_seen": "2025-05-20T10:02:00Z",
      "suspects": []
    },
    {
      "pattern": "t:hit",
      "count": 2,
      "sessions": 2,
      "nodes": 1,
      "unassigned": 0,
      "first_seen": "2025-05-20T10:01:00Z",
      "last_seen": "2025-05-20T10:03:00Z",
      "suspects": [
        {
          "pattern": "p:q",
          "sessions": 2,
          "count": 2,
          "lift": 2.0
        }
      ]
    }
  ],
  "coverage": {
    "complete": true,
    "malformed_lines": 0,
    "unreadable_paths": 0,
    "paths": [
      {
        "path": ")" + j + R"(",
        "status": "ok",
        "malformed_lines": 0
      }
    ]
  }
}
)";
  EXPECT_EQ(r.out, expected);
  // A benign row still counts as an event, so the result is a bare header and not the "no events"
  // message.
  const Ran benign = run({"--events", journal("benign.jsonl", ev("d:pass", "A", "", "20T00:00:00"))});
  EXPECT_EQ(benign.out, "rank  sessions  count  nodes  first  last  pattern  top suspect (lift)\n");
  // Reads the journal written just above, so these runs must come after it.
  const Ran benign_json = run({"--events", (dir_ / "benign.jsonl").string(), "--json"});
  EXPECT_EQ(json_text::parse(benign_json.out)->at("leaderboard"), Json::array());
  // With -A the filter is off and the same row yields its pattern.
  const Ran with_all = run({"--events", (dir_ / "benign.jsonl").string(), "-A", "--json"});
  EXPECT_EQ(json_text::parse(with_all.out)->at("leaderboard").at(0).at("pattern"), "d:pass");
}

TEST_F(MacroVerb, Drilldown) {
  const std::string j = small();
  Ran r = run({"--events", j, "--topic", "t:hit"});
  EXPECT_EQ(r.code, 0);
  // The latest occurrence comes first, so session B is before A, and a row without a node shows
  // "-". In a chain the type and the label are parted by a blank, not by the colon of the pattern
  // key.
  EXPECT_EQ(r.out,
            "macro: t:hit\n"
            "  session B node - at 2025-05-20T10:03:00Z\n"
            "    chain: 2025-05-20T10:02:00Z p q -> 2025-05-20T10:03:00Z t hit\n"
            "  session A node n1 at 2025-05-20T10:01:00Z\n"
            "    chain: 2025-05-20T10:00:00Z p q -> 2025-05-20T10:01:00Z t hit\n");
  EXPECT_EQ(r.err, "");

  // A window of 1 is still enough for the suspect, because p:q comes directly before t:hit in both
  // sessions.
  r = run({"--events", j, "--topic=t:hit", "--window", "1", "--json"});
  EXPECT_EQ(r.code, 0);
  auto doc = json_text::parse(r.out);
  // The document is dereferenced from here on, so a text that does not parse must end the test.
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  // Walking the parsed object gives its keys in the order they were printed, so the vector checks
  // order as well as presence.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pattern", "count", "unassigned", "sessions", "suspects", "coverage"}));
  EXPECT_EQ(doc->at("count"), 2);
  EXPECT_EQ(doc->at("suspects").at(0).at("lift"), 2.0);
  // Checked on the raw text, because parsing loses the indentation.
  EXPECT_TRUE(r.out.starts_with("{\n  \"pattern\": \"t:hit\",\n"));

  // a topic without rows, the patterns present listed; with --all a benign one has rows
  r = run({"--events", j, "--topic", "zz:top", "--since", "60d"});
  EXPECT_EQ(r.code, 1);
  // A topic without rows gives code 1, but its message goes to the output and not to the error
  // stream. The span is repeated as given.
  EXPECT_EQ(r.out, "macro: no 'zz:top' rows since 60d; patterns present: p:q, t:hit\n");
  EXPECT_EQ(r.err, "");
  r = run({"--events", j, "--topic", "zz:top", "--json"});
  EXPECT_EQ(r.code, 1);
  // The JSON form of this failure is one compact line with the patterns as a list too. No --since
  // was given, so the message names the default of 30d.
  EXPECT_EQ(r.out,
            R"({"error":"macro: no 'zz:top' rows since 30d; patterns present: p:q, t:hit","patterns":["p:q","t:hit"]})"
            "\n");
  r = run({"--events", (dir_ / "gone.jsonl").string(), "--topic", "t:hit"});
  EXPECT_EQ(r.code, 1);
  // A journal that does not exist ends in the same message, with "none" standing for an empty list
  // of patterns.
  EXPECT_EQ(r.out, "macro: no 't:hit' rows since 30d; patterns present: none\n");
  r = run({"--events", (dir_ / "gone.jsonl").string(), "--topic", "t:hit", "--json"});
  // In the JSON form "none" appears only in the message, and the list itself is empty.
  EXPECT_EQ(r.out, R"({"error":"macro: no 't:hit' rows since 30d; patterns present: none","patterns":[]})" "\n");
}

}  // namespace
}  // namespace jiv::evals_macro
