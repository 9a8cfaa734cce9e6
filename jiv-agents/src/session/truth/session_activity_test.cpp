/*
 * Feeds short transcripts, written as JSON text, to the fold and compares the finished `Activity`
 * with totals worked out by hand. Helpers write one line each for an assistant message, a tool
 * result or a tool call, and `fold_lines` runs them through `codex_activity`, so line splitting
 * and parsing are exercised too. Some Codex cases call `ActivityFold::row` directly to look at the
 * fold between lines. The last tests write and read stored token counts and hold the value reader
 * and the text reader to the same outcomes.
 */
#include "session/truth/session_activity.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::session_activity {
namespace {

// In the array, the number and the bare string are passed over and the remaining texts join as
// "ab". The object under "output" does hold a "text", but it is neither a string nor an array and
// gives nothing.
TEST(CodexOutputText, StringArrayOrNothing) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"output": "plain"})", "plain"},
      {R"({"output": [{"type": "input_text", "text": "a"}, {"text": 3}, "x", {"text": "b"}]})", "ab"},
      {R"({"output": {"text": "object"}})", ""},
      {R"({"output": 7})", ""},
      {R"({})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_output_text(json_text::Json::parse(c.payload)), c.want) << c.payload;
}

}  // namespace
}  // namespace jiv::session_activity

namespace jiv::session_activity {
namespace {

using json_text::Json;

Activity fold_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return codex_activity(text);
}

// `usage` is raw JSON, so a test can pass unusable counts. An empty `id` leaves the key out,
// because an empty string written there would itself count as an id.
std::string assistant(const std::string& ts, const std::string& id, const std::string& usage) {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{)" + (id.empty() ? "" : R"("id":")" + id + "\",") +
         R"("usage":)" + usage + "}}";
}

// Both arguments are raw JSON: a text needs its own quotes, and `is_error` can be given as a
// string instead of a boolean.
std::string tool_result(const std::string& content, const std::string& is_error = "true") {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":)" + is_error +
         R"(,"content":)" + content + "}]}}";
}

// The line has no timestamp and no usage, so it adds no turn time and no tokens.
std::string tool_use(const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" + name + R"(","input":)" + input +
         "}]}}";
}

TEST(SessionActivity, EmptyOrUnparseableTranscriptsFoldToNothing) {
  EXPECT_EQ(codex_activity(""), Activity{});
  EXPECT_EQ(codex_activity("not json\n{torn\n\n   \n"), Activity{});
}

TEST(SessionActivity, UsageCountsOncePerMessageAndTimesOncePerLine) {
  const std::string usage =
      R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7})";
  auto a = fold_lines({assistant("2026-01-01T00:00:03Z", "m1", usage), assistant("2026-01-01T00:00:01Z", "m1", usage),
                       assistant("2026-01-01T00:00:02Z", "m1", usage), assistant("2026-01-01T00:00:04Z", "", usage),
                       assistant("bad time", "m2", R"({"input_tokens":12.0,"output_tokens":-1,"cache_read_input_tokens":"3"})"),
                       R"({"type":"assistant","message":{"id":"m3","usage":[1,2]}})",
                       R"({"message":{"role":"assistant","id":"m4","usage":{"input_tokens":1}},"timestamp":"2026-01-01T00:00:00Z"})"});
  // m1 counts once over its three lines and the line without an id counts by itself, giving 20,
  // 10, 200 and 14. m2's float, negative number and string are not counts, and m3's usage is an
  // array; m4 adds the last 1 to the input.
  EXPECT_EQ(a.tokens, (Tokens{21, 10, 200, 14}));
  // Five lines have a readable time, including the repeats of m1. They arrive out of order and
  // come back sorted; 1767225600 is the start of 2026 in UTC.
  EXPECT_EQ(a.turn_times,
            (std::vector<double>{1767225600, 1767225601, 1767225602, 1767225603, 1767225604}));
  // An empty string is still an id, so lines that share it would count their usage once.
  EXPECT_EQ(assistant_message_id(Json::parse(R"({"type":"assistant","message":{"id":""}})")), std::optional<std::string>(""));
  EXPECT_EQ(assistant_message_id(Json::parse(R"({"type":"user","message":{"id":"u"}})")), std::nullopt);
  EXPECT_EQ(assistant_message_id(Json::parse(R"({"type":"assistant","message":{"id":5}})")), std::nullopt);
}

// Leading blanks are ignored before "Exit code". A null content reads as empty text and falls to
// "other". In the last row the image part has no text, and the two texts join with a space into
// "Exit code 1".
TEST(SessionActivity, ToolErrorClasses) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"("  Exit code 2\nfailed")", "command_failed"},
      {R"("the user doesn't want to proceed with this")", "user_rejected"},
      {R"("PreToolUse hook error: denied")", "hook_blocked"},
      {R"("[jiv guard] refused")", "hook_blocked"},
      {R"("lead-delegation-guard: delegate this")", "hook_blocked"},
      {R"("<tool_use_error>File not found</tool_use_error>")", "tool_use_error"},
      {R"("oops")", "other"},
      {R"("")", "other"},
      {R"(null)", "other"},
      {R"("something else went wrong")", "other"},
      {R"([{"type":"text","text":"Exit"},{"type":"image"},{"type":"text","text":"code 1"}])", "command_failed"},
  };
  for (const auto& c : cases) {
    auto a = fold_lines({tool_result(c.content)});
    EXPECT_EQ(a.tool_errors, (std::map<std::string, std::uint64_t>{{c.want, 1}})) << c.content;
  }
  // Neither false nor the string "true" marks a failure, even though the text looks like one.
  EXPECT_TRUE(fold_lines({tool_result(R"("Exit code 1")", "false"), tool_result(R"("Exit code 1")", R"("true")")})
                  .tool_errors.empty());
  // A failed result without any content is still counted, as "other".
  auto missing = fold_lines({R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true}]}})"});
  EXPECT_EQ(missing.tool_errors, (std::map<std::string, std::uint64_t>{{"other", 1}}));
}

// Lines count even where the name gives no extension: /w/2024 adds the lone 1 after the 2 in the
// sum below. The lower-case "write" is no known tool and adds nothing at all.
TEST(SessionActivity, EditsWritesAndExtensions) {
  auto a = fold_lines({
      tool_use("Edit", R"({"file_path":"/w/README.MD","old_string":"a\nb\nc","new_string":"a\nX\nc"})"),
      tool_use("Edit", R"({"file_path":"/w/a.tar.gz","old_string":"x","new_string":"x\ny"})"),
      tool_use("Edit", R"({"file_path":"/w/Makefile","old_string":"a\nb\n","new_string":""})"),
      tool_use("Write", R"({"file_path":"/w/.bashrc","content":"one\ntwo\n"})"),
      tool_use("Write", R"({"file_path":"/w/empty.rs","content":""})"),
      tool_use("Write", R"({"file_path":"/w/2024","content":"x"})"),
      tool_use("Write", R"({"file_path":"/w/x.2024","content":""})"),
      tool_use("Write", R"({"file_path":"/w/x.c++","content":""})"),
      tool_use("Write", R"({"file_path":"/w/x.","content":""})"),
      tool_use("Write", R"({"file_path":"/w/x.abcdefghijklm","content":""})"),
      tool_use("Write", R"({"file_path":"/w/dir.rs/","content":""})"),
      tool_use("MultiEdit", R"({"file_path":"/w/m.py","edits":[{"old_string":"a","new_string":"b"},{"old_string":"","new_string":"c\nd"}]})"),
      tool_use("NotebookEdit", R"({"file_path":"","notebook_path":"/w/n.ipynb"})"),
      tool_use("write", R"({"file_path":"/w/case.rs","content":"not counted"})"),
  });
  // Edit 1/1, 1/0, 0/2; Write 2; MultiEdit 1/1 then 2/0.
  EXPECT_EQ(a.lines_added, 1u + 1 + 0 + 2 + 1 + 1 + 2);
  EXPECT_EQ(a.lines_removed, 1u + 0 + 2 + 1);
  // "rs" comes from empty.rs, whose empty content does not matter here. dir.rs/ ends in a slash,
  // the thirteen-letter extension is one too long, and "c++" and "2024" fail the letter and digit
  // rules.
  EXPECT_EQ(a.languages, (std::map<std::string, std::uint64_t>{{"gz", 1}, {"ipynb", 1}, {"md", 1}, {"py", 1}, {"rs", 1}}));
  EXPECT_EQ(changed_lines("a\nb\nc", "a\nX\nc"), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(changed_lines("", "a\nb\n"), std::make_pair(std::uint64_t{2}, std::uint64_t{0}));
  // A single newline is one empty line on each side, and the two cancel out.
  EXPECT_EQ(changed_lines("\n", "\n"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// The indented "+" line is context, and reading stops at the first end marker, so x.rs and its
// added line leave no trace.
TEST(SessionActivity, CodexPatchesOutputsTotalsAndAborts) {
  const std::string patch = "*** Begin Patch\n*** Update File: docs/notes.md\n@@\n-old\n+new\n+more\n  +indented\n*** End Patch\n"
                            "*** Begin Patch\n*** Add File: x.rs\n+after the end\n";
  auto call = Json{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"input", patch}}}};
  auto a = fold_lines({call.dump()});
  EXPECT_EQ(a.lines_added, 2u);
  EXPECT_EQ(a.lines_removed, 1u);
  EXPECT_EQ(a.languages, (std::map<std::string, std::uint64_t>{{"md", 1}}));

  // The fourth text has backslashes before its quotes, as JSON inside a JSON string would. In the
  // sixth, a zero does not end the search for a later code. The seventh is too large for 64 bits
  // and counts as failed.
  struct Out {
    std::string text;
    bool error;
  } outs[] = {
      {"Script failed with status 1", true},
      {"  Script terminated", true},
      {R"({"exit_code":0,"output":"ok"})", false},
      {R"({\"exit_code\":2})", true},
      {R"("exit_code": -1)", true},
      {R"("exit_code":0 then "exit_code":3)", true},
      {R"("exit_code":99999999999999999999)", true},
      {"all went well", false},
  };
  for (const auto& o : outs) EXPECT_EQ(codex_output_is_error(o.text), o.error) << o.text;

  ActivityFold fold;
  fold.row(Json{{"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"output", "Script failed"}}}});
  fold.row(Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}});
  // An event whose info is null gives no total, so the flag stays unset.
  EXPECT_FALSE(fold.codex_totals);
  fold.row(Json::parse(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":2}}}})"));
  fold.row(Json::parse(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":50,"output_tokens":-2,"cached_input_tokens":9,"cache_write_input_tokens":1}}}})"));
  fold.row(Json::parse(R"({"type":"event_msg","payload":{"type":"turn_aborted"}})"));
  fold.row(Json::parse(R"({"type":"response_item","timestamp":"2026-01-01T00:00:05Z","payload":{"type":"message","role":"assistant"}})"));
  fold.row(Json::parse(R"({"type":"response_item","timestamp":"2026-01-01T00:00:06Z","payload":{"type":"message","role":"user"}})"));
  // A Claude-looking line with an object payload is a Codex line.
  fold.row(Json::parse(R"({"type":"assistant","timestamp":"2026-01-01T00:00:07Z","payload":{},"message":{"usage":{"input_tokens":1}}})"));
  EXPECT_TRUE(fold.codex_totals);
  auto done = std::move(fold).finish();
  // The second total replaces the first, giving 50 rather than 55, and its negative output count
  // becomes 0. The line with an empty payload is taken as Codex, so its usage of 1 is not added.
  EXPECT_EQ(done.tokens, (Tokens{50, 0, 9, 1}));
  EXPECT_EQ(done.aborted_turns, 1u);
  EXPECT_EQ(done.tool_errors, (std::map<std::string, std::uint64_t>{{"command_failed", 1}}));
  // Just the assistant's response item gives a time; the user's message and the line with the
  // empty payload give none.
  EXPECT_EQ(done.turn_times, std::vector<double>{1767225605});
  // "input" is present, so its number gives empty text and "arguments" is not consulted.
  EXPECT_EQ(codex_call_input(Json{{"input", 3}, {"arguments", "a"}}), "");
  EXPECT_EQ(codex_call_input(Json{{"arguments", "a"}}), "a");
}

TEST(SessionActivity, FinishSortsTimesStably) {
  ActivityFold fold;
  fold.activity.turn_times = {3.0, 1.0, 2.0, 1.0};
  EXPECT_EQ(std::move(fold).finish().turn_times, (std::vector<double>{1.0, 1.0, 2.0, 3.0}));
}

}  // namespace
}  // namespace jiv::session_activity

namespace jiv::session_activity {
namespace {

TEST(StoredTokens, WrittenInFieldOrderAndReadBack) {
  // 2^63 is one more than a signed 64-bit integer can hold, so this shows that counts stay
  // unsigned on the way out and back.
  const Tokens t{1, 2, 3, std::uint64_t{1} << 63};
  EXPECT_EQ(json_text::compact_dumps(tokens_json(t)),
            R"({"input":1,"output":2,"cache_read":3,"cache_write":9223372036854775808})");
  EXPECT_EQ(tokens_from_json(tokens_json(t)).value(), t);
  EXPECT_EQ(read_tokens(json_text::compact_dumps(tokens_json(t))).value(), t);
}

// Extra keys and another key order are accepted in an object, while an array must have exactly
// four items. A float such as 1.0 is refused even though its value is whole.
TEST(StoredTokens, ObjectOrArrayAndTheReadersFaults) {
  struct Case {
    const char* text;
    std::optional<Tokens> want;
    // Compared as a prefix because the text reader adds the line and column to its faults.
    const char* fault;  // the start of the value reader's words
  } cases[] = {
      {R"({"cache_write":4,"extra":"x","input":1,"output":2,"cache_read":3})", Tokens{1, 2, 3, 4}, ""},
      {R"([5,6,7,8])", Tokens{5, 6, 7, 8}, ""},
      {R"({"input":1,"output":2,"cache_read":3})", std::nullopt, "missing field `cache_write`"},
      {R"({"input":1,"output":-2,"cache_read":3,"cache_write":4})", std::nullopt, "invalid value: integer `-2`"},
      {R"({"input":1.0,"output":2,"cache_read":3,"cache_write":4})", std::nullopt, "invalid type"},
      {R"({"input":"1","output":2,"cache_read":3,"cache_write":4})", std::nullopt, "invalid type"},
      {R"([1,2,3])", std::nullopt, "invalid length 3"},
      {R"([1,2,3,4,5])", std::nullopt, "invalid length 5"},
      {R"(7)", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto from_value = tokens_from_json(json_text::Json::parse(c.text));
    auto from_text = read_tokens(c.text);
    if (c.want) {
      EXPECT_EQ(from_value.value(), *c.want) << c.text;
      EXPECT_EQ(from_text.value(), *c.want) << c.text;
    } else {
      // ASSERT ends the test here, so `error()` below is not called on a result that holds a
      // value.
      ASSERT_FALSE(from_value) << c.text;
      ASSERT_FALSE(from_text) << c.text;
      EXPECT_TRUE(from_value.error().starts_with(c.fault)) << from_value.error();
      EXPECT_TRUE(from_text.error().starts_with(c.fault)) << from_text.error();
    }
  }
  // Only the text still shows a key given twice; the text reader refuses it.
  auto twice = read_tokens(R"({"input":1,"output":2,"cache_read":3,"cache_write":4,"input":9})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `input`")) << twice.error();
  // A repeated key is refused for the four fields, but keys outside them are ignored even when
  // repeated.
  EXPECT_TRUE(read_tokens(R"({"input":1,"output":2,"cache_read":3,"cache_write":4,"other":1,"other":2})"));
}

}  // namespace
}  // namespace jiv::session_activity
