// Session argv renderers: the exact argv per harness and lane, the refusals of
// missing and unsupported lanes, and ids that could turn into flags.

#include <gtest/gtest.h>

#include "harness/capabilities/harness_capabilities.h"

namespace hc = jiv::harness_capabilities;
using Strings = std::vector<std::string>;

namespace {

// The contract is loaded once, on the first call, and shared by the tests as const. A test that
// edits rows must work on its own copy.
const hc::HarnessContract& packaged() {
  static const hc::HarnessContract c = *hc::HarnessContract::packaged();
  return c;
}

// Keeps an absent id apart from an empty one: a null pointer becomes nullopt, while "" stays a
// present, empty view. The null check is required, as building a string_view from a null pointer
// is undefined. The view borrows its text, here string literals that last for the whole run.
std::optional<std::string_view> opt(const char* s) {
  if (!s) return std::nullopt;
  return std::string_view(s);
}

// One call of the renderer and its outcome. An empty error means success is expected and argv is
// compared; otherwise only the message is compared and argv is left unread. The table fills the
// members by position, so their order matters.
struct Case {
  const char* harness;
  const char* form;
  const char* session_id;
  const char* short_id;
  bool compose;
  Strings argv;       // expected argv when error is empty
  std::string error;  // expected display text
};

// Builds the full display text of an error tied to a harness's resume_strategy. The
// unknown-harness case spells out its message itself, because that text names no field.
std::string field(const std::string& harness, const std::string& detail) {
  return "harness capability contract: harness \"" + harness + "\" field \"resume_strategy\": " + detail;
}

}  // namespace

TEST(RenderSessionArgv, EveryLaneOfEveryHarness) {
  // What a composed codex lane puts before its own argv: the pre-exec words, each quoted, then ";
  // exec ". The semicolon runs the harness whatever the first command's exit status, and exec
  // replaces the shell with the harness process.
  const std::string codex_pre = "'codex' 'app-server' 'daemon' 'start'; exec ";
  // The refusals also fix the order of the checks. For zcode's interactive_resume both ids are
  // given, yet the error is that the lane is unsupported, so that check comes before the ones on
  // ids. An empty id is refused just like an absent one where the lane needs it, and harness and
  // lane names must match exactly, including case. The codex interactive_resume rows differ only
  // in compose: true wraps the argv in sh -c, false returns the five plain words.
  const std::vector<Case> cases = {
      {"claude", "interactive_create", "S", nullptr, true, {"claude", "--session-id", "S"}, ""},
      {"claude", "interactive_create", nullptr, nullptr, true, {"claude"}, ""},
      {"claude", "interactive_resume", "S", nullptr, true, {"claude", "--resume", "S"}, ""},
      {"claude", "interactive_attach", nullptr, "ab12cd34", true, {"claude", "attach", "ab12cd34"}, ""},
      {"claude", "headless_create", "S", nullptr, true, {"claude"}, ""},
      {"claude", "headless_resume", "S", nullptr, true, {"claude", "-p", "--resume", "S"}, ""},
      {"codex",
       "interactive_create",
       nullptr,
       nullptr,
       true,
       {"sh", "-c", codex_pre + "'codex' '--remote' 'unix://'"},
       ""},
      {"codex",
       "interactive_resume",
       "S",
       nullptr,
       true,
       {"sh", "-c", codex_pre + "'codex' 'resume' 'S' '--remote' 'unix://'"},
       ""},
      {"codex", "interactive_resume", "S", nullptr, false, {"codex", "resume", "S", "--remote", "unix://"}, ""},
      {"codex",
       "interactive_attach",
       "S",
       nullptr,
       true,
       {"sh", "-c", codex_pre + "'codex' 'resume' 'S' '--remote' 'unix://'"},
       ""},
      {"codex", "headless_create", nullptr, nullptr, true, {"codex", "exec"}, ""},
      {"codex", "headless_resume", "S", nullptr, true, {"codex", "exec", "resume", "S"}, ""},
      {"gemini", "interactive_create", nullptr, nullptr, true, {"gemini"}, ""},
      {"gemini", "headless_create", "S", nullptr, true, {"gemini", "--session-id", "S"}, ""},
      {"gemini", "headless_resume", "S", nullptr, true, {"gemini", "--resume", "S"}, ""},
      {"agy", "interactive_create", "S", nullptr, true, {"agy", "--conversation", "S"}, ""},
      {"agy", "headless_create", nullptr, nullptr, true, {"agy"}, ""},
      {"agy", "headless_resume", "S", nullptr, true, {"agy", "--conversation", "S"}, ""},
      {"opencode", "interactive_create", nullptr, nullptr, true, {"opencode"}, ""},
      {"opencode", "interactive_resume", "S", nullptr, true, {"opencode", "--session", "S"}, ""},
      {"opencode", "headless_create", nullptr, nullptr, true, {"opencode", "run"}, ""},
      {"opencode", "headless_resume", "S", nullptr, true, {"opencode", "run", "--session", "S"}, ""},
      {"pi", "headless_create", nullptr, nullptr, true, {"pi"}, ""},
      {"pi", "interactive_resume", "S", nullptr, true, {"pi", "--session-id", "S"}, ""},
      {"cursor-agent", "interactive_create", nullptr, nullptr, true, {"cursor-agent", "--trust"}, ""},
      {"cursor-agent", "interactive_resume", "S", nullptr, true, {"cursor-agent", "--resume", "S", "--trust"}, ""},
      {"grok", "interactive_create", "S", nullptr, true, {"grok", "--session-id", "S"}, ""},
      {"grok", "interactive_resume", "S", nullptr, true, {"grok", "--resume", "S"}, ""},
      {"zcode",
       "headless_create",
       nullptr,
       nullptr,
       true,
       {"zcode", "--mode", "yolo", "--output-format", "stream-json"},
       ""},
      {"zcode",
       "headless_resume",
       "sess_1",
       nullptr,
       true,
       {"zcode", "--mode", "yolo", "--output-format", "stream-json", "--resume", "sess_1"},
       ""},
      {"jivane",
       "headless_create",
       nullptr,
       nullptr,
       true,
       {"jiv-agents", "spawn", "-H", "jivane", "--substrate", "headless"},
       ""},
      {"jivane", "headless_resume", "S", nullptr, true, {"jiv-agents", "ask", "S"}, ""},
      // Refusals.
      {"claude",
       "interactive_attach",
       "S",
       nullptr,
       true,
       {},
       field("claude", "lane \"interactive_attach\" needs a short_id, not a session_id")},
      {"claude",
       "interactive_attach",
       nullptr,
       nullptr,
       true,
       {},
       field("claude", "lane \"interactive_attach\" needs a non-empty short_id")},
      {"claude",
       "interactive_attach",
       "",
       "",
       true,
       {},
       field("claude", "lane \"interactive_attach\" needs a non-empty short_id")},
      {"codex",
       "interactive_attach",
       nullptr,
       "ab12",
       true,
       {},
       field("codex", "lane \"interactive_attach\" accepts a session_id, not a short_id")},
      {"claude",
       "interactive_resume",
       "S",
       "ab12",
       true,
       {},
       field("claude", "lane \"interactive_resume\" accepts a session_id, not a short_id")},
      {"claude",
       "headless_create",
       nullptr,
       "ab12",
       true,
       {},
       field("claude", "lane \"headless_create\" accepts a session_id, not a short_id")},
      {"gemini",
       "interactive_resume",
       nullptr,
       nullptr,
       true,
       {},
       field("gemini", "lane \"interactive_resume\" needs a non-empty session id")},
      {"gemini",
       "interactive_resume",
       "",
       nullptr,
       true,
       {},
       field("gemini", "lane \"interactive_resume\" needs a non-empty session id")},
      {"zcode",
       "interactive_resume",
       "S",
       "ab12",
       true,
       {},
       field("zcode", "lane \"interactive_resume\" is unsupported")},
      {"grok", "headless_create", nullptr, nullptr, true, {}, field("grok", "lane \"headless_create\" is unsupported")},
      {"claude", "interactive_resum", "S", nullptr, true, {}, field("claude", "no lane \"interactive_resum\"")},
      {"Claude",
       "interactive_resume",
       "S",
       nullptr,
       true,
       {},
       "harness capability contract: unknown harness \"Claude\" in capability contract"},
  };
  for (const auto& c : cases) {
    auto r = packaged().render_session_argv_composed(c.harness, c.form, opt(c.session_id), opt(c.short_id), c.compose);
    // Names the harness and lane in a failure, since all the cases share the same assertions.
    std::string label = std::string(c.harness) + " " + c.form;
    if (c.error.empty()) {
      // Fatal, because the next line dereferences the result, which holds no argv after an error.
      ASSERT_TRUE(r) << label << ": " << r.error().message();
      EXPECT_EQ(*r, c.argv) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.error) << label;
    }
  }
}

// A harness would read an id with a leading dash as an option, and whitespace or control
// characters could split it into further words. The renderer refuses such ids with an error and
// does not try to clean or quote them.
TEST(RenderSessionArgv, IdsThatCouldBecomeFlagsOrSplitAreRefused) {
  struct Bad {
    const char* harness;
    const char* form;
    const char* session_id;
    const char* short_id;
    std::string detail;
  };
  const std::string why = ": an id may not begin with \"-\" or hold whitespace or control characters";
  const std::vector<Bad> cases = {
      {"claude", "interactive_resume", "--dangerously-skip-permissions", nullptr,
       "lane \"interactive_resume\" refuses session_id \"--dangerously-skip-permissions\"" + why},
      {"claude", "interactive_resume", "-x", nullptr, "lane \"interactive_resume\" refuses session_id \"-x\"" + why},
      {"claude", "interactive_resume", "a b", nullptr, "lane \"interactive_resume\" refuses session_id \"a b\"" + why},
      {"codex", "headless_resume", "id\n--yolo", nullptr,
       "lane \"headless_resume\" refuses session_id \"id\\n--yolo\"" + why},
      {"grok", "interactive_resume", "x\ty", nullptr, "lane \"interactive_resume\" refuses session_id \"x\\ty\"" + why},
      {"pi", "interactive_resume", "a\u00a0b", nullptr,
       "lane \"interactive_resume\" refuses session_id \"a\u00a0b\"" + why},
      {"claude", "interactive_attach", nullptr, "-rf", "lane \"interactive_attach\" refuses short_id \"-rf\"" + why},
      {"claude", "interactive_attach", nullptr, "ab\x01",
       "lane \"interactive_attach\" refuses short_id \"ab\\u{1}\"" + why},
  };
  for (const auto& c : cases) {
    auto r = packaged().render_session_argv_composed(c.harness, c.form, opt(c.session_id), opt(c.short_id), true);
    ASSERT_FALSE(r) << c.harness << " " << c.form;
    EXPECT_EQ(r.error().message(), field(c.harness, c.detail));
  }
  // An id inside the word is fine; only a leading dash reads as a flag.
  auto ok =
      packaged().render_session_argv_composed("claude", "interactive_resume", opt("abc-def_01.x"), std::nullopt, true);
  ASSERT_TRUE(ok);
  // The id is the last word of this lane's argv, after claude and --resume.
  EXPECT_EQ(ok->back(), "abc-def_01.x");
  // An id that a form does not use is never substituted, so it is not judged either.
  EXPECT_EQ(*packaged().render_session_argv_composed("claude", "headless_create", opt("-x"), std::nullopt, true),
            Strings{"claude"});
}

// Without an id, a create lane leaves out the placeholder token, and the token before it only if
// that one is a flag. This is how claude with --session-id and an id shrinks to plain claude. The
// packaged rows do not cover the odd positions, so the test writes its own tokens.
TEST(RenderSessionArgv, CreateLaneDropsPlaceholderAndItsFlagOnly) {
  // A copy, so that the edits below do not reach the contract shared with the other tests.
  hc::HarnessContract c = packaged();
  auto& forms = c.harness.at("claude").resume_strategy.forms;
  // With the placeholder first there is no token before it to inspect, and the words after it must
  // survive.
  forms.at("interactive_create").tokens = {"{session_id}", "claude"};
  EXPECT_EQ(*c.render_session_argv_composed("claude", "interactive_create", std::nullopt, std::nullopt, true),
            Strings{"claude"});
  // Here the word before the placeholder is resume, which is no flag and stays. The flag after it,
  // --x, stays too, because only the preceding token can belong to the id.
  forms.at("interactive_create").tokens = {"claude", "resume", "{session_id}", "--x"};
  EXPECT_EQ(*c.render_session_argv_composed("claude", "interactive_create", std::nullopt, std::nullopt, true),
            (Strings{"claude", "resume", "--x"}));
  // A token that merely contains a placeholder passes through literally.
  forms.at("interactive_resume").tokens = {"claude", "--resume={session_id}"};
  EXPECT_EQ(*c.render_session_argv_composed("claude", "interactive_resume", std::string_view("S"), std::nullopt, true),
            (Strings{"claude", "--resume={session_id}"}));
}

// The free functions take no contract and answer from the packaged one. They differ in whether the
// lane's pre-exec command is folded in and in which ids they accept.
TEST(RenderSessionArgv, FreeOperationsOnThePackagedContract) {
  EXPECT_EQ(*hc::render_session_argv("claude", "interactive_resume", std::string_view("S")),
            (Strings{"claude", "--resume", "S"}));
  // Three words, because the composed form is sh, -c and a single string holding the whole command
  // line.
  EXPECT_EQ(hc::render_session_argv("codex", "interactive_resume", std::string_view("S"))->size(), 3u);
  // The raw variant leaves out the pre-exec step and returns the harness's own argv, ready for
  // more arguments to be added before compose_pre_exec wraps it.
  EXPECT_EQ(*hc::render_session_argv_raw("codex", "interactive_resume", std::string_view("S")),
            (Strings{"codex", "resume", "S", "--remote", "unix://"}));
  EXPECT_EQ(*hc::render_session_argv_with_ids("claude", "interactive_attach", std::nullopt, std::string_view("ab12")),
            (Strings{"claude", "attach", "ab12"}));
  // A lane without a pre-exec command gets its argv back unchanged, with no shell around it.
  EXPECT_EQ(*hc::compose_pre_exec("claude", "interactive_resume", {"claude", "--resume", "S"}),
            (Strings{"claude", "--resume", "S"}));
  // Extra arguments pass through the same quoting as the rendered ones, so the double quotes in
  // the model setting and the apostrophe in the last word reach the harness intact.
  EXPECT_EQ(*hc::compose_pre_exec("codex", "interactive_resume", {"codex", "resume", "S", "-c", "model=\"o\"", "it's"}),
            (Strings{"sh", "-c",
                     "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 'S' '-c' "
                     "'model=\"o\"' 'it'\\''s'"}));
  // The lane is looked up even when argv is empty, so a misspelt lane is an error. The text member
  // lacks the "harness capability contract: " prefix that message() puts in front.
  EXPECT_EQ(hc::compose_pre_exec("codex", "nolane", {}).error().text,
            "harness \"codex\" field \"resume_strategy\": no lane \"nolane\"");
  // No pre-exec command is a successful empty list, not an error.
  EXPECT_EQ(*packaged().form_pre_exec("claude", "interactive_resume"), Strings{});
}

// Each word is put in single quotes, even when it has no special characters, so a shell reads back
// exactly the words given.
TEST(ShJoin, QuotesEveryWord) {
  EXPECT_EQ(hc::sh_join({}), "");
  // An empty word needs its pair of quotes, or the shell would drop it and shift the arguments
  // after it.
  EXPECT_EQ(hc::sh_join({""}), "''");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // is written, and the quoting opens again: 'it' then \' then 's'.
  EXPECT_EQ(hc::sh_join({"it's"}), "'it'\\''s'");
  // Inside single quotes the shell expands nothing, so $HOME, the backslash and the double quotes
  // need no escaping of their own.
  EXPECT_EQ(hc::sh_join({"a b", "$HOME", "back\\slash", "\"q\""}), "'a b' '$HOME' 'back\\slash' '\"q\"'");
}
