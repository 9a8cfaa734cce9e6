// The digest's arguments, its since-point and its fold over made-up journal
// lines and ledgers.
#include "fleet/digest/digest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"

namespace jiv::digest {
namespace {

using nlohmann::ordered_json;

// A braced list does not convert to the span parse_args takes, so the words pass through a vector.
// It may die on return because DigestArgs owns its strings and paths.
Result<DigestArgs, std::string> parse(std::vector<std::string> words) { return parse_args(words); }

// One loop_check line of session `sid` at `ts` with `data` merged in.
std::string check(const std::string& sid, const std::string& ts, ordered_json data) {
  // Written last, so it replaces any session_id a case put into its data.
  data["session_id"] = sid;
  // Equal arguments give equal bytes, which the duplicate test relies on, and the newline lets
  // calls be joined into a journal.
  return ordered_json{{"ts", ts}, {"type", "loop_check"}, {"source", "hook"}, {"data", data}}.dump() + "\n";
}

// Each decision gets its own second, since two equal lines would be folded into one and a repeated
// block would vanish. The seconds digit follows a fixed 0, so a list may hold at most ten
// decisions.
std::string decisions(const std::vector<std::string>& ds) {
  std::string text;
  int sec = 0;
  for (const auto& d : ds)
    text += check("s1", "2025-01-01T00:00:0" + std::to_string(sec++) + "Z", {{"decision", d}, {"intent", "ship"}});
  return text;
}

// Mixes the joined and separate flag forms in one call to show that both reach the same fields.
// Repeated --events add up in order, whereas the second --ledger replaces the first.
TEST(DigestArgs, ReadsEveryFlagAndSplitsAtTheFirstEquals) {
  auto a = parse({"--since=2024-05-01T00:00:00Z", "--session", "s1", "--events", "a.jsonl", "--events=b.jsonl",
                  "--ledger", "l1", "--ledger", "l2", "-J"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->since_text, "2024-05-01T00:00:00Z");
  EXPECT_EQ(a->session, "s1");
  EXPECT_EQ(a->events, (std::vector<std::filesystem::path>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(a->ledger, std::filesystem::path("l2"));
  EXPECT_TRUE(a->json);
  EXPECT_FALSE(a->since_epoch);
  // A leading plus sign is accepted as part of the number.
  auto e = parse({"--since-epoch", "+17", "--session", "x", "--json"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->since_epoch, 17u);
  EXPECT_EQ(Since::of(*e).label(), "epoch:17");
  // The largest 64-bit value must come through unchanged; the refusal cases below use the next
  // number up.
  EXPECT_EQ(parse({"--since-epoch", "18446744073709551615", "--session", "x"})->since_epoch, UINT64_MAX);
}

// The expected texts are exact, so a changed message must be changed here too. A valid --session
// comes first in the flag cases, so the refusal can come only from the flag under test.
TEST(DigestArgs, RefusesWithTheMessageOfEachFault) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--session", "s", "--since"}, "--since needs a value"},
      {{"--session", "s", "--since-epoch"}, "--since-epoch needs a non-negative integer"},
      {{"--session", "s", "--since-epoch", "-1"}, "--since-epoch needs a non-negative integer"},
      {{"--session", "s", "--since-epoch", "18446744073709551616"}, "--since-epoch needs a non-negative integer"},
      {{"--session", "s", "--since-epoch", "1.5"}, "--since-epoch needs a non-negative integer"},
      {{"--session", "s", "--since-epoch", "+"}, "--since-epoch needs a non-negative integer"},
      {{"--session", "s", "--events"}, "--events needs a path"},
      {{"--session", "s", "--ledger"}, "--ledger needs a path"},
      {{"--session", "s", "--=x"}, "unknown digest flag: --=x"},
      {{"--session", "s", "stray"}, "unknown digest flag: stray"},
      {{"--session", "s", "--session"}, "digest needs --session"},
      {{"--session", ""}, "digest needs --session"},
      {{}, "digest needs --session"},
  };
  // ASSERT stops at the first case that is wrongly accepted, because reading error() from a
  // successful result would be invalid.
  for (const auto& [words, message] : cases) {
    auto a = parse(words);
    ASSERT_FALSE(a) << message;
    EXPECT_EQ(a.error(), message);
  }
}

// Sets the two kinds of since point side by side: a text knows nothing of time and compares bytes,
// while an epoch reads the clock time.
TEST(DigestSince, TextsCompareInByteOrderAndEpochsByWholeUtcSeconds) {
  const Since text = Since::text("2025-01-01T00:00:00Z");
  EXPECT_TRUE(text.includes("2025-01-01T00:00:00Z"));
  // Byte order, not time order: "." sorts before "Z".
  EXPECT_FALSE(text.includes("2025-01-01T00:00:00.5Z"));
  EXPECT_TRUE(text.includes("2025-01-01T00:00:01.5Z"));
  EXPECT_FALSE(text.includes("2024-12-31T23:59:59Z"));
  // A missing time reaches includes as an empty string: a non-empty since text refuses it, an
  // empty one admits it, and the epoch cases below admit it too.
  EXPECT_FALSE(text.includes(""));
  EXPECT_TRUE(Since::text("").includes(""));
  EXPECT_EQ(text.label(), "2025-01-01T00:00:00Z");

  const std::uint64_t e = 1735689600;  // 2025-01-01T00:00:00Z
  const Since ep = Since::epoch(e);
  struct Case {
    std::string t;
    bool in;
  };
  // The offset cases show what cutting does: 01:00:00+02:00 is 23:00 UTC of the day before, yet it
  // counts because its clock time is past midnight. The text "yesterday" is shorter than 19 bytes
  // and so counts unread.
  for (const auto& c : std::vector<Case>{
           {"2025-01-01T00:00:00Z", true},
           {"2024-12-31T23:59:59Z", false},
           {"2024-12-31T23:59:59.999Z", false},  // whole seconds only
           {"2025-01-01T00:00:00.001Z", true},
           {"2025-01-01T01:00:00+02:00", true},   // the clock time read as UTC
           {"2024-12-31T23:59:59-05:00", false},  // likewise, though later in truth
           {"", true},
           {"yesterday", true},
           {"2024-12-31T23:59:59\xC3\xA9", false},     // the 20th byte starts a character
           {"2024-12-31T23:59:5\xC3\xA9xx", true},     // the 20th byte is inside one
           {"not a time at all, long enough", true},  // unreadable counts
       })
    EXPECT_EQ(ep.includes(c.t), c.in) << c.t;
}

// The name is neither a session id nor a title, so the whole result hangs on the last folder of
// the worktree path. From there the entry leads to s1 and s2, whose events are folded together.
TEST(DigestFold, FindsTheLedgerEntryByItsWorktreeFolderAndTakesItsSessions) {
  const std::string ledger = R"({"entries":[
    {"session_id":"s1","sessions":["s2"],"worktree":"/w/trees/feat-x","timestamp":"2025-01-02T00:00:00Z",
     "cost_usd":2,"pr_number":41,"pr_url":"https://x/pr/41"},
    {"session_id":"s9","worktree":"/w/trees/other","cost_usd":5}]})";
  // session_keys puts the asked name itself among the ids, in sorted order.
  EXPECT_EQ(session_keys(ledger, "feat-x"), (std::vector<std::string>{"feat-x", "s1", "s2"}));
  // Heads a and b come from two different sessions of the same entry and make one commit. The s9
  // event would add head c and a second commit if its entry were wrongly matched.
  const std::string events = check("s1", "2025-01-02T00:00:00Z", {{"fingerprint", "a|open|SUCCESS|none"}}) +
                             check("s2", "2025-01-02T00:00:01Z", {{"fingerprint", "b|open|SUCCESS|none"},
                                                                  {"pr_state", "OPEN"}, {"ci", "SUCCESS"},
                                                                  {"reviewed", true}}) +
                             check("s9", "2025-01-02T00:00:02Z", {{"fingerprint", "c"}});
  auto s = fold_since(events, ledger, "feat-x", Since::text(""));
  EXPECT_EQ(s.commits, 1u);
  EXPECT_EQ(s.pr_number, 41u);
  EXPECT_EQ(s.pr_url, "https://x/pr/41");
  // The 5 of the other entry must stay out of the sum.
  EXPECT_EQ(s.cost_usd, 2.0);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"PR #41 OPEN - CI SUCCESS - reviewed", "1 commit - $2.00 - state: working"}));
  // Compares the whole text, so key order, nulls for unset values and the 2.0 form of the cost are
  // all held fixed.
  EXPECT_EQ(json_text::compact_dumps(s.to_json()),
            R"({"session":"feat-x","since":"","commits":1,"pr_number":41,"pr_url":"https://x/pr/41","pr_state":"OPEN",)"
            R"("ci":"SUCCESS","reviewed":true,"blocked_episodes":0,"last_block_reason":null,"resolved":false,)"
            R"("cost_usd":2.0,"state":"working","skipped_lines":0,"lines":["PR #41 OPEN - CI SUCCESS - reviewed",)"
            R"("1 commit - $2.00 - state: working"]})");
}

// The ledger here is a bare array, and its four entries match T in four ways: title, graph node,
// last folder of root_path, and the sessions list.
TEST(DigestFold, LedgerMatchesEveryNamingFieldAndIgnoresBadPrNumbersAndOldEntries) {
  const std::string ledger = R"([
    {"title":"T","cost_usd":1.25,"pr_number":-1},
    {"graph_node_id":"T","cost_usd":0.25,"pr_number":"7"},
    {"root_path":"/r/T","completed":"2024-01-01T00:00:00Z","cost_usd":100,"pr_number":9},
    {"sessions":["T"],"ts":"2025-06-01T00:00:00Z","pr_number":3}])";
  // The fourth entry alone passes this since text, and it has no cost, so the sum stays 0 while
  // its number 3 is taken.
  auto s = fold_since("", ledger, "T", Since::text("2025-01-01T00:00:00Z"));
  // Entries without a time are excluded by a since text; the 2024 one is too.
  EXPECT_EQ(s.cost_usd, 0.0);
  EXPECT_EQ(s.pr_number, 3u);
  auto all = fold_since("", ledger, "T", Since::text(""));
  // With everything admitted the sum is 1.25 + 0.25 + 100 = 101.5. The numbers -1 and "7" are
  // passed over, 9 is taken, and then 3 replaces it.
  EXPECT_EQ(all.cost_usd, 101.5);
  EXPECT_EQ(all.pr_number, 3u);
  // A ledger that cannot be parsed acts as an empty one: no error, no cost, and the name as the
  // sole key.
  auto none = fold_since("", "{not json", "T", Since::text(""));
  EXPECT_EQ(none.cost_usd, 0.0);
  EXPECT_FALSE(none.pr_number);
  EXPECT_EQ(session_keys("{not json", "T"), (std::vector<std::string>{"T"}));
}

// Two equal lines are one event, but the same fingerprint at another time is a new event.
TEST(DigestFold, CountsAnEventOnceAcrossJournalsButDistinctTimesTwice) {
  const std::string one = check("s1", "2025-01-01T00:00:00Z", {{"fingerprint", "a"}});
  const std::string later = check("s1", "2025-01-01T00:00:01Z", {{"fingerprint", "b"}});
  const std::string again = check("s1", "2025-01-01T00:00:02Z", {{"fingerprint", "a"}});
  // The repeated copies of the first line are dropped and the lone CRLF is a blank line, which
  // leaves heads a, b, a and so two commits. Without the duplicate check, a, b, a, a would hide
  // the fault here, as equal neighbours merge; a copy after b is what matters.
  EXPECT_EQ(fold_since(one + later + one + "\r\n" + again, "", "s1", Since::text("")).commits, 2u);
  EXPECT_EQ(fold_since(one + one, "", "s1", Since::text("")).commits, 0u);
}

// The first case has heads a, a, b, which keeps a and b and gives one commit. In the third, "none"
// and the empty head are ignored, leaving a alone as the starting point, so the count is 0.
TEST(DigestFold, FingerprintsRecordOnlyChangesOfTheirHead) {
  struct Case {
    std::vector<std::string> prints;
    std::uint64_t commits;
  };
  for (const auto& c : std::vector<Case>{{{"a|1", "a|2", "b|1"}, 1},
                                         {{"a", "b", "a"}, 2},
                                         {{"none|x", "|y", "a"}, 0},
                                         {{}, 0}}) {
    std::string text;
    // Distinct seconds keep the lines apart, so it is the head comparison that is tested and not
    // the removal of duplicates.
    int sec = 0;
    for (const auto& p : c.prints)
      text += check("s1", "2025-01-01T00:00:0" + std::to_string(sec++) + "Z", {{"fingerprint", p}});
    EXPECT_EQ(fold_since(text, "", "s1", Since::text("")).commits, c.commits) << text;
  }
}

// The first run keeps one episode across two blocks and closes it. In the second, the block after
// the allow opens a new episode and turns resolved back to false.
TEST(DigestFold, BlockEpisodesAndTheirResolution) {
  auto a = fold_since(decisions({"block", "block", "allow"}), "", "s1", Since::text(""));
  EXPECT_EQ(a.blocked_episodes, 1u);
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.state, "working");
  EXPECT_EQ(a.lines.front(), "! 1 block (last: ship) - resolved");

  auto b = fold_since(decisions({"block", "allow", "block"}), "", "s1", Since::text(""));
  EXPECT_EQ(b.blocked_episodes, 2u);
  EXPECT_FALSE(b.resolved);
  EXPECT_EQ(b.state, "blocked");
  // Blocks alone are enough to make the summary speak, so the pull request and commit lines appear
  // with their empty values.
  EXPECT_EQ(b.lines, (std::vector<std::string>{"! 2 blocks (last: ship) - UNRESOLVED", "no PR yet",
                                               "0 commits - $0.00 - state: blocked"}));
}

// In the third case SUCCESS is no reason and the intent "none" is cleared, so the field stays
// unset and the word "gate" appears in the line alone.
TEST(DigestFold, TheBlockReasonComesFromAFailingCiElseTheIntentElseGate) {
  struct Case {
    ordered_json data;
    std::optional<std::string> reason;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{{"decision", "block"}, {"ci", "FAILURE: lint"}, {"intent", "ship"}}, "FAILURE: lint",
            "! 1 block (last: FAILURE: lint) - UNRESOLVED"},
           {{{"decision", "block"}, {"ci", "PENDING"}}, "PENDING", "! 1 block (last: PENDING) - UNRESOLVED"},
           {{{"decision", "block"}, {"ci", "SUCCESS"}, {"intent", "none"}}, std::nullopt,
            "! 1 block (last: gate) - UNRESOLVED"},
           {{{"decision", "block"}}, std::nullopt, "! 1 block (last: gate) - UNRESOLVED"},
       }) {
    auto s = fold_since(check("s1", "2025-01-01T00:00:00Z", c.data), "", "s1", Since::text(""));
    EXPECT_EQ(s.last_block_reason, c.reason) << c.data.dump();
    EXPECT_EQ(s.lines.front(), c.line);
    // The CI value is recorded whether or not it served as the reason: SUCCESS is kept though the
    // reason is unset.
    EXPECT_EQ(s.ci, c.data.contains("ci") ? std::optional<std::string>(c.data["ci"].get<std::string>()) : std::nullopt);
  }
}

// Covers the precedence of "data" over the event first directly through field(), then through a
// whole fold.
TEST(DigestFold, FieldsReadDataFirstThenTheEventAndEndEventsMarkDone) {
  const ordered_json ev = {{"pr_state", "top"}, {"data", {{"ci", "inner"}}}, {"ci", "outer"}};
  EXPECT_EQ(*field(ev, "ci"), "inner");
  EXPECT_EQ(*field(ev, "pr_state"), "top");
  // A missing key gives a null pointer, so it can be told apart from a key holding JSON null.
  EXPECT_EQ(field(ev, "missing"), nullptr);

  // Top-level session and fields, "kind" in place of "type", and an end event.
  const std::string text =
      R"({"ts":"2025-01-01T00:00:00Z","kind":"loop_check","session_id":"s1","fingerprint":"a","pr_state":"MERGED"})"
      "\n"
      R"({"ts":"2025-01-01T00:00:01Z","type":"node_closed","data":{"session_id":"s1"}})"
      "\n"
      R"({"ts":"2025-01-01T00:00:02Z","data":{"session_id":"s1","fingerprint":"b"}})"
      "\n"
      "torn {\n   \n"
      R"({"ts":"2025-01-01T00:00:03Z","type":"loop_check","data":{"session_id":"s2"},"session_id":"s1","fingerprint":"c"})"
      "\n";
  // The torn line is counted as skipped, the line of spaces is not. The event without a type or
  // kind parses well, so it is passed over without being counted.
  auto s = fold_since(text, "", "s1", Since::text(""));
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.pr_state, "MERGED");
  EXPECT_EQ(s.commits, 0u);  // b has no kind; c belongs to s2 by its data
  EXPECT_EQ(s.skipped_lines, 1u);
  // Nothing notable happened, yet the lines are present because the state is done; the same quiet
  // session still working would give none.
  EXPECT_EQ(s.lines, (std::vector<std::string>{"no PR yet", "0 commits - $0.00 - state: done"}));
}

TEST(DigestFold, SincePointsFilterEventsAndQuietWorkingSessionsSayNothing) {
  const std::string text =
      R"({"type":"loop_check","data":{"session_id":"s1","fingerprint":"a"}})"
      "\n" +
      check("s1", "2025-01-01T00:00:00.900Z", {{"fingerprint", "b"}}) +
      check("s1", "2024-12-31T23:59:59.900Z", {{"fingerprint", "c"}});
  // Epoch: the time-less event counts, the fraction is cut: a and b.
  EXPECT_EQ(fold_since(text, "", "s1", Since::epoch(1735689600)).commits, 1u);
  // Text: the time-less event is out, b is in.
  EXPECT_EQ(fold_since(text, "", "s1", Since::text("2025-01-01T00:00:00Z")).commits, 0u);
  // One fingerprint is just a starting point, so there is no commit, block, cost or pull request
  // to tell of.
  auto quiet = fold_since(check("s1", "2025-01-01T00:00:00Z", {{"fingerprint", "a"}}), "", "s1", Since::text(""));
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(quiet.state, "working");
  // An empty list must stay an array in the JSON and not become null.
  EXPECT_EQ(quiet.to_json()["lines"], ordered_json::array());
}

// The home "/st/agents" has the parent "/st", which holds the second journal and the ledger. The
// project journal is relative to the working directory and comes first.
TEST(DigestSources, DefaultsSitInTheStateRootAboveTheAgentsHome) {
  auto s = default_sources(paths::AgentsHome::at("/st/agents"));
  EXPECT_EQ(s.events, (std::vector<std::filesystem::path>{".jiv/events.jsonl", "/st/events.jsonl"}));
  EXPECT_EQ(s.ledger, std::filesystem::path("/st/ledger.json"));
  // A bare name has an empty parent, so the root falls back to .jiv.
  auto bare = default_sources(paths::AgentsHome::at("agents"));
  EXPECT_EQ(bare.ledger, std::filesystem::path(".jiv/ledger.json"));
}

}  // namespace
}  // namespace jiv::digest
