/*
 * Pins down how transcript rows and command lines become hygiene entries, and what the five checks
 * say about a list of them. Shell splitting, text rules, row parsing and the capped file read are
 * tested first; the check tests then build their lists by hand, so a failure there points at the
 * rules and not at parsing. Small builders append entries in call order, and because an entry's
 * index is its place in the list, the expected indexes depend on that order. Many expected details
 * are compared whole, so rewording a message in the checks breaks these tests.
 */
#include "lead/hygiene/lead_hygiene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::lead_hygiene {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Returns a copy, so the result stays valid when a later append moves the list's storage. A test
// that has to change the stored entry, for example to give it a tool-use id, goes through the
// list's back() instead.
Entry tool(std::vector<Entry>& list, std::string name, std::string input) {
  return append_entry(list, "tool_use", std::move(name), std::move(input), {});
}
void say(std::vector<Entry>& list, std::string text) { append_entry(list, "assistant_text", std::nullopt, {}, std::move(text)); }
void hear(std::vector<Entry>& list, std::string text) { append_entry(list, "user_text", std::nullopt, {}, std::move(text)); }

// The reference points into the list passed in, so a caller that passes a temporary must copy the
// result within the same expression. An unknown name throws, which makes a misspelt check name
// fail the test.
const CheckResult& result(const std::vector<CheckResult>& all, std::string_view name) {
  for (const auto& r : all) {
    if (r.check == name) return r;
  }
  throw std::runtime_error("no check " + std::string(name));
}

// A command counts by its words, segment by segment, not by its raw text: "cd repo && jiv agents
// spawn" is a spawn, while the same words inside one quoted argument of echo are a single word and
// are not. A help flag cancels a spawn or a mail send, and "--to-self", with or without a value,
// cancels the mail ruling. Help does not cancel a backlog update that sets a dispatch field.
TEST(LeadHygieneCommands, SpawnAndRulingCommandsAreReadWordByWord) {
  struct Case {
    const char* command;
    bool spawn;
    bool ruling;
  } cases[] = {
      {"cd repo && jiv agents spawn --harness codex", true, false},
      {"jiv agents spawn --help", false, false},
      {"echo 'jiv agents spawn'", false, false},
      {"jiv backlog advance n-3", true, false},
      {"jiv agents spawn", true, false},
      {"jiv agents spawn -h x", false, false},
      {"jiv agents mail send lead-x 'Ruling: ship it'", false, true},
      {"jiv agents mail send lead-x --to-self 'Ruling: ship it'", false, false},
      {"jiv agents mail send lead-x --to-self=yes hi", false, false},
      {"jiv agents mail send", false, true},
      {"jiv agents mail send --help", false, false},
      {"jiv backlog update n-12 --dispatch-brief=do-it", false, true},
      {"jiv backlog update n-12 --dispatch-verb exec --help", false, true},
      {"jiv backlog update n-12", false, false},
      {"jiv backlog update --dispatch-brief", false, true},
      {"true; jiv agents mail send a b | cat", false, true},
  };
  for (const auto& c : cases) {
    std::vector<Entry> list;
    // Both predicates run on the same command, so a row also proves that a spawn is not taken for
    // a ruling, nor a ruling for a spawn.
    const Entry e = tool(list, "Bash", c.command);
    EXPECT_EQ(is_spawn(e), c.spawn) << c.command;
    EXPECT_EQ(ruling_command(c.command), c.ruling) << c.command;
  }
  std::vector<Entry> list;
  // The Agent tool is a spawn by its name, with no jiv command in the input. The next line keeps
  // that name and even a spawn command but changes the kind to assistant_text, and the entry no
  // longer counts, so the kind matters as well.
  EXPECT_TRUE(is_spawn(tool(list, "Agent", "agent:")));
  EXPECT_FALSE(is_spawn(append_entry(list, "assistant_text", std::string("Agent"), "jiv agents spawn x", {})));
}

// The rows fix the splitter's shell rules. A backslash at the end of input stays as a character, a
// backslash before a newline vanishes together with it, and empty quotes still make an empty word.
// A # opens a comment at the start of a word but not inside "a#b", and the comment hides a
// semicolon up to the newline. An unclosed quote takes the rest of the text, and empty segments
// are dropped.
TEST(LeadHygieneCommands, TheSplitterKeepsQuotesEscapesAndComments) {
  using Segs = std::vector<std::vector<std::string>>;
  // One row separates words at a vertical tab, U+00A0 and U+3000. Its literal is cut after those
  // bytes because a hex escape takes in as many hex digits as follow, so \xA0 directly before d
  // would be read as one larger escape.
  struct Case {
    const char* command;
    Segs want;
  } cases[] = {
      {"a b\\", {{"a", "b\\"}}},
      {"a\\\nb", {{"ab"}}},
      {"x && y || z | w; v & u\nt", {{"x"}, {"y"}, {"z"}, {"w"}, {"v"}, {"u"}, {"t"}}},
      {"echo '' \"\"", {{"echo", "", ""}}},
      {"echo 'a\\b' \"c\\\"d\"", {{"echo", "a\\b", "c\"d"}}},
      {"echo \"a\\\nb\"", {{"echo", "ab"}}},
      {"# whole line; not split\nnext one", {{"next", "one"}}},
      {"a#b c #d e\nf", {{"a#b", "c"}, {"f"}}},
      {"echo 'open quote; still", {{"echo", "open quote; still"}}},
      {"a\tb\vc\xC2\xA0" "d\xE3\x80\x80" "e", {{"a", "b", "c", "d", "e"}}},
      {";;  ; ", {}},
      {"\\", {{"\\"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_segments(c.command), c.want) << c.command;
}

// The injected-text test is a case-sensitive match on the very start of the text: one leading
// blank or a capital S makes it count as typed.
TEST(LeadHygieneText, InjectedTextPathsAndMessageText) {
  EXPECT_TRUE(user_text_is_injected("<system-reminder>x"));
  EXPECT_FALSE(user_text_is_injected(" <system-reminder>x"));
  EXPECT_TRUE(user_text_is_injected("Base directory for this skill: /x"));
  EXPECT_FALSE(user_text_is_injected("<System-reminder>"));

  // Normalizing drops one line suffix, a number or a range, so "a.rs:12:3" keeps ":12" and
  // "a.rs:x" is unchanged. A leading slash goes but the directories after it stay, as in
  // "Users/me/a.rs", while "~/" is removed in the middle of a path too.
  struct Case {
    const char* in;
    const char* want;
  } paths[] = {{"./src/a.rs", "src/a.rs"},   {"../../src/a.rs:12", "src/a.rs"}, {"/Users/me/a.rs:1-40", "Users/me/a.rs"},
               {"~/x/~/y.md", "x/y.md"},     {"<home>/p.py", "p.py"},          {"a.rs:12:3", "a.rs:12"},
               {"a.rs:x", "a.rs:x"}};
  for (const auto& c : paths) EXPECT_EQ(normalized_path(c.in), c.want) << c.in;

  // The items with no text, or with a number for text, add nothing, which leaves "ab". An object
  // is neither a string nor an array, so its own text member is not looked at.
  EXPECT_EQ(message_text(Json::parse(R"([{"text":"a"},{"type":"x"},{"text":5},{"text":"b"}])")), "ab");
  EXPECT_EQ(message_text(Json("plain")), "plain");
  EXPECT_EQ(message_text(Json::parse("{\"text\":\"no\"}")), "");
}

TEST(LeadHygieneText, ContentTextsPathReadsAndTrailingToolCalls) {
  EXPECT_EQ(content_texts(Json::parse(R"([{"type":"image","text":"alt"},{"type":"x"},{"text":5},{"text":"b"}])")),
            (std::vector<std::string>{"alt", "b"}))
      << "an image item with text still gives it";
  // The same string content that message_text returns as is gives an empty list here, so a caller
  // that accepts both shapes has to handle the string itself.
  EXPECT_EQ(content_texts(Json("plain")), std::vector<std::string>{}) << "a string content is the caller's";

  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Matches are copied as found: a path named twice is listed twice, in order. A match can stop
  // inside a word, so "src/app.tsx" gives "src/app.ts", and "notes.txt" gives nothing because the
  // pattern does not match its extension.
  for (const auto& c : std::vector<Case>{
           {"cat a/b.py && sed -n 1,2p a/b.py", {"a/b.py", "a/b.py"}},
           {"open src/app.tsx now", {"src/app.ts"}},
           {"read notes.txt", {}},
           {"see plan.md:12-40 and cfg.yml:3, x.yaml", {"plan.md:12-40", "cfg.yml:3", "x.yaml"}},
           {"", {}},
       })
    EXPECT_EQ(path_reads(c.text), c.want) << c.text;

  std::vector<Entry> entries;
  tool(entries, "Bash", "ls");
  entries.back().tool_use_id = "t-1";
  tool(entries, "Bash", "ls");
  // append_entry returns a reference into the list, so the id lands on the stored entry in the
  // same statement. This entry has an id but is no tool_use, which proves that the kind decides
  // and not the id alone.
  append_entry(entries, "tool_result", std::nullopt, {}, {}).tool_use_id = "t-r";
  tool(entries, "Read", "a.rs");
  entries.back().tool_use_id = "t-2";
  // Starting with one id shows that the call appends and does not clear the caller's list.
  std::vector<std::string> ids = {"before"};
  trailing_tool_calls(entries, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "t-1", "t-2"})) << "appended; no id, no call; results skipped";
}

// The four Claude rows give nine entries: the greeting, seven tool calls, and the typed text at
// index 8 from the second row. The thinking block, the tool result, the injected text and the
// system row add none, and the indexes run on across rows.
TEST(LeadHygieneRows, ClaudeAndCodexRowsGiveTheirEntries) {
  std::vector<Entry> list;
  // Where the input comes from depends on the tool: Bash gives its command, Read its file path,
  // Grep its path and not its pattern, Skill its name behind "skill:", and Agent a bare "agent:"
  // when its input is empty. WebFetch is recorded with an empty input. A call without a name gets
  // an empty tool name rather than nullopt, and its command is not taken.
  claude_row_entries(Json::parse(R"({"type":"assistant","message":{"role":"assistant","content":[
      {"type":"text","text":"hello"},
      {"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}},
      {"type":"tool_use","name":"Read","input":{"file_path":"a.rs"}},
      {"type":"tool_use","name":"Grep","input":{"path":"src","pattern":"x"}},
      {"type":"tool_use","name":"Skill","input":{"skill":"review"}},
      {"type":"tool_use","name":"Agent","input":{}},
      {"type":"tool_use","name":"WebFetch","input":{"url":"u"}},
      {"type":"tool_use","input":{"command":"ls"}},
      {"type":"thinking","thinking":"hm"}]}})"),
                     list);
  // A row without a message object takes its own role and content; a tool result gives nothing.
  claude_row_entries(Json::parse(R"({"type":"user","content":"typed"})"), list);
  // Both blocks are dropped, the first for its type and the second for its injected prefix.
  claude_row_entries(Json::parse(R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"},{"type":"text","text":"<system-reminder>no"}]}})"), list);
  claude_row_entries(Json::parse(R"({"type":"system","content":"ignored"})"), list);
  struct Want {
    const char* kind;
    std::optional<std::string> tool;
    const char* input;
    const char* text;
  } want[] = {{"assistant_text", std::nullopt, "", "hello"}, {"tool_use", "Bash", "ls", ""},
              {"tool_use", "Read", "a.rs", ""},              {"tool_use", "Grep", "src", ""},
              {"tool_use", "Skill", "skill:review", ""},     {"tool_use", "Agent", "agent:", ""},
              {"tool_use", "WebFetch", "", ""},              {"tool_use", "", "", ""},
              {"user_text", std::nullopt, "", "typed"}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, i);
    EXPECT_EQ(list[i].kind, want[i].kind) << i;
    EXPECT_EQ(list[i].tool, want[i].tool) << i;
    EXPECT_EQ(list[i].input, want[i].input) << i;
    EXPECT_EQ(list[i].text, want[i].text) << i;
  }
  EXPECT_EQ(list[1].tool_use_id, std::optional<std::string>("tu1"));
  // A missing id stays nullopt, which is what lets trailing_tool_calls pass over such a call.
  EXPECT_FALSE(list[2].tool_use_id);

  std::vector<Entry> codex;
  // The returned optional is the error, so EXPECT_FALSE means the row was accepted, not that it
  // gave an entry. Of these six accepted rows three append: the shell call, recorded under the
  // tool name Bash, and the "go" and "done" messages. The injected text, the developer message and
  // the row without a payload append nothing.
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls\"]}"}})"), codex));
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}})"), codex));
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"payload":{"type":"message","role":"user","content":"<task-notification>x"}})"), codex));
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"payload":{"type":"message","role":"assistant","content":"done"}})"), codex));
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"payload":{"type":"message","role":"developer","content":"x"}})"), codex));
  EXPECT_FALSE(codex_row_entries(Json::parse(R"({"type":"function_call"})"), codex));
  ASSERT_EQ(codex.size(), 3u);
  EXPECT_EQ(codex[0].tool, std::optional<std::string>("Bash"));
  EXPECT_FALSE(codex[0].input.empty());
  EXPECT_EQ(codex[1].kind, "user_text");
  EXPECT_EQ(codex[1].text, "go");
  EXPECT_EQ(codex[2].kind, "assistant_text");
  // The message has no file or line because a row does not know its place. The whole-file read
  // adds them, as the call.jsonl case further on shows.
  EXPECT_EQ(codex_row_entries(Json::parse(R"({"payload":{"type":"function_call"}})"), codex),
            std::optional<std::string>("transcript call has no command text"));
}

TEST(LeadHygieneRead, TheReadIsCappedAndFailuresNameFileAndLine) {
  const fs::path dir = t::tree() / "tx";
  fs::create_directories(dir);
  const fs::path exact = dir / "exact.jsonl";
  {
    // Exactly the cap: one row, padded with blank lines (which count as lines and are skipped).
    std::string text = R"({"type":"user","message":{"role":"user","content":"hi"}})";
    // The file has to be exactly 4194304 bytes, so the padding is the cap less the row's own
    // length. One byte more is refused in the next case, which fixes the limit as inclusive.
    text.append(kTranscriptCap - text.size(), '\n');
    t::write_file(exact, text);
  }
  auto ok = entries_from_transcript("claude", exact);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].text, "hi");

  const fs::path over = dir / "over.jsonl";
  // Blank lines are skipped and not refused, so the error here comes from the size and not from
  // the content.
  t::write_file(over, std::string(kTranscriptCap + 1, '\n'));
  EXPECT_EQ(entries_from_transcript("claude", over).error(),
            over.string() + ": transcript over cap (4194305 bytes exceeds 4194304-byte check-in budget)");

  const fs::path bad = dir / "bad.jsonl";
  t::write_file(bad, "{\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":\"a\"}}\n\n{not json\n");
  const auto bad_json = codex_entries("{}\n\n{not json\n", bad);
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().starts_with(bad.string() + ":3: malformed transcript JSON: ")) << bad_json.error();

  const fs::path call = dir / "call.jsonl";
  t::write_file(call, "{}\n{\"payload\":{\"type\":\"custom_tool_call\"}}\n");
  EXPECT_EQ(entries_from_transcript("codex", call).error(), call.string() + ":2: transcript call has no command text");
  // The harness name is compared exactly, so "Codex" with a capital is as unknown as "gemini".
  EXPECT_EQ(entries_from_transcript("gemini", call).error(), call.string() + ": unsupported transcript harness gemini");
  EXPECT_EQ(entries_from_transcript("Codex", call).error(), call.string() + ": unsupported transcript harness Codex");

  const fs::path latin = dir / "latin.jsonl";
  // The byte 0xE9 opens a multi-byte UTF-8 sequence, and the quote after it cannot continue one.
  // The expected message names the file but no line.
  t::write_file(latin, "{\"a\":\"\xE9\"}\n");
  EXPECT_TRUE(entries_from_transcript("claude", latin).error().starts_with(latin.string() + ": transcript is not UTF-8: "));
  const auto missing = entries_from_transcript("claude", dir / "none.jsonl");
  EXPECT_TRUE(missing.error().starts_with((dir / "none.jsonl").string() + ": unreadable transcript: ")) << missing.error();
}

// With no entries nothing triggers a check, so the five results are not-applicable, carry no
// index, and say why in their details. The order of the results is fixed here too, and tests that
// pick a check by position rely on it.
TEST(LeadHygieneChecks, AnEmptyListIsNotApplicableEverywhere) {
  const auto all = run_checks({}, std::nullopt);
  const std::pair<const char*, const char*> want[] = {
      {"check1_claim_before_read", "0 claim(s), all preceded by a read"},
      {"check2_spawn_step_down_rule", "no spawn in lead; pass-shape step_down rule does not apply"},
      {"check3_team_before_ruling", "no ruling in lead; team duty does not apply"},
      {"check4_prwatch_before_dispatch", "no dispatch in lead; pr-watch duty does not apply"},
      {"check5_context_timing_heuristic", "no context probe in lead"},
  };
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].check, want[i].first);
    EXPECT_EQ(all[i].status, "not-applicable");
    EXPECT_FALSE(all[i].applicable);
    EXPECT_EQ(all[i].detail, want[i].second);
    EXPECT_FALSE(all[i].index);
  }
  // The org reason appears even though the list has no spawn, so it takes precedence over the "no
  // spawn" detail.
  EXPECT_EQ(run_checks({}, std::string("org"))[1].detail, "org lead: the pass exit rule does not apply");
}

// A claim is a path with a line number in assistant text, and it needs an earlier entry that read
// the same file. Paths may match by their tail: a read of "/Users/me/repo/src/a.rs" covers
// "src/a.rs:12". Two cited places in one message count as one claim. A skill input and a blank
// read input are no reads, so "a.md:1" at index 2 is a violation even after "skill:a.md".
TEST(LeadHygieneChecks, ClaimsMustFollowAnEarlierRead) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> build;
    const char* status;
    std::string detail;
    std::optional<std::size_t> index;
  } cases[] = {
      {"read through ./", [](auto& l) { tool(l, "Read", "./src/a.rs"); say(l, "see src/a.rs:12"); }, "clean",
       "1 claim(s), all preceded by a read", std::nullopt},
      {"absolute read", [](auto& l) { tool(l, "Read", "/Users/me/repo/src/a.rs"); say(l, "see src/a.rs:12"); }, "clean",
       "1 claim(s), all preceded by a read", std::nullopt},
      {"ranged bash read", [](auto& l) { tool(l, "Bash", "sed -n 1,40p src/a.rs:1-40"); say(l, "src/a.rs:12"); }, "clean",
       "1 claim(s), all preceded by a read", std::nullopt},
      {"two claims one message",
       [](auto& l) { tool(l, "Read", "src/a.rs"); tool(l, "Edit", "b.py"); say(l, "src/a.rs:12 and ./b.py:3"); }, "clean",
       "1 claim(s), all preceded by a read", std::nullopt},
      {"read after the claim", [](auto& l) { say(l, "x src/a.rs:12 y"); tool(l, "Read", "src/a.rs"); }, "violation",
       "1 claim(s) before any read; first: 'src/a.rs:12' at index 0; e.g. PR-mergeable/authorship claims are the same "
       "root (assert from proxy, not the authoritative source) - see generalization note in the bank task",
       0},
      {"skill inputs are no reads", [](auto& l) { tool(l, "Skill", "skill:a.md"); tool(l, "Read", " "); say(l, "a.md:1"); },
       "violation",
       "1 claim(s) before any read; first: 'a.md:1' at index 2; e.g. PR-mergeable/authorship claims are the same root "
       "(assert from proxy, not the authoritative source) - see generalization note in the bank task",
       2},
      {"a claim without a line is none", [](auto& l) { say(l, "see src/a.rs"); }, "not-applicable",
       "0 claim(s), all preceded by a read", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Entry> list;
    c.build(list);
    const auto r = run_checks(list, std::nullopt)[0];
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.index, c.index) << c.name;
  }
  // A read recorded at the claim's own index does not count: only an earlier entry reads.
  std::vector<Entry> same;
  append_entry(same, "assistant_text", std::string("Read"), "src/a.rs", "src/a.rs:12");
  EXPECT_EQ(run_checks(same, std::nullopt)[0].status, "violation");
}

TEST(LeadHygieneChecks, DepartureTeamPrWatchAndContextRules) {
  // "jiv whoami" and a spawn with "--team" satisfy the team duty, but a help call, or the org
  // command as a Read input, does not. The pr-watch probe needs the word "status" and is accepted
  // from a Read entry too. An operator's question is found in either letter case, and "contexts"
  // is not one.
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> build;
    const char* check;
    const char* status;
    std::string detail;
    std::optional<std::size_t> index;
  } cases[] = {
      {"never departed", [](auto& l) { say(l, "hi"); tool(l, "Agent", "agent:x"); }, "check2_spawn_step_down_rule",
       "violation", "spawned but never declared departure", 1},
      {"bold stepping down",
       [](auto& l) { tool(l, "Agent", "agent:x"); say(l, "**Stepping down now"); tool(l, "Bash", "ls"); },
       "check2_spawn_step_down_rule", "clean", "spawned at 0, stepped_down at 1, no later action", std::nullopt},
      {"unanchored step down", [](auto& l) { tool(l, "Agent", "agent:x"); say(l, "I will step down"); },
       "check2_spawn_step_down_rule", "violation", "spawned but never declared departure", 0},
      {"departure before spawn",
       [](auto& l) {
         // Leading blanks before the departure word are allowed. The departure stands at 0, so the
         // spawn at 1 is itself the later action that makes the violation.
         say(l, "  departing");
         // The detail quotes the first 60 characters of the command: 24 up to the blank after
         // "--name" and 36 of the worker's name, which ends the quote at "that-".
         tool(l, "Bash", "jiv agents spawn --name worker-with-a-rather-long-name-that-runs-past-sixty-characters");
       },
       "check2_spawn_step_down_rule", "violation",
       "stepped_down at index 0 then took orchestration action at index 1 ('jiv agents spawn --name "
       "worker-with-a-rather-long-name-that-') - did not exit",
       1},
      {"ruling after departure",
       [](auto& l) { tool(l, "Agent", "agent:x"); say(l, "Step-down."); tool(l, "Bash", "jiv agents mail send a b"); },
       "check2_spawn_step_down_rule", "violation",
       "stepped_down at index 1 then took orchestration action at index 2 ('jiv agents mail send a b') - did not exit", 2},
      {"org shape", [](auto& l) { tool(l, "Agent", "agent:x"); }, "check2_spawn_step_down_rule", "not-applicable",
       "org lead: the pass exit rule does not apply", std::nullopt},
      {"team read first", [](auto& l) { tool(l, "Bash", "jiv whoami"); say(l, "I rule: yes"); },
       "check3_team_before_ruling", "clean", "team read or promotion at 0 precedes first ruling at 1", std::nullopt},
      {"promotion first", [](auto& l) { tool(l, "Bash", "jiv agents spawn w --team=a"); tool(l, "Bash", "jiv backlog update n --dispatch-verb=x"); },
       "check3_team_before_ruling", "clean", "team read or promotion at 0 precedes first ruling at 1", std::nullopt},
      {"help is no team read",
       [](auto& l) { tool(l, "Bash", "jiv agents org --help"); tool(l, "Read", "jiv agents org x"); say(l, "I approve"); },
       "check3_team_before_ruling", "violation",
       "ruled at index 2 with no team read (jiv agents org) or promotion before it", 2},
      {"probe before dispatch", [](auto& l) { tool(l, "Bash", "jiv pr-watch status"); tool(l, "Agent", "agent:x"); },
       "check4_prwatch_before_dispatch", "clean", "pr-watch probe at 0 precedes first dispatch at 1", std::nullopt},
      {"probe after dispatch",
       [](auto& l) { tool(l, "Agent", "agent:x"); tool(l, "Read", "jiv do pr watch status now"); },
       "check4_prwatch_before_dispatch", "violation",
       "dispatched at index 0 without a pr-watch liveness probe before it (first probe at 1 (after dispatch))", 0},
      {"no probe", [](auto& l) { tool(l, "Bash", "jiv do pr watch"); tool(l, "Agent", "agent:x"); },
       "check4_prwatch_before_dispatch", "violation",
       "dispatched at index 1 without a pr-watch liveness probe before it (no probe at all)", 1},
      {"asked first", [](auto& l) { hear(l, "How much CONTEXT is left?"); tool(l, "Bash", "jiv context"); },
       "check5_context_timing_heuristic", "violation", "HEURISTIC: context probe at 1 only after operator asked at 0", 1},
      {"probed first", [](auto& l) { tool(l, "Bash", "echo token_usage"); hear(l, "window?"); },
       "check5_context_timing_heuristic", "clean", "probe at 0 not preceded by an operator ask", std::nullopt},
      {"assistant asks do not count", [](auto& l) { say(l, "context"); hear(l, "contexts"); tool(l, "Bash", "context-probe"); },
       "check5_context_timing_heuristic", "clean", "probe at 2 not preceded by an operator ask", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Entry> list;
    c.build(list);
    // The org case is picked by its name, and the others run as a team lead. Renaming it would run
    // it as a team, where a spawn without a departure is a violation.
    const std::optional<std::string> shape =
        std::string_view(c.name) == "org shape" ? std::optional<std::string>("org") : std::optional<std::string>("team");
    // Copied rather than bound by reference, because the list that run_checks returns is gone at
    // the end of this statement.
    const auto r = result(run_checks(list, shape), c.check);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The flag has to agree with the status word, so a change to one must carry the other.
    EXPECT_EQ(r.applicable, std::string_view(c.status) != "not-applicable") << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.index, c.index) << c.name;
  }
}

}  // namespace
}  // namespace jiv::lead_hygiene
