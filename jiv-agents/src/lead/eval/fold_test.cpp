/*
 * Runs the fold on small transcripts and compares the resulting Fold and its JSON record with
 * exact values. Builders make one row each, Transcript writes them to a file under the test tree,
 * and its fold method calls fold_transcript on that file. Expected values follow from the minutes
 * given to at() and from the submit events a test loads into the index before folding. Folding
 * uses submits up, so an index is not reset between two folds of one Transcript. The last test
 * builds its windows by hand and checks the record without a transcript.
 */
#include "lead/eval/fold.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "evidence/provenance/bus_index.h"
#include "feed/operator_witness/operator_witness.h"

namespace jiv::lead_eval {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Claude rows.
std::string user(const std::string& ts, const std::string& text) {
  return Json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
// The message id joins the prefix and the time, so calls at different minutes, or with different
// prefixes, do not share an id.
std::string bash(const std::string& ts, const std::string& command, const std::string& id = "m") {
  return Json{{"type", "assistant"},
              {"timestamp", ts},
              {"message",
               {{"role", "assistant"},
                {"id", id + ts},
                {"content", Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", command}}}}})}}}}
             .dump() +
         "\n";
}
// Takes the content as JSON because a tool result may hold either a plain string or an array of
// text parts, and refusal_notes reads both.
std::string result(const std::string& ts, const Json& content) {
  return Json{{"type", "user"},
              {"timestamp", ts},
              {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"content", content}}})}}}}
             .dump() +
         "\n";
}
std::string boundary(const std::string& ts) {
  return Json{{"type", "system"}, {"subtype", "compact_boundary"}, {"timestamp", ts}}.dump() + "\n";
}
// The flag marks the row as the summary the fold waits for after a Claude boundary; otherwise it
// looks like a typed user row.
std::string summary(const std::string& ts, const std::string& text) {
  return Json{{"type", "user"}, {"isCompactSummary", true}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}
// Codex rows.
std::string codex_call(const std::string& ts, const std::string& name, const std::string& input) {
  // The payload's name becomes the label under which the fold counts the call.
  return Json{{"timestamp", ts}, {"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"name", name}, {"input", input}}}}
             .dump() +
         "\n";
}
// The numbers are running totals, not the cost of one step. Input stays at 10, so tests vary
// output and cached tokens alone.
std::string codex_tokens(const std::string& ts, std::uint64_t output, std::uint64_t cached) {
  return Json{{"timestamp", ts},
              {"type", "event_msg"},
              {"payload",
               {{"type", "token_count"},
                {"info", {{"total_token_usage", {{"input_tokens", 10}, {"output_tokens", output}, {"cached_input_tokens", cached}}}}}}}}
             .dump() +
         "\n";
}
// A row without token totals. Put first, it makes the first window's baseline zero, so the totals
// that follow count in full.
std::string codex_meta(const std::string& ts) {
  return Json{{"timestamp", ts}, {"type", "session_meta"}, {"payload", {{"id", "sess-1"}}}}.dump() + "\n";
}
// Boundary and summary in one row; an empty message opens the window but leaves its summary unset.
std::string codex_compacted(const std::string& ts, const std::string& message) {
  return Json{{"timestamp", ts}, {"type", "compacted"}, {"payload", {{"message", message}}}}.dump() + "\n";
}

// Takes minutes 0 to 59, padded to two digits so that the text stays valid RFC 3339: at(5) is
// "2026-03-01T10:05:00Z".
std::string at(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-03-01T10:%02d:00Z", minute);
  return buf;
}

// One transcript file with the indexes its fold needs. A test that expects an operator turn must
// assign submits before calling fold, which takes the index by reference and spends from it.
struct Transcript {
  fs::path path;
  provenance::BusIndex bus = provenance::BusIndex::load(t::tree() / "no-bus.jsonl");
  operator_witness::SubmitIndex submits = operator_witness::SubmitIndex::load(t::tree() / "no-events.jsonl");

  // The file goes into "proj", so its subagents are looked for in "proj/sess-1/subagents".
  explicit Transcript(const std::string& text, const std::string& name = "lead.jsonl") : path(t::tree() / "proj" / name) {
    t::write_file(path, text);
  }
  Result<Fold, std::string> fold(const std::string& harness = "claude", std::optional<std::string> since = std::nullopt,
                                 std::optional<std::string> until = std::nullopt, std::int64_t ceiling = 3) {
    // Filled by position, so the values must keep the order of FoldRequest's fields. The session
    // is fixed and has to match harness_session in the submit events.
    return fold_transcript({"sess-1", harness, path, std::move(since), std::move(until), ceiling}, bus, submits);
  }
};

std::vector<std::uint64_t> numbers(const Fold& f) {
  std::vector<std::uint64_t> out;
  for (const auto& w : f.windows) out.push_back(w.n);
  return out;
}

// Pins the shape of the record at its emptiest. Consumers see the same keys whether or not the
// transcript had rows, with null for missing texts and zero for counts.
TEST(LeadEvalFold, AnEmptyTranscriptIsOneEmptyWindowAndItsRecordHasEveryKeyInOrder) {
  Transcript run("");
  auto f = run.fold();
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->windows.size(), 1u);
  const Window& w = f->windows[0];
  EXPECT_EQ(w.n, 1u);
  EXPECT_FALSE(w.start || w.end || w.summary || f->first_row_ts);
  EXPECT_EQ(w.tool_calls, 0u);
  // No subagents directory exists here, so this is the zero object, tokens included, and not an
  // error.
  EXPECT_EQ(f->subagents.dump(), R"({"files":0,"tool_calls":0,"tokens":{"output":0,"cache_read":0}})");

  const Json record = fold_json(*f);
  std::vector<std::string> keys;
  // Iteration follows insertion order in this JSON type, so the comparison also checks the order
  // in which fold_json sets its keys.
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "transcript", "harness", "since", "until", "span_hours",
                                            "compaction_ceiling", "windows", "totals", "inside_bound", "after_bound",
                                            "bound_error_rates", "typed_turns", "repeated_refusals", "hygiene", "subagents",
                                            "lead_checkin", "merges", "spawns", "team_moves", "verbs"}));
  // Comparing the dumped text pins key order and number form: hours is a double and prints as 0.0,
  // while counts print as 0.
  EXPECT_EQ(record["windows"][0].dump(),
            R"({"n":1,"start":null,"end":null,"hours":0.0,"tool_calls":0,"tools":{},"errors":0,"error_classes":{},)"
            R"("buckets":{},"wakes":{"typed":0,"machine":0,"by_class":{}},"tokens":{"output":0,"cache_read":0},"requests":0})");
  EXPECT_EQ(record["span_hours"].dump(), "0.0");
  EXPECT_EQ(record["totals"].dump(),
            R"({"tool_calls":0,"errors":0,"typed":0,"machine":0,"tools":{},"buckets":{},"wakes_by_class":{}})");
  EXPECT_EQ(record["bound_error_rates"].dump(),
            R"({"inside":{"errors":0,"tool_calls":0},"after":{"errors":0,"tool_calls":0}})");
  EXPECT_EQ(record["lead_checkin"].dump(),
            R"({"count":0,"first_ts":null,"last_ts":null,"scopes":[],"refusal_rate":null,"wake_ratio":null,"readers_failed":null})");
  EXPECT_EQ(record["hygiene"].size(), 5u);
  EXPECT_EQ(record["hygiene"][0].dump(),
            R"({"check":"check1_claim_before_read","applicable":false,"status":"not-applicable",)"
            R"("detail":"0 claim(s), all preceded by a read","index":null})");
  EXPECT_EQ(record["since"], nullptr);
  EXPECT_EQ(record["session"], "sess-1");
  EXPECT_EQ(record["harness"], "claude");
}

// Shows which rows open a window and which are counted. A boundary as first row leaves window 1
// empty without a start. With since at minute 5, the calls at minutes 1 and 3 are dropped but the
// boundary at 2 still opens window 2, giving calls of 0, 0 and 1. With until at minute 4, the
// boundary at 5 stops the pass, so the later row stamped minute 2 is lost too.
TEST(LeadEvalFold, BoundariesAndBoundsCutTheWindows) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> since, until;
    std::vector<std::uint64_t> windows;
    std::vector<std::optional<std::string>> starts;
    std::vector<std::uint64_t> tool_calls;
    // Taken before the since filter and without parsing, so it may name a dropped row or hold a
    // text such as "later".
    std::optional<std::string> first_row_ts;
  } cases[] = {
      {"first row a boundary", boundary(at(1)) + bash(at(2), "ls"), {}, {}, {1, 2}, {std::nullopt, at(1)}, {0, 1}, at(1)},
      {"unparsable boundary", bash(at(1), "ls") + boundary("soon") + bash(at(3), "ls"), {}, {}, {1}, {at(1)}, {2}, at(1)},
      {"boundary past until", bash(at(1), "ls") + boundary(at(5)) + bash(at(2), "ls"), {}, at(4), {1}, {at(1)}, {1}, at(1)},
      {"rows before since", bash(at(1), "ls") + boundary(at(2)) + bash(at(3), "ls") + boundary(at(6)) + bash(at(7), "ls"),
       at(5), {}, {1, 2, 3}, {std::nullopt, at(2), at(6)}, {0, 0, 1}, at(1)},
      {"no parsable time under both bounds",
       bash("later", "ls") + Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"name", "Read"}, {"input", Json::object()}}})}}}}.dump() + "\n",
       at(5), at(6), {1}, {"later"}, {2}, "later"},
      {"a blank line is skipped", bash(at(1), "ls") + "\n   \n" + bash(at(2), "ls"), {}, {}, {1}, {at(1)}, {2}, at(1)},
  };
  // The case name goes into each message, since the loop reports all cases from the same lines.
  for (const auto& c : cases) {
    Transcript run(c.text);
    auto f = run.fold("claude", c.since, c.until);
    ASSERT_TRUE(f) << c.name << ": " << f.error();
    EXPECT_EQ(numbers(*f), c.windows) << c.name;
    std::vector<std::optional<std::string>> starts;
    std::vector<std::uint64_t> calls;
    for (const auto& w : f->windows) {
      starts.push_back(w.start);
      calls.push_back(w.tool_calls);
    }
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(calls, c.tool_calls) << c.name;
    EXPECT_EQ(f->first_row_ts, c.first_row_ts) << c.name;
  }
}

// Commands are matched as text, not run or parsed as shell: "echo jiv do pr merge" counts as a
// merge, while "echo jiv" has no word after it and gives no verb. The fifth command lands in all
// three lists but counts one verb, its first.
TEST(LeadEvalFold, VerbsSpawnsMergesAndTeamMoves) {
  struct Case {
    const char* command;
    const char* verb;  // empty: no verb
    bool spawn, merge, team_move;
  } cases[] = {
      {"jiv-agents spawn --name scout", "spawn --name", true, false, false},
      {"cd repo && jiv do pr merge 12", "do pr", false, true, false},
      {"jiv-py org checkin", "org checkin", false, false, true},
      {"echo jiv", "", false, false, false},
      {"jiv agents spawn --name w --team a && jiv do pr merge 3", "agents spawn", true, true, true},
      {"echo jiv do pr merge", "do pr", false, true, false},
  };
  for (const auto& c : cases) {
    Transcript run(bash(at(1), c.command));
    auto f = run.fold();
    ASSERT_TRUE(f) << f.error();
    // The map's size is checked as well as the key, so a second verb taken from the same command
    // would fail.
    EXPECT_EQ(f->verbs.size(), *c.verb ? 1u : 0u) << c.command;
    if (*c.verb) {
      EXPECT_EQ(f->verbs.count(c.verb), 1u) << c.command;
    }
    // One record serves the three lists because a Bash command is stored in the same form in each;
    // a command that matches several is repeated whole.
    const Json record = Json{{"ts", at(1)}, {"command", c.command}};
    EXPECT_EQ(f->spawns, c.spawn ? std::vector<Json>{record} : std::vector<Json>{}) << c.command;
    EXPECT_EQ(f->merges, c.merge ? std::vector<Json>{record} : std::vector<Json>{}) << c.command;
    EXPECT_EQ(f->team_moves, c.team_move ? std::vector<Json>{record} : std::vector<Json>{}) << c.command;
    // The tool is counted under "Bash" whether or not a verb was found.
    EXPECT_EQ(f->windows[0].tools, (Counts{{"Bash", 1}})) << c.command;
  }
  // A tool spawn by an Agent block, and a Codex spawn_agent call labelled by its name.
  Transcript agent(Json{{"type", "assistant"}, {"timestamp", at(1)}, {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"name", "Agent"}, {"input", {{"subagent_type", "scout"}}}}})}}}}.dump() + "\n");
  // The target is the entry's input, which for an Agent block is "agent:" and the subagent type,
  // not the raw JSON.
  EXPECT_EQ(agent.fold()->spawns, (std::vector<Json>{Json{{"ts", at(1)}, {"target", "agent:scout"}}}));
  Transcript codex(codex_call(at(1), "spawn_agent", "{\"task\":\"x\"}"), "rollout.jsonl");
  auto cf = codex.fold("codex");
  ASSERT_TRUE(cf) << cf.error();
  EXPECT_EQ(cf->spawns, (std::vector<Json>{Json{{"ts", at(1)}, {"target", "{\"task\":\"x\"}"}}}));
  // The key is the payload's name, which Codex rows use as label in place of the entry's tool
  // name.
  EXPECT_EQ(cf->windows[0].tools, (Counts{{"spawn_agent", 1}}));
}

// Follows typed turns and tool results through one boundary. The index holds a single submit, at
// minute 1, so the first turn binds it and the second finds none left.
TEST(LeadEvalFold, TurnsAreClassifiedAndToolResultsReachTheRefusalNotes) {
  const fs::path events = t::tree() / "agents" / "events.jsonl";
  // The base is 10:00:00Z on the day used by at(), in milliseconds, so ms(1) is the same moment as
  // at(1).
  const auto ms = [](int minute) { return std::to_string(1772359200000LL + minute * 60'000LL); };
  t::write_file(events, std::string(R"({"ts":"2026-03-01T10:00:00Z","type":"operator_submit","source":"daemon","data":{"resolution":"ok","harness_session":"sess-1","submit_ms":)") +
                            ms(1) + "}}\n");
  Transcript run(user(at(1), "please look") + user(at(2), "and again") +
          result(at(3), "bash: foo: command not found (exit code 1)\nmore") +
          result(at(4), Json::array({{{"type", "text"}, {"text", "bash: foo: command not found (exit code 127)"}}})) +
          boundary(at(5)) + summary(at(6), "This session is being continued from a previous conversation. So far") + result(at(7), "Usage: x\r\nmore"));
  // Replaces the index made in the constructor, which was loaded from another path; it has to
  // happen before the fold.
  run.submits = operator_witness::SubmitIndex::load(events);
  auto f = run.fold();
  ASSERT_TRUE(f) << f.error();
  // The tool results and the summary are user rows as well, yet none of them becomes a typed turn.
  ASSERT_EQ(f->typed_turns.size(), 2u);
  EXPECT_EQ(f->typed_turns[0].klass, "operator");
  EXPECT_EQ(f->typed_turns[0].text, "please look");
  EXPECT_EQ(f->typed_turns[1].klass, "unknown");  // the one submit is used up
  EXPECT_EQ(f->windows[0].by_class, (Counts{{"operator", 1}, {"unknown", 1}}));
  EXPECT_EQ(f->windows[0].buckets, (Counts{{"usage_error", 2}}));
  EXPECT_EQ(f->windows[1].summary, std::optional<std::string>("This session is being continued from a previous conversation. So far"));
  EXPECT_EQ(f->windows[1].buckets, (Counts{{"usage_error", 1}}));
  ASSERT_EQ(f->repeated_refusals.size(), 2u);
  // Exit codes 1 and 127 both become N, so the string result and the array result meet under one
  // key. Both lie in window 1, hence a count of 2 but a single window.
  const auto& shared = f->repeated_refusals.at("bash: foo: command not found (exit code N)");
  EXPECT_EQ(shared.count, 2u);
  EXPECT_EQ(shared.windows, (std::set<std::uint64_t>{1}));
  // The text had a CRLF after "Usage: x"; the key shows that the carriage return was removed with
  // the newline.
  EXPECT_EQ(f->repeated_refusals.at("Usage: x").windows, (std::set<std::uint64_t>{2}));

  const Json record = fold_json(*f);
  // The refusal seen once is listed ahead of the one seen twice, so the list does not run from the
  // highest count down.
  EXPECT_EQ(record["repeated_refusals"][0].dump(),
            R"({"lead":"Usage: x","count":1,"windows":[2]})");
  EXPECT_EQ(record["typed_turns"][1].dump(), R"({"ts":")" + at(2) + R"(","class":"unknown","text":"and again"})");
  // One operator turn and one unknown turn, both counted as typed.
  EXPECT_EQ(record["windows"][0]["wakes"]["typed"], 2);

  // A long turn is cut to 200 characters, counted in characters.
  Transcript long_turn(user(at(1), std::string(150, 'a') + std::string(100, 'e') + "\xC3\xA9"));
  // 150 + 50 makes the 200 characters kept; the remaining e's and the two-byte last character fall
  // past the cut.
  EXPECT_EQ(long_turn.fold()->typed_turns[0].text, std::string(150, 'a') + std::string(50, 'e'));
}

// Two runs against the same events file. Each loads its own index, so the submit spent in the
// first is there again for the second.
TEST(LeadEvalFold, ACommandTurnUsesUpItsSubmitAndCodexTurnsBindToo) {
  const fs::path events = t::tree() / "agents" / "events.jsonl";
  const std::string submit_at_1 =
      R"({"ts":"2026-03-01T10:00:00Z","type":"operator_submit","source":"daemon","data":{"resolution":"ok","harness_session":"sess-1","submit_ms":1772359260000}})"
      "\n";
  t::write_file(events, submit_at_1);
  {
    // The command the operator typed takes the submit: the turn after it is not vouched for.
    Transcript run(user(at(1), "<command-name>/clear</command-name>") + user(at(1), "go on"));
    run.submits = operator_witness::SubmitIndex::load(events);
    auto f = run.fold();
    ASSERT_TRUE(f) << f.error();
    // The command itself is missing from the counts: it spends the submit but gets no class.
    EXPECT_EQ(f->windows[0].by_class, (Counts{{"unknown", 1}}));
    // Shows that the submit was bound although no turn is marked "operator"; it went to the
    // command.
    EXPECT_EQ(run.submits.bound(), 1u);
  }
  {
    const std::string codex_user =
        Json{{"timestamp", at(1)}, {"type", "response_item"},
             {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "ship it"}}})}}}}
            .dump() +
        "\n";
    Transcript run(codex_user, "rollout.jsonl");
    // The row is stamped at(1), the same moment as submit_ms in the event, so the bind succeeds
    // for a Codex turn as well.
    run.submits = operator_witness::SubmitIndex::load(events);
    auto f = run.fold("codex");
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->typed_turns.size(), 1u);
    EXPECT_EQ(f->typed_turns[0].klass, "operator");
    EXPECT_EQ(f->typed_turns[0].text, "ship it");
    ASSERT_EQ(f->entries.size(), 1u);
    // The turn is also an entry for the hygiene checks, but as text and not as a tool call.
    EXPECT_EQ(f->entries[0].kind, "user_text");
  }
}

// Each window's output is its last total less its baseline. In the first case window 1 starts from
// zero at the meta row and ends at 250, and window 2 starts from 250 and ends at 400, so 250 and
// 150 are spent. In the second the counter falls from 500 to 20, and the difference stops at zero
// instead of wrapping.
TEST(LeadEvalFold, CodexTokensAreSpentWithinTheirWindow) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> output;
    std::vector<std::optional<std::string>> summaries;
  } cases[] = {
      {"spent per window",
       codex_meta(at(0)) + codex_tokens(at(1), 100, 5) + codex_tokens(at(2), 250, 9) + codex_compacted(at(3), "sum") + codex_tokens(at(4), 400, 9),
       {250, 150}, {std::nullopt, "sum"}},
      {"a reset counter", codex_meta(at(0)) + codex_tokens(at(1), 500, 5) + codex_compacted(at(2), "") + codex_tokens(at(3), 20, 1),
       {500, 0}, {std::nullopt, std::nullopt}},
      // The first counted row's own totals are the baseline: nothing is spent before it.
      {"a window opened by a token row", codex_tokens(at(1), 100, 5) + codex_tokens(at(2), 250, 9), {150},
       {std::nullopt}},
  };
  for (const auto& c : cases) {
    // The file name has no bearing on the format; the fold goes by the harness passed below.
    Transcript run(c.text, "rollout.jsonl");
    auto f = run.fold("codex");
    ASSERT_TRUE(f) << f.error();
    std::vector<std::uint64_t> output;
    std::vector<std::optional<std::string>> summaries;
    for (const auto& w : f->windows) {
      output.push_back(w.activity.tokens.output);
      summaries.push_back(w.summary);
    }
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_EQ(summaries, c.summaries) << c.name;
  }
}

// Errors name the file, and for a bad row its line, so tests compare the start of the message or
// the whole of it. The blocks cover broken JSON, a Codex call without a command, a missing file
// and a bad subagent file.
TEST(LeadEvalFold, FailuresNameTheFileAndLine) {
  {
    Transcript run(bash(at(1), "ls") + "\n{broken\n");
    const auto f = run.fold();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().starts_with(run.path.string() + ":3: malformed transcript JSON: ")) << f.error();
  }
  {
    // Valid JSON can fail too: the second row is a function_call with no name or arguments, and
    // the fold stops there instead of leaving it out.
    Transcript run(codex_call(at(1), "exec", "ls") + R"({"payload":{"type":"function_call"}})" + "\n", "rollout.jsonl");
    EXPECT_EQ(run.fold("codex").error(), run.path.string() + ":2: transcript call has no command text");
  }
  {
    provenance::BusIndex bus = provenance::BusIndex::load(t::tree() / "none");
    auto submits = operator_witness::SubmitIndex::load(t::tree() / "none");
    const fs::path missing = t::tree() / "proj" / "missing.jsonl";
    const auto f = fold_transcript({"s", "claude", missing, {}, {}, 0}, bus, submits);
    EXPECT_TRUE(f.error().starts_with(missing.string() + ": unreadable transcript: ")) << f.error();
  }
  // The subagents beside the lead: a blank line fails there, while the lead's own is skipped.
  Transcript run(bash(at(1), "ls") + "\n");
  // Mirrors the path built by fold_subagents: the transcript's directory, then the session, then
  // "subagents".
  const fs::path sub = run.path.parent_path() / "sess-1" / "subagents";
  t::write_file(sub / "a.jsonl", bash(at(1), "ls", "x") + bash(at(2), "pwd", "y"));
  // Another extension is neither counted nor parsed; as JSON this text would have failed the fold.
  t::write_file(sub / "notes.txt", "not a transcript");
  // One file with two calls. The lead's own call is kept out of the subagent figures.
  auto ok = run.fold();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->subagents["files"], 1);
  EXPECT_EQ(ok->subagents["tool_calls"], 2);
  // The empty second line makes this file fail, and with it the whole fold, although a.jsonl and
  // the lead's transcript still read well.
  t::write_file(sub / "b.jsonl", bash(at(1), "ls") + "\n" + bash(at(2), "ls"));
  // The parser's own message for an empty text is fetched at run time, so the test does not depend
  // on its wording.
  EXPECT_EQ(run.fold().error(), (sub / "b.jsonl").string() + ":2: malformed transcript JSON: " +
                                    [] {
                                      std::string e;
                                      (void)json_text::parse("", &e);
                                      return e;
                                    }());
}

// A window with nothing but a number and a tool call count, enough for testing the split.
Window window(std::uint64_t n, std::uint64_t calls) {
  Window w = Window::make(n, std::nullopt);
  w.tool_calls = calls;
  return w;
}

// Builds folds directly, without files or submits, so activity and check-ins are set by hand where
// a real fold and its caller would fill them.
TEST(LeadEvalRecord, TheCeilingSplitsTheWindowsAndCheckInsAreSummed) {
  // Window n follows n - 1 compactions, so a ceiling of 3 keeps windows 1 to 4 inside and puts
  // window 5 after it. Ceiling 0 keeps window 1 alone, and a ceiling above the number of windows
  // leaves the second list empty.
  struct Case {
    std::int64_t ceiling;
    std::size_t windows;
    std::vector<std::uint64_t> inside, after;
  } cases[] = {{3, 5, {1, 2, 3, 4}, {5}}, {0, 3, {1}, {2, 3}}, {7, 2, {1, 2}, {}}};
  for (const auto& c : cases) {
    Fold f;
    f.compaction_ceiling = c.ceiling;
    // Each window gets a different count, so a window on the wrong side changes the sum: for
    // ceiling 3 the inside total is 10 + 20 + 30 + 40 = 100.
    for (std::size_t i = 1; i <= c.windows; ++i) f.windows.push_back(window(i, i * 10));
    const Json r = fold_json(f);
    std::vector<std::uint64_t> inside, after;
    std::uint64_t inside_calls = 0;
    for (const auto& w : r["inside_bound"]) inside.push_back(w["n"]), inside_calls += w["tool_calls"].get<std::uint64_t>();
    for (const auto& w : r["after_bound"]) after.push_back(w["n"]);
    EXPECT_EQ(inside, c.inside) << c.ceiling;
    EXPECT_EQ(after, c.after) << c.ceiling;
    EXPECT_EQ(r["bound_error_rates"]["inside"]["tool_calls"], inside_calls) << c.ceiling;
  }

  Fold f;
  Window w = Window::make(1, "2026-03-01T12:00:00Z");
  w.end = "2026-03-01T11:00:00Z";  // clock skew
  w.by_class = {{"keepalive", 2}, {"operator", 1}, {"unknown", 1}};
  w.activity.tool_errors = {{"command_failed", 2}, {"other", 1}};
  f.windows.push_back(w);
  Window w2 = Window::make(2, "2026-03-01T12:30:00Z");
  w2.end = "2026-03-01T14:00:00.000Z";
  // Relayed mail counts as a machine wake, which lifts that total to 2 + 3 = 5 while typed stays
  // at 2.
  w2.by_class = {{"relay_jiv_mail", 3}};
  f.windows.push_back(w2);
  // The middle row has no ts and the last has a number for one. The rates come from the last row
  // alone, so readers_failed, which it lacks, is null.
  f.checkins = {Json{{"ts", "A"}, {"data", {{"scope", "b"}}}}, Json{{"data", {{"scope", "a"}}}},
                Json{{"ts", 5}, {"data", {{"refusal_rate", 0.5}, {"wake_ratio", "x"}}}}};
  const Json r = fold_json(f);
  EXPECT_EQ(r["windows"][0]["hours"].dump(), "0.0");
  EXPECT_EQ(r["windows"][0]["wakes"].dump(), R"({"typed":2,"machine":2,"by_class":{"keepalive":2,"operator":1,"unknown":1}})");
  EXPECT_EQ(r["windows"][0]["errors"], 3);
  EXPECT_EQ(r["windows"][1]["hours"].dump(), "1.5");
  // From the first window's start at 12:00 to the last window's end at 14:00; the first window's
  // earlier end plays no part.
  EXPECT_EQ(r["span_hours"].dump(), "2.0");
  EXPECT_EQ(r["totals"]["typed"], 2);
  EXPECT_EQ(r["totals"]["machine"], 5);
  EXPECT_EQ(r["totals"]["wakes_by_class"].dump(), R"({"keepalive":2,"operator":1,"relay_jiv_mail":3,"unknown":1})");
  EXPECT_EQ(r["lead_checkin"].dump(),
            R"({"count":3,"first_ts":"A","last_ts":5,"scopes":["a","b"],"refusal_rate":0.5,"wake_ratio":"x","readers_failed":null})");
  // A time that does not parse gives zero hours just as a missing one does, not an error.
  EXPECT_EQ(span_hours("2026-03-01T10:00:00Z", "bad"), 0.0);
  EXPECT_EQ(span_hours(std::nullopt, "2026-03-01T10:00:00Z"), 0.0);
}

}  // namespace
}  // namespace jiv::lead_eval
