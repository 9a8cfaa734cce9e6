// The per-harness command lines and stream-line rules of the provider table.
#include "daemon/lane_provider/command_lines.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::provider {
namespace {

namespace t = jiv::testing;
using Argv = std::vector<std::string>;

// Pins the environment the command lines depend on, so that the expected words don't vary with the
// machine. With both JIV_PI variables unset, the pi row can expect `openai-codex` and `gpt-5.5`,
// and with no other writable directory the sandboxed codex row can expect a single `--add-dir`.
// Declare it before the first call that builds a command line.
struct Env {
  // A Codex below the hook-trust version, no jiv to report a plans directory, and no
  // other writable directory to find.
  t::EnvScope env{{{"JIV_CODEX_VERSION", "0.100.0"},
                   {"PATH", "/usr/bin:/bin"},
                   {"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"UV_CACHE_DIR", std::nullopt},
                   {"XDG_CACHE_HOME", (t::tree() / "no-cache").string()},
                   {"HOME", (t::tree() / "home").string()},
                   {"JIV_PI_PROVIDER", std::nullopt},
                   {"JIV_PI_MODEL", std::nullopt},
                   {"JIV_CURSOR_AGENT_MODEL", std::nullopt}}};
};

// Meets the version 4 layout: the third group starts with 4 and the fourth with 8. The
// cursor-agent rows need this, because an id of another version is refused.
const std::string kChat = "0f3c1a2b-1d2e-4f00-8abc-0123456789ab";

// Goes through for_name and the provider's own methods instead of calling the harness functions
// directly, so a wrong table entry fails here as well as a wrong word.
TEST(CommandLines, CreateAndResumePerHarness) {
  Env e;
  const std::string cwd = "/nonexistent/w";
  // One command line to build. An absent `sid` becomes an empty text on resume, and `effort`
  // reaches create requests only, since a resume request has no such field.
  struct Case {
    const char* harness;
    bool resume;
    bool yolo;
    std::optional<std::string> sid;
    std::optional<std::string> effort;
    Argv want;
  };
  // The codex rows show how options interact: yolo replaces the sandbox words and the plans
  // directory with the bypass flag, an empty effort adds no `-c` pair, and a resume names no
  // directory. Claude drops `--session-id` when no id is given, while agy needs none. The grok
  // rows, cursor-agent create, zcode and jivane carry no `go`, so the prompt isn't part of those
  // command lines.
  const Case cases[] = {
      {"codex", false, false, std::nullopt, "high",
       {"codex", "exec", "--json", "-C", cwd, "--skip-git-repo-check", "--sandbox", "workspace-write", "-c",
        "sandbox_workspace_write.network_access=true", "--add-dir", cwd + "/.jiv/plans", "-c",
        "model_reasoning_effort=high", "--", "go"}},
      {"codex", false, true, std::nullopt, "",
       {"codex", "exec", "--json", "-C", cwd, "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
        "--", "go"}},
      {"codex", true, true, "T1", std::nullopt,
       {"codex", "exec", "resume", "T1", "--json", "--skip-git-repo-check",
        "--dangerously-bypass-approvals-and-sandbox", "--", "go"}},
      {"claude", false, false, "S1", std::nullopt, {"claude", "--session-id", "S1", "--bg", "--name", "w", "--", "go"}},
      {"claude", false, false, std::nullopt, std::nullopt, {"claude", "--bg", "--name", "w", "--", "go"}},
      {"claude", true, false, "S1", std::nullopt, {"claude", "-p", "--resume", "S1", "--", "go"}},
      {"gemini", true, true, "G1", std::nullopt,
       {"gemini", "--skip-trust", "-p", "go", "--output-format", "json", "--yolo", "--resume", "G1"}},
      {"gemini", false, false, "G1", std::nullopt,
       {"gemini", "--skip-trust", "-p", "go", "--output-format", "json", "--approval-mode", "default", "--session-id",
        "G1"}},
      {"agy", false, false, std::nullopt, std::nullopt, {"agy", "--dangerously-skip-permissions", "-p", "go"}},
      {"agy", true, false, "C1", std::nullopt,
       {"agy", "--dangerously-skip-permissions", "--conversation", "C1", "-p", "go"}},
      {"pi", true, false, "P1",
       std::nullopt,
       {"pi", "--session-id", "P1", "--provider", "openai-codex", "--model", "gpt-5.5", "--print", "go"}},
      {"grok", false, false, "U1", std::nullopt, {"grok", "--session-id", "U1"}},
      {"grok", true, false, "U1", std::nullopt, {"grok", "--resume", "U1"}},
      {"cursor-agent", false, false, kChat, std::nullopt, {"cursor-agent", "--resume", kChat, "--trust"}},
      {"cursor-agent", true, false, kChat, std::nullopt, {"cursor-agent", "--resume", kChat, "--trust", "--", "go"}},
      {"zcode", false, false, std::nullopt, std::nullopt, {"zcode", "--mode", "yolo", "--output-format", "stream-json"}},
      {"jivane", false, false, std::nullopt, std::nullopt,
       {"jiv-agents", "spawn", "-H", "jivane", "--substrate", "headless"}},
      {"jivane", true, false, "J1", std::nullopt, {"jiv-agents", "ask", "J1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + (c.resume ? " resume" : " create"));
    // Holds a placeholder error only because the variable must exist before the branch; both
    // branches overwrite it.
    Result<Argv, ProviderError> got = Err(ProviderError{"unset"});
    if (c.resume)
      got = for_name(c.harness)->resume_argv(ResumeRequest{c.sid.value_or(""), "go", cwd, c.yolo});
    else
      got = for_name(c.harness)->create_argv(CreateRequest{"w", "go", cwd, c.sid, c.effort, c.yolo});
    // Stops the test on a refusal, before the result is dereferenced below.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto opencode = for_name("opencode")->resume_argv(ResumeRequest{"ses_a", "go", cwd, false});
  ASSERT_TRUE(opencode);
  // Compares only the first five words; what follows them on the opencode line isn't checked here.
  EXPECT_EQ(Argv(opencode->begin(), opencode->begin() + 5),
            (Argv{"opencode", "run", "--dangerously-skip-permissions", "--session", "ses_a"}));
}

// A refusal comes back as an error with exact text, not as a command line without the id. Grok and
// cursor-agent both need the caller to supply one on create, unlike claude, which accepts none.
TEST(CommandLines, RefusedIds) {
  Env e;
  struct Case {
    const char* harness;
    std::optional<std::string> sid;
    std::string error;
  };
  // The two malformed chat ids get different messages. `abcdef12` is eight hexadecimal characters
  // and is reported as a session handle, while the last id has the full UUID shape but a 7 where
  // the version digit must be 4.
  const Case cases[] = {
      {"grok", std::nullopt, "grok create requires a caller-assigned session uuid"},
      {"cursor-agent", std::nullopt, "cursor-agent create requires a full chat id"},
      {"cursor-agent", "abcdef12",
       "cursor-agent chat id 'abcdef12' is 8 hex characters, which is an jiv session handle, not a chat id.\nPass the "
       "full UUID that `cursor-agent create-chat` returned."},
      {"cursor-agent", "0190f3c1-1d2e-7f00-8abc-0123456789ab",
       "cursor-agent chat id \"0190f3c1-1d2e-7f00-8abc-0123456789ab\" is not a full UUIDv4 returned by `cursor-agent "
       "create-chat`."},
  };
  for (const auto& c : cases) {
    auto r = for_name(c.harness)->create_argv(CreateRequest{"w", "go", "/w", c.sid, std::nullopt, false});
    ASSERT_FALSE(r) << c.harness;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Upper case passes, and B is an allowed first digit of the fourth group.
  EXPECT_TRUE(is_chat_id("0F3C1A2B-1D2E-4F00-BABC-0123456789AB"));
  // Differs from a valid id only in the `c` that opens the fourth group, which must be 8, 9, a or
  // b.
  EXPECT_FALSE(is_chat_id("0f3c1a2b-1d2e-4f00-cabc-0123456789ab"));
  // One extra digit makes 37 characters, so a valid prefix isn't enough.
  EXPECT_FALSE(is_chat_id(kChat + "0"));
  EXPECT_EQ(chat_id_error(""), "cursor-agent chat id is empty; pass the full UUID that `cursor-agent create-chat` returned.");
  // Overrides the unset value from `e` for the rest of this test; being declared later, it is also
  // destroyed first.
  t::EnvScope model("JIV_CURSOR_AGENT_MODEL", "gpt-x");
  auto with_model = for_name("cursor-agent")->create_argv(CreateRequest{"w", "go", "/w", kChat, std::nullopt, false});
  ASSERT_TRUE(with_model);
  // A configured model ends up as the last word of the create line.
  EXPECT_EQ(with_model->back(), "gpt-x");
}

TEST(CommandLines, StreamEvents) {
  using K = std::size_t;  // the variant index
  // `text` is compared with whichever field the event carries. Rows expecting an unparsed event
  // leave it empty, because those are checked against `line` instead.
  struct Case {
    const char* harness;
    std::string line;
    K kind;
    std::string text;  ///< the session id, text or message the event carries
    std::uint64_t latency = 0;
  };
  // These numbers follow the order of the alternatives in StreamEvent. Reordering or inserting one
  // there means changing them here.
  const K started = 0, assistant = 1, tool = 2, completed = 3, error = 4, unparsed = 5;
  // The claude rows accept a run of exactly eight lowercase hexadecimal digits: seven, nine or
  // upper case stay unparsed, and a full UUID yields its first eight. The gemini latency is summed
  // over the models, 120 + 30 = 150, with the negative and the fractional value left out. Agy
  // keeps the blanks around its text, yet a line of blanks alone is unparsed.
  const Case cases[] = {
      {"codex", R"({"type":"thread.started","thread_id":"T9"})", started, "T9"},
      {"codex", R"({"type":"thread.started"})", unparsed, ""},
      {"codex", R"({"type":"item.completed","item":{"type":"agent_message"}})", assistant, ""},
      {"codex", R"({"type":"item.started","item":{"type":"agent_message","text":"hi"}})", assistant, "hi"},
      {"codex", R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})", tool,
       "command_execution"},
      {"codex", R"({"type":"item.completed","item":{"type":"error","message":"bad"}})", error, "bad"},
      {"codex", R"({"type":"turn.completed"})", completed, ""},
      {"codex", "   ", unparsed, ""},
      {"codex", "not json", unparsed, ""},
      {"claude", "job abc12345 started", started, "abc12345"},
      {"claude", "job ABC12345 started", unparsed, ""},
      {"claude", "job abc1234 started", unparsed, ""},
      {"claude", "job abc123456 started", unparsed, ""},
      {"claude", "session 0f3c1a2b-1d2e-4f00-8abc-0123456789ab", started, "0f3c1a2b"},
      {"gemini", R"({"response":"r"})", completed, "r", 0},
      {"gemini",
       R"({"response":"r","stats":{"models":{"a":{"api":{"totalLatencyMs":120}},"b":{"api":{"totalLatencyMs":30}},"c":{"api":{"totalLatencyMs":-5}},"d":{"api":{"totalLatencyMs":1.5}}}}})",
       completed, "r", 150},
      {"gemini", R"({"session_id":"g1"})", started, "g1"},
      {"zcode", R"({"type":"result","response":"z"})", completed, "z"},
      {"zcode", R"({"type":"result","response":3})", unparsed, ""},
      {"jivane", "anything", unparsed, ""},
      {"agy", "   ", unparsed, ""},
      {"agy", " hi ", completed, " hi "},
      {"cursor-agent", "done", completed, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + ": " + c.line);
    auto ev = for_name(c.harness)->parse_stream_event(c.line);
    ASSERT_TRUE(ev);
    // Must be fatal: each check below runs only for its own alternative, so an event of the wrong
    // kind would otherwise be compared with nothing meant for it.
    ASSERT_EQ(ev->index(), c.kind);
    if (auto* s = std::get_if<SessionStarted>(&*ev)) {
      EXPECT_EQ(s->session_id, c.text);
    }
    if (auto* a = std::get_if<AssistantText>(&*ev)) {
      EXPECT_EQ(a->text, c.text);
    }
    if (auto* u = std::get_if<ToolUse>(&*ev)) {
      EXPECT_EQ(u->name, c.text);
      // The tool's input keeps the command of the item; `ls` is fixed here because a single row
      // expects a tool event.
      EXPECT_EQ(u->input.value("command", ""), "ls");
    }
    if (auto* d = std::get_if<Completed>(&*ev)) {
      EXPECT_EQ(d->text, c.text);
      // Rows that give no latency expect 0, which covers output without any stats.
      EXPECT_EQ(d->latency_ms, c.latency);
    }
    if (auto* x = std::get_if<StreamError>(&*ev)) {
      EXPECT_EQ(x->message, c.text);
    }
    if (auto* u = std::get_if<Unparsed>(&*ev)) {
      // The original line comes back unchanged, blanks included, so a caller can still show or log
      // it.
      EXPECT_EQ(u->line, c.line);
    }
  }
}

// Unlike the plain claude resume, this line has no `--` and no prompt: the function takes only the
// session id, and input is declared as stream-json.
TEST(CommandLines, ClaudeStreamJsonResume) {
  EXPECT_EQ(claude_stream_json_resume_argv("S1"),
            (Argv{"claude", "-p", "--resume", "S1", "--input-format", "stream-json", "--output-format", "stream-json",
                  "--include-partial-messages", "--replay-user-messages"}));
}

}  // namespace
}  // namespace jiv::provider
