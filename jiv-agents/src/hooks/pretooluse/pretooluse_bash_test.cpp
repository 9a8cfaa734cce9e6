/*
 * Runs the Bash pre-tool hook in-process through run_text and checks its exit code, printed JSON,
 * error text and journaled guard decisions. A test builds a payload with bash() or raw text,
 * points the hook at a tree of small Python guard scripts or clears the plugin roots, and sets the
 * preset through an EnvScope before it calls run_hook. The scope has to be alive during that call,
 * since the hook takes its settings from the environment. A pass prints exactly `{}` and a
 * newline; a refusal prints an object whose text reason_of extracts.
 */
#include "hooks/pretooluse/pretooluse_bash.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "gates/effect/effect_gate.h"
#include "gates/effect/effect_store.h"
#include "base/shell_lex/lexer.h"
#include "hooks/lead_guard/testing/spellings.h"
#include "hooks/core/testing/payload_spellings.h"
#include "journal/event_store/query.h"

namespace jiv::pretooluse_bash {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::EnvScope;
using testing::tree;
using testing::write_file;

struct Outcome {
  int code;
  std::string out, err;
};

// Both captures are ended before returning, because gtest allows one capture per stream at a time
// and a second run_hook would otherwise abort.
Outcome run_hook(const std::string& raw) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.code = run_text(raw);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// For a refusal only. On the pass output `{}` the missing member reads as null, and turning null
// into a string throws, so an unexpected pass fails the test instead of comparing as empty text.
std::string reason_of(const Outcome& o) {
  auto v = Json::parse(o.out);
  return v["reason"];
}

// A plugin tree whose guard scripts answer as given (python source of each).
fs::path plugin(const std::map<std::string, std::string>& scripts) {
  // Each map key becomes a file name under `hooks`, such as plugin/hooks/git-protection.py. A
  // later call with the same key replaces the script, which the table-driven test below relies on.
  fs::path root = tree() / "plugin";
  for (const auto& [name, body] : scripts) write_file(root / "hooks" / name, body);
  return root;
}

// Gives one "guard:decision" string per row, in the order the query returns them. A journal that
// cannot be read gives an empty list, so a comparison with a non-empty expectation still fails.
std::vector<std::string> guards_journaled(const fs::path& events) {
  std::vector<std::string> out;
  auto rows = event_store::query_events(events, event_store::EventQuery::of_types({"guard_decision"}));
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto v = Json::parse(r.line);
    out.push_back(v["data"]["guard"].get<std::string>() + ":" + v["data"]["decision"].get<std::string>());
  }
  return out;
}

// The working directory named here is not created by this function; the tests create `w`
// themselves first.
Json bash(const std::string& cmd) {
  return Json{{"tool_name", "Bash"},
              {"session_id", "s1"},
              {"cwd", (tree() / "w").string()},
              {"tool_input", {{"command", cmd}}}};
}

TEST(PreToolUseBash, StandardRunsItsGuardsAndJoinsRefusals) {
  fs::create_directories(tree() / "w");
  fs::path events = tree() / "ev" / "events.jsonl";
  // The script denies through the nested hookSpecificOutput form and quotes the command back,
  // which shows that the payload reached it on standard input.
  auto root = plugin({{"git-protection.py",
                       "import sys, json\np = json.load(sys.stdin)\n"
                       "print(json.dumps({'hookSpecificOutput': {'permissionDecision': 'deny', "
                       "'permissionDecisionReason': 'no force push: ' + p['tool_input']['command']}}))\n"}});
  EnvScope env(
      {{"JIV_REPO_ROOT", root.string()}, {"JIV_GUARD_PRESET", "standard"}, {"JIV_EVENTS_PATH", events.string()}});
  Outcome o = run_hook(bash("ls | head").dump());
  EXPECT_EQ(o.code, 0);
  std::string reason = reason_of(o);
  // rfind with position 0 is a prefix test. The script's refusal comes first, then a blank line,
  // then the built-in pipe guard's.
  EXPECT_EQ(reason.rfind("no force push: ls | head\n\n[jiv pipe guard] `ls | head` truncates", 0), 0u) << reason;
  // The list is compared whole, so it fixes the order of the rows too. The script's own deny has
  // no row among them.
  EXPECT_EQ(guards_journaled(events),
            (std::vector<std::string>{"pipe-guard:block", "effect-guard:allow", "refusal-streak:allow"}));
}

// The hook's shell guards give every spelling of a command the plain form's verdict.
TEST(PreToolUseBash, EverySpellingGetsThePlainFormsVerdict) {
  fs::create_directories(tree() / "w");
  // With every plugin root cleared no script can be found, so each verdict below comes from the
  // built-in guards alone.
  EnvScope env({{"JIV_REPO_ROOT", std::nullopt},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                {"CODEX_PLUGIN_ROOT", std::nullopt},
                {"JIV_GUARD_PRESET", "strict"},
                {"JIV_EVENTS_PATH", std::nullopt},
                {"CARGO_HOME", std::nullopt}});
  struct Case {
    std::string plain;
    // The fragments start at the backtick that closes the quoted command, so they match whichever
    // spelling the refusal quotes.
    std::string refusal;  // what the refusal says of the command, or empty for a pass
  } cases[] = {
      {"make 2>&1 | tail -3; echo rc=$?", "` reads `$?` right after a pipeline"},
      {"ls | head", "` truncates a count-or-existence read"},
      {"cp target/debug/jiv-agents ~/.cargo/bin/", "` writes a locally built binary onto the deployed"},
      {"set -o pipefail; make | tail -3; echo rc=$?", ""},
  };
  // Folds an outcome into one string: empty for a pass, the refusal's reason otherwise.
  auto verdict = [](const std::string& cmd) {
    Outcome o = run_hook(bash(cmd).dump());
    return o.out == "{}\n" ? std::string() : reason_of(o);
  };
  for (const auto& c : cases) {
    for (const auto& s : testing::shell_spellings(c.plain)) {
      std::string v = verdict(s);
      // Both checks are needed. Searching for an empty fragment succeeds in any text, so for a
      // case that should pass only this line catches a refusal.
      EXPECT_EQ(v.empty(), c.refusal.empty()) << s << "\n" << v;
      EXPECT_NE(v.find(c.refusal), std::string::npos) << s << "\n" << v;
    }
  }
  // One line says the shell guards let a command they cannot read pass.
  Outcome open = run_hook(bash("ls | head; echo 'x").dump());
  // The unclosed quote makes the command unreadable, so the `ls | head` that is refused above
  // passes here, and only the error stream tells.
  EXPECT_EQ(open.out, "{}\n");
  EXPECT_NE(open.err.find("pretooluse-bash: " + std::string(lead_guard::kUnreadable) + "\n"), std::string::npos)
      << open.err;
}

// Covers both answer forms, a script that fails and one that is silent. The nested
// permissionDecision outranks a top-level block, and a non-zero exit discards even a printed deny.
TEST(PreToolUseBash, ScriptAnswersAndFailuresAllowUnlessTheyDeny) {
  fs::create_directories(tree() / "w");
  struct Case {
    const char* name;
    std::string script;
    // Nothing here means the call must be allowed.
    std::optional<std::string> reason;
    // Text the error stream must contain; when empty, that stream is not checked.
    std::string err_has;
  } cases[] = {
      {"top-level block without a reason", "print('{\"decision\": \"block\"}')",
       "a Bash PreToolUse guard denied this command", ""},
      {"nested allow wins",
       "print('{\"decision\": \"block\", \"hookSpecificOutput\": {\"permissionDecision\": \"allow\"}}')", std::nullopt,
       ""},
      {"deny with exit 2", "import sys\nprint('{\"decision\": \"deny\"}')\nsys.exit(2)", std::nullopt,
       "git-protection.py exited exit status: 2; allowing\n"},
      {"nothing printed", "pass", std::nullopt, ""},
      {"stderr is passed on",
       "import sys\nsys.stderr.write('careful')\nprint('{\"decision\": \"deny\", \"reason\": \"r\"}')", "r", "careful"},
  };
  for (const auto& c : cases) {
    // Each script first reads its input to the end, so it cannot exit while the hook is still
    // writing the payload.
    auto root = plugin({{"git-protection.py", "import sys\nsys.stdin.read()\n" + c.script + "\n"}});
    // The preset is unset here, and the denying cases show that git-protection.py still runs then.
    EnvScope env(
        {{"JIV_REPO_ROOT", root.string()}, {"JIV_GUARD_PRESET", std::nullopt}, {"JIV_EVENTS_PATH", std::nullopt}});
    Outcome o = run_hook(bash("ls").dump());
    if (c.reason) {
      EXPECT_EQ(reason_of(o), *c.reason) << c.name;
    } else {
      EXPECT_EQ(o.out, "{}\n") << c.name;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(o.err.find(c.err_has), std::string::npos) << c.name << ": " << o.err;
    }
  }
}

TEST(PreToolUseBash, StrictRunsEveryScriptAndAMissingPluginRootIsSaid) {
  fs::create_directories(tree() / "w");
  // `Off` with a capital does not act as the `off` of the next test: all three scripts are still
  // tried.
  EnvScope env({{"JIV_REPO_ROOT", std::nullopt},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                {"CODEX_PLUGIN_ROOT", std::nullopt},
                {"JIV_GUARD_PRESET", "Off"},
                {"JIV_EVENTS_PATH", std::nullopt}});
  Outcome o = run_hook(bash("ls").dump());
  EXPECT_EQ(o.out, "{}\n");
  // Compared whole, so the order of the three lines is fixed and nothing else may be printed.
  EXPECT_EQ(o.err,
            "pretooluse-bash: plugin root unavailable; skipping bg-process-guard\n"
            "pretooluse-bash: plugin root unavailable; skipping git-protection guard\n"
            "pretooluse-bash: plugin root unavailable; skipping recursive-grep-guard\n");
}

TEST(PreToolUseBash, OffStillRunsTheEffectGateWhichFailsClosed) {
  fs::create_directories(tree() / "w");
  fs::path events = tree() / "ev" / "events.jsonl";
  // This script denies whatever it is given, so a pass below proves it was not run.
  auto root = plugin({{"git-protection.py", "import sys\nsys.stdin.read()\nprint('{\"decision\": \"deny\"}')\n"}});
  EnvScope env({{"JIV_REPO_ROOT", root.string()}, {"JIV_GUARD_PRESET", "off"}, {"JIV_EVENTS_PATH", events.string()}});
  Outcome ok = run_hook(bash("ls | head").dump());
  EXPECT_EQ(ok.out, "{}\n");  // no script, no pipe guard under "off"
  EXPECT_EQ(guards_journaled(events), (std::vector<std::string>{"effect-guard:allow"}));
  // A plain `ls` has no outside effect, so no store is opened for it.
  auto store = effect_gate::default_db_path(tree() / "w");
  // Fatal on failure, because the path is dereferenced from here on.
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(*store));
  // A file where the store's directory belongs makes the approvals store
  // unusable: a call that needs approval is refused, even under "off".
  write_file(store->parent_path(), "not a directory");
  Outcome refused = run_hook(bash("gws gmail send --to ops").dump());
  // The match stops at the opening parenthesis, so the cause that follows it is left open.
  EXPECT_NE(reason_of(refused).find("effect-guard: the approvals store is unreadable ("), std::string::npos)
      << refused.out;
}

TEST(PreToolUseBash, AnAllowedLaunchLeavesAPendingRecordAndARefusalNone) {
  fs::create_directories(tree() / "w");
  EnvScope env({{"JIV_REPO_ROOT", std::nullopt},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                {"JIV_GUARD_PRESET", "standard"},
                {"JIV_EVENTS_PATH", std::nullopt}});
  fs::path pending = tree() / "home" / ".jiv" / "agents" / "launches" / "pending";
  // The refused launch has to come first: after the allowed one the directory would already hold a
  // record and the check for none would fail.
  Outcome refused = run_hook(bash("codex exec hi | head; echo $?").dump());
  EXPECT_NE(refused.out, "{}\n");
  // A directory that is missing and one that is empty both count as no record.
  EXPECT_FALSE(fs::exists(pending) && !fs::is_empty(pending));
  Outcome allowed = run_hook(bash("codex exec 'fix the build'").dump());
  EXPECT_EQ(allowed.out, "{}\n");
  ASSERT_TRUE(fs::exists(pending));
  EXPECT_FALSE(fs::is_empty(pending));
}

TEST(PreToolUseBash, UnparsablePayloadStillReachesTheScripts) {
  fs::create_directories(tree() / "w");
  auto root =
      plugin({{"git-protection.py",
               "import sys, json\nraw = sys.stdin.read()\nprint(json.dumps({'decision': 'deny', 'reason': raw}))\n"}});
  EnvScope env(
      {{"JIV_REPO_ROOT", root.string()}, {"JIV_GUARD_PRESET", std::nullopt}, {"JIV_EVENTS_PATH", std::nullopt}});
  Outcome o = run_hook("  not json {");
  // The script returns its raw input as the reason, so equality shows that even the leading spaces
  // arrive unchanged.
  EXPECT_EQ(reason_of(o), "  not json {");
}

// Every spelling of a call that still says it gets the plain form's answer; one
// that cannot be read is judged by the built-in guards as they judge it (none
// refuses it) and says why, once.
TEST(PreToolUseBashSpellings, OddPayloadEncodingsGetThePlainFormsVerdict) {
  fs::create_directories(tree() / "w");
  EnvScope env({{"JIV_REPO_ROOT", std::nullopt},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                {"CODEX_PLUGIN_ROOT", std::nullopt},
                {"JIV_GUARD_PRESET", "standard"},
                {"JIV_EVENTS_PATH", std::nullopt}});
  // Under `standard` this is the whole error text of a readable call, so whatever follows it comes
  // from the odd payload.
  const std::string skipped = "pretooluse-bash: plugin root unavailable; skipping git-protection guard\n";
  const std::pair<const char*, bool> calls[] = {{"ls /tmp | head -3", true}, {"ls -la /tmp", false}};
  for (const auto& [command, refused] : calls) {
    Json plain = bash(command);
    // The plain form's outcome is the yardstick for the spellings. The assertions after it stop
    // the test if the yardstick itself is wrong.
    Outcome want = run_hook(plain.dump());
    ASSERT_EQ(want.out != "{}\n", refused) << want.out;
    ASSERT_EQ(want.err, skipped);
    for (const auto& s : testing::spellings_of(plain)) {
      SCOPED_TRACE(s.name + ": " + s.text);
      Outcome got = run_hook(s.text);
      EXPECT_EQ(got.code, 0);
      // A spelling that cannot be judged passes even when the plain form is refused, as `ls /tmp |
      // head -3` is.
      EXPECT_EQ(got.out, s.judged ? want.out : "{}\n");
      if (s.judged) {
        EXPECT_EQ(got.err, skipped);
        continue;
      }
      EXPECT_EQ(got.err.rfind(skipped + "jiv-agents hook pretooluse-bash: cannot read payload: ", 0), 0u) << got.err;
      // The first newline after the skipped-guard line must be the last character, so exactly one
      // more line was printed.
      EXPECT_EQ(got.err.find('\n', skipped.size()), got.err.size() - 1) << got.err;
    }
  }
}

}  // namespace
}  // namespace jiv::pretooluse_bash
