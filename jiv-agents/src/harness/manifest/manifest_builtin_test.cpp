// The built-in manifests, their lookup and override, the verdict JSON and the
// manifest-eval verb.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "harness/manifest/evaluate.h"
#include "harness/manifest/internal/packed.h"

namespace {

namespace m = jiv::manifest;
namespace t = jiv::testing;
namespace fs = std::filesystem;

// Checks the built-in manifests, the override lookup, the JSON verdict and the manifest-eval verb
// against expected values written out by hand. A golden table fixes the rules and their order, and
// screen samples then show which rule wins. Further tests compare the packed manifests with their
// TOML documents, feed damaged bytes to the reader, and place files in an override directory. The
// last test runs the real program and compares its exit code and both output streams.
m::Manifest builtin(std::string_view harness) {
  auto r = m::load_manifest(harness);
  EXPECT_TRUE(r && *r) << harness;
  // EXPECT_TRUE records a failure but does not stop, so an empty manifest is returned in place of
  // dereferencing a missing one.
  return r && *r ? std::move(**r) : m::Manifest{};
}

// Gives a region the short spelling used in the golden table, so BottomNonEmptyLines with 12 lines
// becomes "bottom(12)".
std::string region_text(const m::Region& r) {
  switch (r.kind) {
    case m::Region::Kind::WholeRecent: return "whole_recent";
    case m::Region::Kind::PromptBoxBody: return "prompt_box_body";
    case m::Region::Kind::OscTitle: return "osc_title";
    case m::Region::Kind::OscProgress: return "osc_progress";
    case m::Region::Kind::BottomNonEmptyLines: return "bottom(" + std::to_string(r.lines) + ")";
  }
  // Reached for a value outside the enumerators; the mark matches no golden row, so the comparison
  // would fail visibly.
  return "?";
}

// Per harness: its version, then each rule in evaluation order as
// "id state priority region" (with "skip" or "answer" marks).
const std::map<std::string, std::vector<std::string>>& golden() {
  // The map keeps its keys in byte order, the order promised for bundled_harnesses, so the names
  // can be compared as plain lists. The priorities fall within each row, which is the evaluation
  // order. The cline row also holds a negative priority, -10, and so checks that the sign survives
  // packing.
  static const std::map<std::string, std::vector<std::string>> g = {
      {"claude",
       {"v0", "osc_title_working working 1100 osc_title", "composer_working working 1050 bottom(12)",
        "transcript_viewer idle 1000 bottom(3) skip", "live_blocked_form blocked 980 bottom(8)",
        "permission_prompt blocked 960 bottom(8) answer", "live_prompt_box idle 950 prompt_box_body",
        "osc_title_idle idle 250 osc_title"}},
      {"codex",
       {"v0", "approval_prompt blocked 986 bottom(20) context answer", "trust_prompt blocked 985 bottom(10) answer",
        "auth_wall blocked 980 bottom(3)", "busy working 900 bottom(3)", "idle_prompt idle 100 bottom(3)"}},
      {"gemini",
       {"v0", "trust_prompt blocked 985 bottom(12) answer", "auth_wall blocked 980 bottom(3)",
        "busy working 900 bottom(3)", "idle_prompt idle 100 bottom(1)"}},
      {"agy", {"v0", "auth_wall blocked 980 bottom(3)", "busy working 900 bottom(3)", "idle_prompt idle 100 bottom(1)"}},
      {"opencode",
       {"v1", "permission_required blocked 300 whole_recent", "interrupt_hint_working working 110 whole_recent",
        "progress_bar_working working 100 whole_recent"}},
      {"pi", {"v1", "working_spinner working 900 bottom(6)", "idle_status_bar idle 100 bottom(3)"}},
      {"cursor-agent", {"v1", "idle_plan_build idle 100 bottom(8)"}},
      {"grok", {"v1", "waiting_for_response_working working 120 whole_recent", "idle_status_bar idle 10 whole_recent"}},
      {"zcode", {"v0"}},
      {"jivane", {"v0"}},
      {"amp", {"v1", "approval_footer blocked 300 whole_recent", "esc_cancel_working working 100 whole_recent"}},
      {"cline", {"v1", "tool_permission blocked 300 whole_recent", "default_cline_working working -10 whole_recent"}},
      {"copilot", {"v1", "selection_blocker blocked 300 whole_recent", "working_cancel_hint working 100 whole_recent"}},
      {"cursor",
       {"v1", "write_file_approval blocked 320 bottom(8)", "approval_prompt blocked 300 whole_recent",
        "stop_hint_working working 100 bottom(6)", "background_task_status_working working 95 bottom(5)",
        "spinner_working working 90 bottom(8)"}},
      {"devin",
       {"v1", "workspace_trust_prompt blocked 300 bottom(8)", "permission_prompt blocked 290 bottom(8)",
        "running_tools_footer working 200 bottom(8)", "guide_while_working working 190 bottom(6)",
        "tool_reading_timeout working 180 bottom(8)", "welcome_prompt_footer idle 120 bottom(8)",
        "live_prompt_footer idle 100 bottom(6)"}},
      {"droid",
       {"v1", "execute_selection_blocker blocked 300 whole_recent", "selection_menu_blocker blocked 290 bottom(8)",
        "spinner_stop_working working 110 whole_recent", "stop_hint_working working 100 whole_recent"}},
      {"hermes",
       {"v1", "dangerous_command_approval blocked 300 whole_recent", "interrupt_status_working working 100 whole_recent"}},
      {"kilo", {"v1", "opencode_permission blocked 300 whole_recent", "esc_interrupt_working working 100 whole_recent"}},
      {"kimi",
       {"v1", "current_approval_panel blocked 400 whole_recent", "question_panel blocked 390 whole_recent",
        "legacy_approval_panel blocked 300 whole_recent", "background_agent_status_working working 120 bottom(3)",
        "moon_spinner_working working 100 whole_recent", "braille_spinner_working working 90 whole_recent"}},
      {"kiro",
       {"v1", "tool_approval blocked 300 whole_recent", "subagent_approval blocked 290 whole_recent",
        "kiro_working_marker working 100 whole_recent", "tool_spinner_working working 90 whole_recent"}},
      {"qodercli",
       {"v1", "confirmation_or_input_blocker blocked 300 whole_recent", "cancel_hint_working working 100 whole_recent",
        "spinner_working working 90 whole_recent"}},
  };
  return g;
}

TEST(BuiltinManifests, EveryHarnessHasExactlyItsRules) {
  std::vector<std::string_view> names;
  for (const auto& [name, rules] : golden()) names.push_back(name);
  // Compares the whole list, so a harness that was added, dropped or misplaced in the built-in
  // table fails here.
  EXPECT_EQ(m::bundled_harnesses(), names);
  for (const auto& [name, want] : golden()) {
    const auto man = builtin(name);
    // Builds the line in the golden format. For claude the first two entries come out as "v0" and
    // "osc_title_working working 1100 osc_title".
    std::vector<std::string> got{"v" + std::to_string(man.min_engine_version)};
    for (const auto& r : man.rules)
      got.push_back(r.id + " " + r.state + " " + std::to_string(r.priority) + " " + region_text(r.region) +
                    (r.skip_state_update ? " skip" : "") + (r.context ? " context" : "") + (r.answer ? " answer" : ""));
    EXPECT_EQ(got, want) << name;
  }
  // Lookup is by exact name: a longer name, another case, a trailing space, the empty name and a
  // path all find nothing.
  for (const char* none : {"github-copilot", "Claude", "claude ", "", "../claude"}) {
    EXPECT_FALSE(m::bundled_manifest(none)) << none;
    auto r = m::load_manifest(none);
    // An unknown name has to be a successful result with no manifest in it, not an error, so both
    // layers are checked.
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
}

// The packed bytes have to rebuild what parsing the document gives, and bytes that were cut short
// or extended have to be refused.
TEST(BuiltinManifests, PackedFormsReadBackAsTheirDocumentsAndDamageIsRefused) {
  for (const auto& name : m::bundled_harnesses()) {
    ASSERT_OK_AND_ASSIGN(auto from_text, m::Manifest::parse(*m::bundled_manifest(name)));
    // The left side was read by unpack and the right side by the TOML parser, so the two paths
    // check each other.
    EXPECT_TRUE(m::detail::same(builtin(name), from_text)) << name;
  }
  const auto claude = builtin("claude");
  auto moved = builtin("claude");
  // Shows that same can say no: one priority differs, 1051 against 1050, while the order of the
  // rules stays as it was.
  moved.rules[1].priority += 1;
  EXPECT_FALSE(m::detail::same(claude, moved));
  auto resent = builtin("claude");
  // Rule 4 is permission_prompt, the one claude rule with an answer grammar; indexing another rule
  // here would dereference an empty optional. Its send mode is Digit, so DigitEnter makes a real
  // difference.
  resent.rules[4].answer->send = m::AnswerGrammar::Send::DigitEnter;
  EXPECT_FALSE(m::detail::same(claude, resent));

  const std::string packed = m::detail::pack(claude);
  // Tries every proper prefix, the empty one included. Each lacks at least one byte of a field
  // that must be read, so the reader runs out and the result is an error.
  for (std::size_t n = 0; n < packed.size(); ++n)
    EXPECT_FALSE(m::detail::unpack(std::string_view(packed).substr(0, n))) << n;
  // All fields read correctly here; the single byte left over is what makes unpack refuse the
  // input.
  EXPECT_FALSE(m::detail::unpack(packed + "x"));
}

// One sample screen and the id of the rule that should win on it; a title is given where the rule
// depends on one.
struct ScreenCase {
  std::string name, harness, screen;
  std::optional<std::string> title;
  std::optional<std::string> want;  ///< the winning rule; none for no match
};

// Feeds one screen at a time to the built-in manifest of its harness and compares the id of the
// winning rule. Several samples satisfy or nearly satisfy more than one rule, so they check the
// order of the rules as well as their patterns.
TEST(BuiltinManifests, ScreensOfEachHarnessGiveTheirRule) {
  // Ordinary shell output with no agent in it, used below to show that the rules do not fire on
  // unrelated text.
  const std::string shell = "$ ls -la\ntotal 8\ndrwxr-xr-x 2 me me 4096 .\n$ echo done\ndone\n$ \n";
  // A rounded box of three lines with the prompt mark inside, the shape from which the
  // prompt_box_body region is read.
  const std::string composer = "\u256d\u2500\u2500\u2500\u256e\n\u2502 \u276f fix the tests \u2502\n\u2570\u2500\u2500\u2500\u256f\n";
  // Near misses stand beside the hits. With "(END)" above a, b and c, the bottom(3) region holds
  // just those three lines, so transcript_viewer does not match. The codex approval without its
  // question fails on the context, although the options and the footer are there.
  const std::vector<ScreenCase> cases = {
      {"claude spinner title beats any screen", "claude", "Do you want to proceed?\n\u276f 1. Yes\nEsc to cancel\n",
       "\u280b Working", "osc_title_working"},
      {"claude half circle title", "claude", "", "\u25d1 x", "osc_title_working"},
      {"claude idle title over plain text", "claude", "plain text\n", "\u2733 Claude Code", "osc_title_idle"},
      {"claude composer hint beats the idle title", "claude", "thinking\nesc to interrupt\n", "\u2733 Claude Code",
       "composer_working"},
      {"claude queued messages", "claude", "Press up to edit queued messages\n", {}, "composer_working"},
      {"claude transcript viewer", "claude", "line\nmore\n(END)\n\n", {}, "transcript_viewer"},
      {"claude END above the last three lines", "claude", "(END)\na\nb\nc\n", {}, std::nullopt},
      {"claude prompt box", "claude", "history\n" + composer, {}, "live_prompt_box"},
      {"claude prompt box with a selection hint", "claude",
       "\u256d\u2500\u256e\n\u2502 \u276f 1. Yes \u2502\n\u2502 Enter to select \u2502\n\u2570\u2500\u256f\n", {},
       std::nullopt},
      {"claude nothing", "claude", shell, {}, std::nullopt},
      {"codex approval with its question", "codex",
       "Would you like to run the following command?\n$ rm -rf build\n\u203a 1. Yes, proceed\n  2. No\n"
       "Press enter to confirm or esc to cancel\n",
       {}, "approval_prompt"},
      {"codex approval without the question", "codex",
       "\u203a 1. Yes, proceed\n  2. No\nPress enter to confirm or esc to cancel\n", {}, std::nullopt},
      {"codex trust", "codex", "Do you trust the files in this folder?\n\u203a 1. Yes\n  2. No\n", {}, "trust_prompt"},
      {"codex busy", "codex", "\u2022 Working (3s)\n", {}, "busy"},
      {"codex idle prompt", "codex", "hello\n\u203a\n\n\n", {}, "idle_prompt"},
      {"codex ask placeholder", "codex", "\u203a Ask Codex to do anything\n", {}, "idle_prompt"},
      {"codex prompt with a numbered choice", "codex", "\u203a 1. Yes\n\u203a\n", {}, std::nullopt},
      {"gemini boxed trust", "gemini",
       "\u2502 Do you trust this folder? \u2502\n\u2502 \u25cf 1. Trust folder \u2502\n\u2502   2. Don't trust \u2502\n",
       {}, "trust_prompt"},
      {"gemini prompt mark and a tab", "gemini", "out\n> type here \u276f\t\n", {}, "idle_prompt"},
      {"agy sign-in", "agy", "Login required\n", {}, "auth_wall"},
      {"opencode permission", "opencode", "\u25b3 Permission required\nbash: ls\n", {}, "permission_required"},
      {"opencode progress", "opencode", "\u25a0\u25a0\u2b1d\u2b1d\n", {}, "progress_bar_working"},
      {"opencode named interrupt", "opencode", "OpenCode 1.2  ESC again to interrupt\n", {}, "interrupt_hint_working"},
      {"pi spinner", "pi", "\u280b Working...\n", {}, "working_spinner"},
      {"pi status bar", "pi", "~/src\n$0.12 (sub) 40%/200k (auto)\n", {}, "idle_status_bar"},
      {"cursor-agent placeholder", "cursor-agent", "\u2192 Plan, search, build anything\n", {}, "idle_plan_build"},
      {"grok status bar only", "grok", "Shift+Tab:mode  Ctrl+x:shortcuts\n", {}, "idle_status_bar"},
      {"grok waiting", "grok", "Waiting for response\u2026 Esc:cancel\nShift+Tab:mode Ctrl+x:shortcuts\n", {},
       "waiting_for_response_working"},
      {"zcode never", "zcode", "\u276f\nesc to interrupt\n", {}, std::nullopt},
      {"jivane never", "jivane", "\u276f\n", {}, std::nullopt},
      {"cline any text", "cline", "x", {}, "default_cline_working"},
      {"cline empty", "cline", "", {}, std::nullopt},
      {"cline tool question", "cline", "[act mode]\nexecute command?\nyes / no\n", {}, "tool_permission"},
      {"kilo permission", "kilo", "\u25b3 Permission required\n", {}, "opencode_permission"},
      {"kimi full moon", "kimi", "  \n  \U0001F315  \n\n", {}, "moon_spinner_working"},
      {"devin permission", "devin", "approve once\nselect\nconfirm\nesc cancel\n", {}, "permission_prompt"},
      {"devin approval hints keep the tools footer out", "devin",
       "approve once\nconfirm\nesc cancel\nrunning tools\nesc to interrupt\n", {}, std::nullopt},
      {"cursor spinner", "cursor", "  \u2819 Reading files\n", {}, "spinner_working"},
      {"cursor background tasks", "cursor", "  2 background tasks\n", {}, "background_task_status_working"},
      {"kiro tool spinner", "kiro", "\u25d4 Thinking\nesc to cancel\n", {}, "tool_spinner_working"},
      {"qodercli spinner", "qodercli", "\u280b  Planning the change\n", {}, "spinner_working"},
  };
  for (const auto& c : cases) {
    const auto man = builtin(c.harness);
    // The view refers to the string held in the case, which outlives the evaluation.
    std::optional<std::string_view> title;
    if (c.title) title = *c.title;
    auto r = m::evaluate_answerable(man, {c.screen, title, std::nullopt});
    // No match is turned into an empty optional, so it cannot be confused with a rule whose id is
    // empty.
    EXPECT_EQ(r ? std::optional<std::string>(r->rule_id) : std::nullopt, c.want) << c.name;
  }
  // Runs over the golden names, so a harness with no sample above still gets checked against the
  // plain shell screen.
  for (const auto& [name, rules] : golden()) {
    if (name == "cline") continue;  // any text at all is cline working
    EXPECT_FALSE(m::evaluate_answerable(builtin(name), {shell, std::nullopt, std::nullopt})) << name;
  }
}

// Follows one permission prompt through to the full JSON text, then checks verdicts without an
// answer, without a match and for an unknown harness.
TEST(BuiltinManifests, ClaudePermissionPromptIsAnswerableByDigit) {
  // The question, two options and the footer, without a final line feed, because the same text is
  // also the end of the fingerprint input.
  const std::string bottom = "Do you want to proceed?\n\u276f 1. Yes\n  2. No\nEsc to cancel";
  // The blank lines around the prompt are there to be dropped: the screen has six non-empty lines,
  // fewer than the eight that the rule asks for, so the region takes in all of them.
  const std::string screen = "$ make\nbuilding\n\n" + bottom + "\n\n";
  ASSERT_OK_AND_ASSIGN(auto verdict, m::evaluate_screen_json_with_osc("claude", screen, std::nullopt, std::nullopt));
  std::string fp;
  // The expected fingerprint is the BLAKE3 digest of the region text, with blank lines removed and
  // no trailing line feed. Its bytes are joined with commas, as the JSON array prints them. Any
  // change in how the region is cut or joined changes this value.
  for (auto b : jiv::digest::blake3("$ make\nbuilding\n" + bottom)) fp += (fp.empty() ? "" : ",") + std::to_string(b);
  // The comparison is on the exact text, so key order and spacing count. Keystrokes are byte
  // values: 49 is the character 1 and 50 is the character 2, with no Enter after them.
  // region_lines is the rule's own 8, not the six lines that were found.
  EXPECT_EQ(verdict, R"({"matched":true,"rule_id":"permission_prompt","state":"blocked","skip_state_update":false,)"
                     R"("answerable":{"prompt":"$ make\nbuilding\nDo you want to proceed?","options":[)"
                     R"({"idx":"1","label":"Yes","keystroke":[49]},{"idx":"2","label":"No","keystroke":[50]}],)"
                     R"("fingerprint":[)" + fp + R"(],"region_lines":8}})");

  // One more line turns the same screen into a selection form. live_blocked_form has priority 980
  // and is tried before permission_prompt at 960, so it wins.
  ASSERT_OK_AND_ASSIGN(auto form, m::evaluate_screen_json_with_osc("claude", screen + "Enter to select\n",
                                                                   std::nullopt, std::nullopt));
  // This rule has no answer grammar, so answerable is null although numbered options are still on
  // the screen.
  EXPECT_EQ(form, R"({"matched":true,"rule_id":"live_blocked_form","state":"blocked","skip_state_update":false,)"
                  R"("answerable":null})");
  // The transcript viewer is the claude rule that sets skip_state_update, so this verdict shows
  // the flag as true.
  ASSERT_OK_AND_ASSIGN(auto viewer, m::evaluate_screen_json_with_osc("claude", "(END)", std::nullopt, std::nullopt));
  EXPECT_EQ(viewer, R"({"matched":true,"rule_id":"transcript_viewer","state":"idle","skip_state_update":true,)"
                    R"("answerable":null})");
  // An empty screen is valid input and gives a verdict with the single key matched.
  ASSERT_OK_AND_ASSIGN(auto none, m::evaluate_screen_json_with_osc("codex", "", std::nullopt, std::nullopt));
  EXPECT_EQ(none, R"({"matched":false})");
  // The quote inside the name checks that the message escapes it, so the name stays readable
  // within its own quotes.
  auto unknown = m::evaluate_screen_json_with_osc("no\"such", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), R"(unknown harness "no\"such": no bundled readiness manifest)");
}

// Walks through the states of an override file in turn: absent, empty, valid, invalid, not UTF-8
// and not a regular file. In each state where a file exists, the built-in manifest must not be
// used in its place.
TEST(ManifestLoading, AnOverrideFileReplacesTheBuiltInOneWithoutFallback) {
  const fs::path dir = t::tree() / "manifests";
  fs::create_directories(dir);
  // Joins the rule ids for a quick comparison. An error, a missing manifest and one without rules
  // all give the empty string, so the cases below that need to tell them apart look at the result
  // itself.
  auto ids = [](const jiv::Result<std::optional<m::Manifest>, m::ManifestError>& r) {
    std::string out;
    if (r && *r)
      for (const auto& rl : (*r)->rules) out += rl.id + ",";
    return out;
  };
  // The directory exists but holds no codex.toml yet, so the built-in rules are expected.
  EXPECT_EQ(ids(m::load_manifest("codex", dir)), "approval_prompt,trust_prompt,auth_wall,busy,idle_prompt,");

  // An empty document is a valid manifest with no rules. It still replaces the built-in one, which
  // is how an override can switch off detection for a harness.
  t::write_file(dir / "codex.toml", "");
  auto empty = m::load_manifest("codex", dir);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->rules.empty());

  // A minimal complete rule, whose id occurs in no built-in manifest, so the result shows which
  // source was read.
  t::write_file(dir / "codex.toml", "[[rule]]\nid = 'mine'\nstate = 'idle'\npriority = 1\nregion = 'osc_title'\n"
                                    "gate = { contains = 'x' }\n");
  EXPECT_EQ(ids(m::load_manifest("codex", dir)), "mine,");
  // Without a directory the same name still gives the built-in rules, although the override file
  // is in place.
  EXPECT_EQ(ids(m::load_manifest("codex")), "approval_prompt,trust_prompt,auth_wall,busy,idle_prompt,");

  // A key that the format does not know is an error for the whole document; it lies outside any
  // rule, so the message names <root>.
  t::write_file(dir / "codex.toml", "rules = 1\n");
  auto invalid = m::load_manifest("codex", dir);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "rule <root>: missing or wrong-typed field 'unknown key 'rules''");

  // The byte ff cannot occur in UTF-8. It sits inside a comment, and the encoding is checked
  // before parsing, so the failure is of kind Io rather than a TOML error.
  t::write_file(dir / "codex.toml", std::string("# \xff\n"));
  auto not_utf8 = m::load_manifest("codex", dir);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, m::ManifestError::Kind::Io);
  // The prefix has to name the file; the reason after it is not compared.
  EXPECT_TRUE(not_utf8.error().message().starts_with("manifest io error for " + (dir / "codex.toml").string() + ": "))
      << not_utf8.error().message();

  // A directory bearing the override's name exists, so it does not count as missing. The result is
  // an error, although gemini has a built-in manifest to fall back on.
  fs::create_directories(dir / "gemini.toml");
  auto is_dir = m::load_manifest("gemini", dir);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().kind, m::ManifestError::Kind::Io);

  // A harness of one's own, and names that would reach outside the directory.
  t::write_file(dir / "mine.toml", "# none\n");
  // This name has no built-in manifest, so the value can come from the file alone; a document with
  // nothing but a comment is enough.
  auto mine = m::load_manifest("mine", dir);
  ASSERT_TRUE(mine && *mine);
  // This file and sub/x.toml are real, valid documents, so following either name would return a
  // manifest and fail the test.
  t::write_file(t::tree() / "outside.toml", "# would be read\n");
  fs::create_directories(dir / "sub");
  t::write_file(dir / "sub" / "x.toml", "# would be read\n");
  // The two names with a slash and the empty name are refused by the name check. The name ".."
  // passes it, because dots are allowed, but it leads to a file called "...toml" inside the
  // directory, which does not exist.
  for (const char* name : {"../outside", "sub/x", "..", ""}) {
    auto r = m::load_manifest(name, dir);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
}

// Runs the built program as a process, so flag parsing, reading standard input, the exit code and
// both streams are checked together.
TEST(ManifestEvalVerb, WordsStdinAndAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string input;
    int code;
    std::string out, err;
  };
  // Code 2 marks wrong usage and 1 a failure after the flags were accepted. An empty screen gives
  // 0, since no match is still a verdict. In the case of a title without a value, the bare second
  // flag clears the idle title set before it; were the first title kept, osc_title_idle would
  // match as it does in the case above.
  const std::vector<Case> cases = {
      {"no harness", {}, "", 2, "", "manifest-eval: --harness is required\n"},
      {"positional word", {"claude"}, "", 2, "", "manifest-eval: unknown flag claude\n"},
      {"help is a flag it does not know", {"--help"}, "", 2, "", "manifest-eval: unknown flag --help\n"},
      {"harness without value", {"--osc-title", "x", "-H"}, "", 2, "", "manifest-eval: --harness is required\n"},
      {"unknown harness", {"-H", "nosuch"}, "", 1, "",
       "manifest-eval: unknown harness \"nosuch\": no bundled readiness manifest\n"},
      {"invalid utf-8", {"-H", "codex"}, "\xc3\x28", 1, "",
       "manifest-eval: read stdin: stream did not contain valid UTF-8\n"},
      {"empty screen", {"-H", "codex"}, "", 0, "{\"matched\":false}\n", ""},
      {"idle title", {"--harness", "claude", "--osc-title", "\u2733 Claude"}, "plain\n", 0,
       "{\"matched\":true,\"rule_id\":\"osc_title_idle\",\"state\":\"idle\",\"skip_state_update\":false,"
       "\"answerable\":null}\n",
       ""},
      {"a title without value is none", {"--harness", "claude", "--osc-title", "\u2733 x", "--osc-title"}, "plain\n", 0,
       "{\"matched\":false}\n", ""},
      {"later harness wins, values may look like flags", {"-H", "nosuch", "--harness", "pi", "--osc-progress", "--x"},
       "\u280b Working...\n", 0,
       "{\"matched\":true,\"rule_id\":\"working_spinner\",\"state\":\"working\",\"skip_state_update\":false,"
       "\"answerable\":null}\n",
       ""},
  };
  for (const auto& c : cases) {
    // The first word is the path of the program and the second the verb; the words of the case
    // follow as separate arguments, so no shell quoting is involved.
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "manifest-eval"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    t::RunOptions o;
    o.input = c.input;
    auto r = t::run(argv, o);
    // These checks do not stop the loop, so one run reports the failing cases by name.
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
