/*
 * Pins the hook layer's shared behaviour to exact output: the block answer, guard and tick journal
 * events, journal path fallbacks, payload parsing with its fault texts, and the adapters' records.
 * Tests write real files below tree(), set variables through EnvScope, and read the journals back
 * through the event store. Several expectations compare whole strings or key lists, so a change in
 * field order or wording fails here even when the JSON still means the same.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "hooks/core/adapter.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/core/testing/payload_spellings.h"
#include "journal/event_store/query.h"

namespace jiv::hook {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::EnvScope;
using testing::tree;
using testing::write_file;

// A journal that cannot be queried gives an empty list, so the size assertions in the callers fail
// cleanly before any element is touched.
std::vector<Json> journal(const fs::path& path, const std::string& type) {
  std::vector<Json> out;
  auto rows = event_store::query_events(path, event_store::EventQuery::of_types({type}));
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.type == type) out.push_back(Json::parse(r.line));
  return out;
}

// ordered_json iterates in insertion order, which makes the result usable for checking the order
// of keys on the written line.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The reason holds quotes and a line feed, so the test shows that both copies are escaped and that
// the answer stays on one physical line. The return code is 0 even for a refusal, because the JSON
// carries the decision.
TEST(EmitBlock, SameEscapedTextInBothPlaces) {
  ::testing::internal::CaptureStdout();
  int code = emit_block("no \"rm\"\nplease");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(
      out,
      "{\"decision\":\"block\",\"reason\":\"no \\\"rm\\\"\\nplease\",\"hookSpecificOutput\":{\"hookEventName\":"
      "\"PreToolUse\",\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"no \\\"rm\\\"\\nplease\"}}\n");
}

// Covers both ways of choosing the journal: the variable's path, with its parent as the space, and
// then the project's own locations.
TEST(GuardJournal, EventsPathDecidesTheJournalAndTheSpace) {
  fs::path dir = tree() / "proj";
  fs::create_directories(dir);
  fs::path x = tree() / "x" / "events.jsonl";
  {
    // The inner block ends this setting before the empty one below is made, so the two cases do
    // not overlap.
    EnvScope env("JIV_EVENTS_PATH", x.string());
    emit_guard_decision(dir, "pipe-guard", "Bash", true);
    EXPECT_EQ(events_space(dir), tree() / "x");
  }
  auto ev = journal(x, "guard_decision");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(keys_of(ev[0]), (std::vector<std::string>{"ts", "type", "data", "source"}));
  EXPECT_EQ(ev[0]["data"].dump(), R"({"guard":"pipe-guard","decision":"block","tool":"Bash"})");
  EXPECT_EQ(ev[0]["source"], "hook");
  std::string ts = ev[0]["ts"];
  // The sample supplies the expected length: 30 characters, with nine fractional digits and a
  // closing Z.
  EXPECT_EQ(ts.size(), std::string("2026-01-01T00:00:00.123456789Z").size()) << ts;
  EXPECT_EQ(ts.back(), 'Z');

  // For the guard journal an empty variable counts as unset, so the event goes to the project
  // journal. GLOBAL_EVENTS_PATH is treated differently, as the test of global_events_path shows.
  EnvScope empty("JIV_EVENTS_PATH", "");
  emit_guard_decision(dir, "effect-guard", "Edit", false);
  EXPECT_EQ(events_space(dir), paths::space_dir(dir));
  auto local = journal(paths::events_path(dir), "guard_decision");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["data"]["decision"], "allow");
}

TEST(GuardJournal, AnUnwritableJournalLeavesTheAnswerAlone) {
  // A regular file stands where the journal's parent directory should be, so the append cannot
  // succeed whatever the user's permissions are.
  fs::path blocker = tree() / "file";
  write_file(blocker, "a file where a directory is expected");
  EnvScope env("JIV_EVENTS_PATH", (blocker / "events.jsonl").string());
  emit_guard_decision(tree(), "pipe-guard", "Bash", false);  // must not throw or print
  ::testing::internal::CaptureStdout();
  // Capture starts after the guard decision, so the expected text is the allow answer alone.
  emit_allow();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{}\n");
}

TEST(Tick, DetailAndBothJournals) {
  fs::path dir = tree() / "proj";
  fs::create_directories(dir);
  fs::path global = tree() / "g" / "events.jsonl";
  // nullopt removes a variable for the scope, so a value inherited from the caller's environment
  // cannot affect the tick.
  EnvScope env({{"GLOBAL_EVENTS_PATH", global.string()}, {"JIV_EVENTS_PATH", std::nullopt}});
  // The empty reason must become "live", and the 16-character session must be cut to its first
  // eight, "01234567".
  emit_tick(dir, "allow", "", "target", "0123456789abcdef");
  emit_tick(dir, "block", "Budget", "lead", "");
  auto project = journal(paths::events_path(dir), "control_plane_tick");
  auto machine = journal(global, "control_plane_tick");
  ASSERT_EQ(project.size(), 2u);
  ASSERT_EQ(machine.size(), 2u);
  EXPECT_EQ(project[0]["data"].dump(),
            R"({"arm":"stop_hook","scheduler":"hook:target-stop-hook","acted":1,"interval_s":0,"skip_reason":null,)"
            R"("detail":"driver=target decision=allow reason=live session=01234567"})");
  // With an empty session the detail ends after the reason; no bare "session=" is left behind.
  EXPECT_EQ(project[1]["data"]["detail"], "driver=lead decision=block reason=Budget");
  // Tick lines put `source` before `data`, the reverse of guard_decision lines, so the two key
  // lists are not interchangeable.
  EXPECT_EQ(keys_of(project[0]), (std::vector<std::string>{"ts", "type", "source", "data"}));
}

// When both paths name the same file, a plain write to each would record the tick twice; one line
// is expected.
TEST(Tick, GlobalNamingTheProjectJournalIsWrittenOnce) {
  fs::path dir = tree() / "proj";
  fs::create_directories(dir);
  EnvScope env({{"GLOBAL_EVENTS_PATH", paths::events_path(dir).string()}, {"JIV_EVENTS_PATH", std::nullopt}});
  emit_tick(dir, "allow", "x", "target", "");
  EXPECT_EQ(journal(paths::events_path(dir), "control_plane_tick").size(), 1u);
}

TEST(GlobalEventsPath, VariableEvenEmptyThenTheStateRootThenTheUsersHome) {
  {
    // A set but empty variable is still an answer: the result is an empty path, not the fallback.
    EnvScope env("GLOBAL_EVENTS_PATH", "");
    EXPECT_EQ(global_events_path("/fallback"), fs::path(""));
  }
  {
    // A run with a state root of its own keeps its hook events there, not in the user's home.
    EnvScope env({{"GLOBAL_EVENTS_PATH", std::nullopt}, {"JIV_STATE_DIR", "/s/state"}, {"HOME", "/h"}});
    EXPECT_EQ(global_events_path("/fallback"), fs::path("/s/state/events.jsonl"));
  }
  {
    // JIV_AGENTS_HOME is set to a different place to show that it has no say here; the path comes
    // from HOME.
    EnvScope env({{"GLOBAL_EVENTS_PATH", std::nullopt},
                  {"JIV_STATE_DIR", std::nullopt},
                  {"JIV_AGENTS_HOME", "/a/agents"},
                  {"HOME", "/h"}});
    EXPECT_EQ(global_events_path("/fallback"), fs::path("/h/.jiv/events.jsonl"));
  }
  // Without HOME the password database names the home; never a shared directory.
  EnvScope env({{"GLOBAL_EVENTS_PATH", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
  // The expected value depends on the machine: an account with a home in the password database
  // gives that home, otherwise the caller's fallback is returned.
  auto home = paths::passwd_home();
  EXPECT_EQ(global_events_path("/fallback"), home ? *home / ".jiv" / "events.jsonl" : fs::path("/fallback"));
  EXPECT_NE(global_events_path("/fallback"), fs::path("/tmp/.jiv/events.jsonl"));
}

TEST(Payload, FieldsReadAsTextOrEmpty) {
  // Surrounding whitespace is accepted, and `tool_name` and `n` are numbers so that the reads
  // below must give empty text instead of converting or throwing.
  Json p = parse_payload("  {\"cwd\":\"/w\",\"tool_input\":{\"command\":\"ls\",\"n\":1},\"tool_name\":5}\n");
  EXPECT_EQ(str_field(p, "cwd"), "/w");
  EXPECT_EQ(str_field(p, "tool_name"), "");
  EXPECT_EQ(nested_str(p, "tool_input", "command"), "ls");
  EXPECT_EQ(nested_str(p, "tool_input", "n"), "");
  EXPECT_EQ(payload_cwd(p), fs::path("/w"));
  // Empty, blank, truncated and trailing-garbage texts all come back as null. The last one matters
  // because its first object is complete by itself.
  for (const char* bad : {"", "   ", "{", "nul", "[1,", "{\"a\":1}{"}) EXPECT_TRUE(parse_payload(bad).is_null()) << bad;
  // Valid JSON that is not an object parses, yet a field lookup on it must still be harmless.
  EXPECT_EQ(str_field(parse_payload("[\"cwd\"]"), "cwd"), "");
  // Without a `cwd` in the payload, the process's own directory is used.
  EXPECT_EQ(payload_cwd(Json()), fs::current_path());
}

// Every spelling of a call that still says it reads as that call, fields no
// guard judges aside; every other one names why it cannot be read.
TEST(PayloadSpellings, ACallReadsAsItsPlainFormOrSaysWhyItCannot) {
  // Both calls are written in plain form and serve as the reference for their spellings. The first
  // holds two-byte and three-byte UTF-8 characters, so encoding variants have something to alter.
  const Json calls[] = {
      Json{{"tool_name", "Bash"},
           {"session_id", "s1"},
           {"cwd", "/w/\xc3\xa9t\xc3\xa9"},
           {"tool_input", {{"command", "ls /tmp | head -3 \xe2\x82\xac"}}}},
      Json{{"tool_name", "Edit"}, {"cwd", "/w"}, {"tool_input", {{"file_path", "/w/src/a.rs"}, {"old_string", "x"}}}},
  };
  for (const auto& plain : calls) {
    for (const auto& s : testing::spellings_of(plain)) {
      SCOPED_TRACE(s.name + ": " + s.text);
      // The second member starts empty, meaning that reading the input succeeded; tool_payload
      // writes its own fault there.
      StdinPayload in{s.text, ""};
      Json p = tool_payload(in);
      // A spelling marked as not judged must name a fault, and its fields are not compared.
      if (!s.judged) {
        EXPECT_NE(in.fault, "");
        continue;
      }
      EXPECT_EQ(in.fault, "");
      // Compared through str_field, a key absent from both sides counts as equal, so one loop
      // serves calls with different fields.
      for (const char* key : {"tool_name", "session_id", "cwd"}) EXPECT_EQ(str_field(p, key), str_field(plain, key));
      for (const char* key : {"command", "file_path"})
        EXPECT_EQ(nested_str(p, "tool_input", key), nested_str(plain, "tool_input", key));
      // What was replaced is text a guard can print and journal.
      EXPECT_NO_THROW((void)p.dump());
    }
  }
}

TEST(Payload, FaultsNameWhatCannotBeRead) {
  // Each row pairs an input with the start of its expected fault; an empty fault means the call
  // must be accepted. The row with a NUL byte passes its length, 9, since a plain C string would
  // end at that byte.
  struct Case {
    std::string text;
    std::string fault;  // a prefix of the fault
  } cases[] = {
      {"", "it is empty"},
      {" \n", "it is empty"},
      {"{", "not JSON (parse error at line 1, column 2: syntax error while parsing object key"},
      {std::string("{\"a\":\"\0\"}", 9), "not JSON (parse error at line 1, column 7: syntax error while parsing value"},
      {"null", "it is not a JSON object"},
      {"[{\"tool_name\":\"Bash\"}]", "it is not a JSON object"},
      {R"({"tool_input":{"command":"ls"}})", "tool_name is missing"},
      {R"({"tool_name":["Bash"],"tool_input":{"command":"ls"}})", "tool_name is not a string"},
      {R"({"tool_name":"Bash"})", "tool_input.command is missing"},
      {R"({"tool_name":"Bash","tool_input":null})", "tool_input.command is missing"},
      {R"({"tool_name":"Bash","tool_input":{"description":"d"}})", "tool_input.command is missing"},
      {R"({"tool_name":"Bash","tool_input":"ls"})", "tool_input is not an object"},
      {R"({"tool_name":"Bash","tool_input":{"command":{"sh":"ls"}}})", "tool_input.command is not a string"},
      {R"({"tool_name":"Edit","tool_input":{"file_path":5}})", "tool_input.file_path is not a string"},
      {R"({"tool_name":"NotebookEdit","tool_input":{"notebook_path":true}})",
       "tool_input.notebook_path is not a string"},
      // Calls that say what they are.
      {R"({"tool_name":"Read"})", ""},
      {R"({"tool_name":"Bash","tool_input":{"command":""}})", ""},
      {R"({"tool_name":"Edit","tool_input":{"file_path":"/a","old_string":5}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StdinPayload in{c.text, ""};
    (void)tool_payload(in);
    // The empty case needs its own branch: every string starts with the empty prefix, so the
    // prefix check would pass for any fault.
    if (c.fault.empty())
      EXPECT_EQ(in.fault, "");
    else
      EXPECT_EQ(in.fault.rfind(c.fault, 0), 0u) << in.fault;
    // The library's quote of what it last read (as long as the payload) stays out.
    EXPECT_EQ(in.fault.find("last read"), std::string::npos) << in.fault;
  }
  // A read that failed keeps its reason, even when what came before it parses.
  StdinPayload cut{R"({"tool_name":"Read"})", "standard input: Input/output error"};
  // The text parses and names a tool, yet the earlier read error must survive, while the parsed
  // fields stay available.
  Json p = tool_payload(cut);
  EXPECT_EQ(cut.fault, "standard input: Input/output error");
  EXPECT_EQ(str_field(p, "tool_name"), "Read");
}

TEST(Payload, TheUnreadableLineIsOneVisibleLineOfBoundedLength) {
  // Captures one call's standard error, so each expectation sees a single message.
  auto said = [](std::string_view fault) {
    ::testing::internal::CaptureStderr();
    say_unreadable("pipe-guard", fault, "allowing");
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(said("it is empty"), "jiv-agents hook pipe-guard: cannot read payload: it is empty; allowing\n");
  // Control bytes must appear as visible escapes (ESC as \x1b, BEL as \x07, the line feed as \n),
  // and the invalid byte 0xff becomes U+FFFD. Otherwise a fault could drive the terminal or split
  // the line.
  EXPECT_EQ(said("a\x1b]0;owned\x07\nb\xff"),
            "jiv-agents hook pipe-guard: cannot read payload: a\\x1b]0;owned\\x07\\nb\xEF\xBF\xBD; allowing\n");
  // Builds "x" followed by 500 two-byte characters, 1001 bytes in all. The leading "x" makes the
  // characters start at odd offsets, so a cut after an even number of bytes would split one, which
  // the final UTF-8 check would catch.
  std::string long_fault = "x" + std::string(1000, '\xc3');
  for (size_t i = 2; i < long_fault.size(); i += 2) long_fault[i] = '\xa9';
  std::string line = said(long_fault);
  EXPECT_LT(line.size(), 400u);
  EXPECT_EQ(line.back(), '\n');
  // The first line feed must be the last byte, which proves that the message is a single line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find("...; allowing\n"), std::string::npos);
  EXPECT_TRUE(text::valid_utf8(line)) << line;
}

TEST(Adapter, ClaudeAndOtherHarnesses) {
  // Has no `message`, so the question supplies it, and gives the effort as an object to exercise
  // the `level` form.
  Json ask = Json::parse(R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which branch?"}]},
                            "session_id":"s","to_model":"opus","effort":{"level":"high"}})");
  auto e = adapter::normalize("claude", "PreToolUse", ask);
  EXPECT_EQ(e.message, "Which branch?");
  EXPECT_EQ(e.session_id, "s");
  EXPECT_EQ(e.model, "opus");
  EXPECT_EQ(e.effort, "high");
  EXPECT_FALSE(e.posture);
  // Once a message exists it wins over the question still present in the payload.
  ask["message"] = "waiting";
  EXPECT_EQ(adapter::normalize("claude", "Notification", ask).message, "waiting");
  // The same rich payload goes to a harness without a reader: its two names are kept, and the
  // fields checked stay empty.
  auto g = adapter::normalize("gemini", "Stop", ask);
  EXPECT_EQ(g.harness, "gemini");
  EXPECT_EQ(g.event, "Stop");
  EXPECT_EQ(g.session_id, "");
  EXPECT_EQ(g.message, "");
  EXPECT_FALSE(g.posture);
  // Covers a plain string, an object lacking `level`, a number, and a payload that is not an
  // object.
  struct Case {
    const char* payload;
    const char* want;
  } efforts[] = {{R"({"effort":"low"})", "low"}, {R"({"effort":{"x":1}})", ""}, {R"({"effort":3})", ""}, {"[]", ""}};
  for (const auto& c : efforts) EXPECT_EQ(adapter::effort_field(Json::parse(c.payload)), c.want) << c.payload;
}

// Takes the sandbox as Json because a rollout may hold it as a string or as an object with `mode`;
// the effort is fixed at "medium".
std::string turn_context(const std::string& model, const Json& sandbox, const std::string& approval) {
  Json line = {{"type", "turn_context"},
               {"payload",
                {{"model", model}, {"effort", "medium"}, {"sandbox_policy", sandbox}, {"approval_policy", approval}}}};
  return line.dump() + "\n";
}

TEST(Adapter, CodexStopReadsTheLastTurnContextOfTheRolloutTail) {
  fs::path rollout = tree() / "r.jsonl";
  // Entries in `extra` are added to the base payload and replace keys of the same name.
  auto stop = [&](const Json& extra) {
    Json p = {{"session_id", "abc"}, {"transcript_path", rollout.string()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return adapter::normalize("codex", "Stop", p);
  };
  // The older context uses the string form and the newer one the object form, with a CRLF line of
  // junk between them. Reading "m2" shows that the junk did not end the scan and that the last
  // context won.
  write_file(rollout, turn_context("m1", "read-only", "never") + "not json\r\n" +
                          turn_context("m2", Json{{"mode", "workspace-write"}}, "on-request"));
  auto e = stop(Json::object());
  ASSERT_TRUE(e.posture);
  EXPECT_EQ(*e.posture, "workspace-write:on-request");
  EXPECT_EQ(e.model, "m2");
  EXPECT_EQ(e.effort, "medium");
  // Fields from the payload must not be overwritten by the "m2" and "medium" found in the rollout.
  auto given = stop(Json{{"to_model", "mine"}, {"effort", "high"}});
  EXPECT_EQ(given.model, "mine");
  EXPECT_EQ(given.effort, "high");
  EXPECT_FALSE(
      adapter::normalize("codex", "PreToolUse", Json{{"session_id", "abc"}, {"transcript_path", rollout.string()}})
          .posture);

  // An empty approval drops the whole context, model included.
  write_file(rollout, turn_context("m3", "danger", ""));
  auto none = stop(Json::object());
  EXPECT_FALSE(none.posture);
  EXPECT_EQ(none.model, "");

  // A context that lies before the last 64 KiB is not seen.
  std::string filler;
  // The filler ends at more than 65536 bytes, so the context written before it falls wholly
  // outside the tail.
  while (filler.size() <= adapter::codex::kRolloutTail)
    filler += R"({"type":"event_msg","payload":{}})"
              "\n";
  write_file(rollout, turn_context("old", "read-only", "never") + filler);
  EXPECT_FALSE(stop(Json::object()).posture);
}

TEST(Adapter, CodexRolloutFoundBySessionWhenTheTranscriptIsNoFile) {
  fs::path codex = tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  write_file(codex / "sessions" / "2026" / ("rollout-2026-01-01T00-00-00-" + id + ".jsonl"),
             turn_context("m", "read-only", "never"));
  // A directory exists at the transcript path, so the test needs the regular-file check; mere
  // existence would pick the wrong path.
  fs::create_directories(tree() / "adir");
  EnvScope env("CODEX_HOME", codex.string());
  auto e =
      adapter::normalize("codex", "Stop", Json{{"session_id", id}, {"transcript_path", (tree() / "adir").string()}});
  ASSERT_TRUE(e.posture);
  EXPECT_EQ(*e.posture, "read-only:never");
  // An empty session id skips the rollout lookup altogether, even though CODEX_HOME holds a usable
  // file.
  EXPECT_FALSE(adapter::normalize("codex", "Stop", Json{{"session_id", ""}}).posture);
}

}  // namespace
}  // namespace jiv::hook
