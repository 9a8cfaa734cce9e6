/*
 * Exercises the acceptance-evidence gate from plan text to final verdict. The parser tests turn a
 * parsed field or probe list into one line of text and compare it with the expected wording; the
 * runner tests start real shell commands under time limits; the last groups drive probe-run and
 * the stop hook's evaluation on plans written into the test tree. Messages, key order and exit
 * codes are compared literally, so rewording an answer in the gate breaks a test here. Several
 * tests leave files in `t::tree()` that their later lines reuse, so the order of statements inside
 * a test matters.
 */
#include "gates/acceptance/acceptance.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::acceptance_evidence {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using namespace std::chrono_literals;

// Wraps `body` in front matter that opens and closes with `---`. `body` has to end in a newline,
// or the closing dashes would join its last line and the header would have no end, which the
// parser reads as an absent field.
std::string fm(const std::string& body) { return "---\ntitle: x\n" + body + "---\n# body\n"; }

std::string state_word(Decl d) { return d == Decl::absent ? "absent" : d == Decl::declared ? "declared" : "unparseable"; }

// Flattens a parsed field to one comparable line, such as `declared required AC-1=done_probes[0]`.
// Bindings are printed in stored order, so the expected strings also pin that the plan's order is
// kept.
std::string describe(const EvidenceField& f) {
  std::string s = state_word(f.state);
  // For an absent or unparseable field the declaration is left out of the comparison, so these
  // tests say nothing about what `decl` holds then.
  if (f.state != Decl::declared) return s;
  s += f.decl.required ? " required" : " optional";
  for (const auto& b : f.decl.bindings) s += " " + b.ac + "=" + b.probe_key + "[" + std::to_string(b.index) + "]";
  return s;
}

TEST(AcceptanceEvidence, TheFieldReadsAsItsThreeWayRuleSays) {
  struct Case {
    std::string plan, want;
  };
  // The cases separate three outcomes: no field, a usable field, and a field that is there but
  // malformed. An empty `{}` or `[]` is still declared, while a key spelled `required :` or a
  // value `True` is malformed. The two long indexes sit on either side of the 64-bit unsigned
  // limit: 18446744073709551615 is the largest value that fits and is accepted, and one more is
  // unparseable instead of wrapping to 0. A leading plus sign is accepted when digits follow, so
  // `[+2]` reads as 2, but `[+]` alone does not.
  const std::vector<Case> cases = {
      {"no header\nacceptance_evidence: {}\n", "absent"},
      {"---\nacceptance_evidence: {}\nno closing line\n", "absent"},
      {fm("other: 1\n"), "absent"},
      {fm("acceptance_evidence: {}\n"), "declared optional"},
      {fm("acceptance_evidence: []\n"), "declared optional"},
      {fm("acceptance_evidence: yes\n"), "unparseable"},
      {fm("acceptance_evidence:\n  required: true\n  bindings:\n    AC-1: done_probes[0]\n    AC-4: close_probes[1]\n"),
       "declared required AC-1=done_probes[0] AC-4=close_probes[1]"},
      // Indentation is not looked at for the field's own line.
      {fm("nested:\n  acceptance_evidence:\n    required: false\n"), "declared optional"},
      {fm("acceptance_evidence:\n  required: True\n"), "unparseable"},
      {fm("acceptance_evidence:\n  required : true\n"), "unparseable"},
      {fm("acceptance_evidence:\n  required: true\n  required: true\n"), "unparseable"},
      {fm("acceptance_evidence:\n  AC-1: done_probes[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings: {}\n  AC-1: done_probes[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings: x\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[ 1]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[-1]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[+]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probe[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: DONE_PROBES[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[18446744073709551616]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[18446744073709551615]\n"),
       "declared optional AC-1=done_probes[18446744073709551615]"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[+2]\n"), "declared optional AC-1=done_probes[2]"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1 done_probes[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    : done_probes[0]\n"), "unparseable"},
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[0]\n    AC-1: close_probes[0]\n"), "unparseable"},
      // A remark after " #" is cut; a comment line and a blank line are skipped;
      // CRLF lines read as LF lines.
      {fm("acceptance_evidence:\r\n  # why\r\n\r\n  bindings:\r\n    AC-1: done_probes[1]  # the smoke test\r\n"),
       "declared optional AC-1=done_probes[1]"},
      // The first unindented line ends the field, whatever follows it.
      {fm("acceptance_evidence:\n  bindings:\n    AC-1: done_probes[0]\nnext: 1\n    AC-2: bogus\n"),
       "declared optional AC-1=done_probes[0]"},
      // Ids are taken verbatim, quotes and all.
      {fm("acceptance_evidence:\n  bindings:\n    \"AC-1\": close_probes[0]\n"),
       "declared optional \"AC-1\"=close_probes[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_acceptance_evidence(c.plan)), c.want) << c.plan;
}

// Unlike the overload for the evidence field, this one prints the probes whatever the state is. An
// expected `absent` or `unparseable` therefore also checks that the probe list came back empty.
std::string describe(const ProbeList& l) {
  std::string s = state_word(l.state);
  for (const auto& p : l.probes) s += " <" + p + ">";
  return s;
}

TEST(AcceptanceEvidence, ProbeListsReadInTheirInlineAndBlockForms) {
  struct Case {
    std::string plan, want;
  };
  // An inline list whose items are quoted is read by its quotes: `["echo a, b", c]` keeps the
  // comma inside the first item and drops the bare `c`. Without quotes it is split on commas and
  // blank pieces are dropped, so `[a, , b]` gives two probes and `[ , ]` gives none, which is
  // unparseable. An empty quoted item survives in an inline list but is dropped from a block list.
  // In the long block case the bare `-` at column zero ends the list, so `- later` is not read.
  // Four probes still parse, because the cap is applied by the callers.
  const std::vector<Case> cases = {
      {"done_probes: [\"echo ok\"]\n", "absent"},
      {fm("close_probes: [a]\n"), "absent"},
      {fm("done_probes: []\n"), "absent"},
      {fm("done_probes:\nnext: 1\n"), "unparseable"},
      {fm("done_probes:\n"), "unparseable"},
      {fm("done_probes: |\n  echo ok\n"), "unparseable"},
      {fm("done_probes: >\n  echo ok\n"), "unparseable"},
      {fm("done_probes: [a, b\n"), "unparseable"},
      {fm("done_probes: [ , ]\n"), "unparseable"},
      {fm("done_probes: [a, , b]\n"), "declared <a> <b>"},
      {fm("done_probes: [\"echo a, b\", c]\n"), "declared <echo a, b>"},
      {fm("done_probes: ['x', \"\"]\n"), "declared <x> <>"},
      {fm("done_probes: [\"a \\\"q\\\" \\t\"]\n"), "declared <a \"q\" t>"},
      {fm("done_probes: echo ok # kept\n"), "declared <echo ok # kept>"},
      {fm("done_probes: \"\"\n"), "unparseable"},
      {fm("done_probes: 'it''s'\n"), "declared <it's>"},
      {fm("done_probes:\n  # note\n\n  - \"say \\\"hi\\\"\\tnow\"\n  - 'it''s'\n  - \"\"\n  - true\n-\n  - later\n"),
       "declared <say \"hi\"\tnow> <it's> <true>"},
      {fm("done_probes:\n  - \"\"\n"), "unparseable"},
      // Only the first line naming the key counts; indentation is not looked at.
      {fm("  done_probes: [one]\ndone_probes: [two]\n"), "declared <one>"},
      {fm("done_probes:\n  - a\n  - b\n  - c\n  - d\n"), "declared <a> <b> <c> <d>"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_probes_for(c.plan, "done_probes")), c.want) << c.plan;
}

TEST(AcceptanceEvidence, ScalarsAndInlineListsUnquoteAsTheirRulesSay) {
  // The explicit length 10 is needed because the expected text holds a NUL after `a`; built from
  // the literal alone, the string would stop there. The ten characters are a, NUL, b, newline, c,
  // carriage return, d, backslash, e and a double quote.
  EXPECT_EQ(unquote_scalar("  \"a\\0b\\nc\\rd\\\\e\\\"\"  "), std::string("a\0b\nc\rd\\e\"", 10));
  EXPECT_EQ(unquote_scalar("\"x\\\""), "x\\");  // a backslash that is the last inner character stays
  EXPECT_EQ(unquote_scalar("'a''b'"), "a'b");
  // A lone quote character has no partner to close it, so it stays as it is instead of becoming an
  // empty string.
  EXPECT_EQ(unquote_scalar("\""), "\"");
  EXPECT_EQ(unquote_scalar(" plain "), "plain");
  // An escaped quote does not end the item, and an item whose closing quote is missing runs to the
  // end of the text.
  EXPECT_EQ(split_inline_list("'a\\'b', \"c"), (std::vector<std::string>{"a'b", "c"}));
  EXPECT_EQ(split_inline_list("'a\\nb'"), (std::vector<std::string>{"anb"}));  // no escape letter is translated
  // Text between quoted items is dropped, while an empty quoted item keeps its place.
  EXPECT_EQ(split_inline_list(" 'x' junk \"\" "), (std::vector<std::string>{"x", ""}));
}

TEST(AcceptanceEvidence, TheBindingsCheckNamesTheFirstFault) {
  // Indexes count from zero, so with 3 probes the index 3 is the first one out of range; the check
  // below with index 2 covers the last valid one.
  EXPECT_EQ(validate_bindings({{"AC-1", "done_probes", 3}}, 3),
            "acceptance_evidence binds AC-1 to done_probes[3], but done_probes declares 3 probe(s): the bound probe "
            "is missing");
  // The list holds two faults, a repeated AC-1 and an AC-2 index far past the 2 probes. The repeat
  // comes first in the list and is the one reported.
  EXPECT_EQ(validate_bindings({{"AC-1", "close_probes", 0}, {"AC-1", "close_probes", 1}, {"AC-2", "close_probes", 9}}, 2),
            "acceptance_evidence binds AC-1 more than once: one criterion, one terminal");
  EXPECT_EQ(validate_bindings({{"AC-1", "done_probes", 2}}, 3), std::nullopt);
  EXPECT_EQ(undeterminable_marker("over-cap").dump(), R"({"_undeterminable":"over-cap"})");
}

// Runs a command in the test tree. The 60 second default is far above what the quick commands
// need, so tests that want a timeout pass their own short limit.
ProbeOutcome run(const std::string& cmd, std::chrono::nanoseconds timeout = 60s) {
  return run_probe(cmd, t::tree(), timeout);
}

TEST(ProbeRunner, EachOutcomeRendersItsStatusWord) {
  struct Case {
    std::string cmd, word, out;
  };
  // Exit status 0 is not enough for a pass: the command must also print something other than
  // blanks, so `true` and a whitespace-only `printf` are skips with empty output. Failing commands
  // keep what they printed. `false | echo ok` shows the pipe rule: the last command succeeds and
  // prints, yet the status is taken from `false`.
  const std::vector<Case> cases = {
      {"echo ok", "pass", "ok\n"},
      {"true", "skip", ""},
      {"printf '  \\n\\t'", "skip", ""},
      {"printf '\\377\\376ok'", "skip", ""},  // not UTF-8: judged as printing nothing
      {"echo out; echo err >&2; exit 3", "fail:3", "out\n"},
      {"kill -9 $$", "fail:signal", ""},
      {"false | echo ok", "fail:1", "ok\n"},  // pipefail under bash
      {"echo ok | false", "fail:1", ""},
  };
  for (const auto& c : cases) {
    const ProbeOutcome o = run(c.cmd);
    EXPECT_EQ(o.render(), c.word) << c.cmd;
    EXPECT_EQ(o.out, c.out) << c.cmd;
  }
  // The table checks words and stdout; this run checks the fields behind them. `exited` tells a
  // real exit status from death by signal, and stderr is kept apart from stdout.
  const ProbeOutcome failed = run("echo err >&2; exit 3");
  EXPECT_TRUE(failed.exited);
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.err, "err\n");
}

TEST(ProbeRunner, OutputKeepsItsTailsOnCharacterBoundaries) {
  // Exactly 3000 one-byte characters, so the last 2000 can be kept without touching a character
  // boundary. The marker in front states both numbers and comes on top of the 2000 bytes.
  const ProbeOutcome big = run("head -c 3000 /dev/zero | tr '\\0' a");
  ASSERT_EQ(big.render(), "pass");
  EXPECT_EQ(big.out, "[jiv probe: truncated, last 2000 of 3000 bytes] " + std::string(2000, 'a'));
  // 1001 bytes, then 1000 two-byte characters: the cut at 3001 - 2000 = 1001
  // falls on a boundary; one byte more and it falls inside a character.
  const std::string e1000 = "for i in $(seq 1000); do printf '\\303\\251'; done";
  // 1001 bytes, then 1000 two-byte characters: the cut at 3001 - 2000 = 1001
  // falls on a boundary.
  const ProbeOutcome even = run("head -c 1001 /dev/zero | tr '\\0' a; " + e1000);
  // The marker is 48 bytes long when both counts have four digits, so `substr(48)` is the kept
  // output alone. Other sizes in these commands could change that offset.
  EXPECT_EQ(even.out.substr(0, 48), "[jiv probe: truncated, last 2000 of 3001 bytes] ");
  EXPECT_EQ(even.out.substr(48).size(), 2000u);
  // 1000 bytes, the characters, one byte: the cut falls inside a character and
  // moves on to the next one.
  const ProbeOutcome odd = run("head -c 1000 /dev/zero | tr '\\0' a; " + e1000 + "; printf b");
  EXPECT_EQ(odd.out.substr(0, 48), "[jiv probe: truncated, last 2000 of 3001 bytes] ");
  // The total is 1000 + 2000 + 1 = 3001 bytes, so the cut lands at offset 1001, the second byte of
  // the first two-byte character. Moving on to offset 1002 leaves 1999 bytes, fewer than the limit
  // and never more.
  EXPECT_EQ(odd.out.substr(48).size(), 1999u);
  EXPECT_EQ(odd.out.substr(48, 2), "\xC3\xA9");
  // Stderr has a smaller limit of 500 bytes and gets no marker. Here it is 2 + 499 = 501 bytes, so
  // the cut at offset 1 would split the two-byte character; the whole character is dropped and 499
  // bytes remain. The next check has exactly 500 bytes and keeps them all.
  const ProbeOutcome err = run("printf b; printf '\\303\\251' >&2; head -c 499 /dev/zero | tr '\\0' e >&2; exit 1");
  EXPECT_EQ(err.err, std::string(499, 'e'));
  EXPECT_EQ(run("printf b; head -c 500 /dev/zero | tr '\\0' e >&2; exit 1").err, std::string(500, 'e'));
}

/// The pid a probe wrote into `file`, once it is there.
pid_t pid_in(const fs::path& file) {
  // Waits up to 1000 * 10 ms = 10 seconds. Waiting for the newline, not just for the file, avoids
  // reading a pid that is only partly written.
  for (int i = 0; i < 1000 && t::read_file(file).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // If the wait ran out with no number in the file, `std::stoi` throws and the test fails here
  // instead of going on with a made-up pid.
  return static_cast<pid_t>(std::stoi(t::read_file(file)));
}

/// True once `pid` is gone or a zombie waiting for its reaper.
bool ended(pid_t pid) {
  // Polls for up to 500 * 10 ms = 5 seconds, since a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 500; ++i) {
    const std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
    // In `/proc/<pid>/stat` the state letter follows the command name in parentheses, so `) Z`
    // marks a zombie. A zombie counts as ended because it no longer runs; when it is reaped
    // depends on its parent, not on the runner.
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProbeRunner, ATimeOutKillsTheGroupAndABackgroundChildDiesWithTheProbe) {
  const fs::path pid = t::tree() / "bg.pid";
  // The command prints before it sleeps, so the empty output checked below comes from the timeout
  // rule and not from a silent command.
  const ProbeOutcome slow = run("echo started; sleep 30", 1s);
  EXPECT_EQ(slow.render(), "timeout");
  EXPECT_EQ(slow.detail, "timed out after 1s (killed)");
  EXPECT_EQ(slow.out, "");  // a killed probe's output is not reported

  // The background `sleep 30` inherits the probe's output pipes. The probe itself finishes at once
  // and must still pass, and the pid it saved lets the test see that the child was ended too, well
  // before its 30 seconds are up.
  const ProbeOutcome left = run("sleep 30 & echo $! > '" + pid.string() + "'; echo ok");
  EXPECT_EQ(left.render(), "pass");
  EXPECT_TRUE(ended(pid_in(pid)));
}

TEST(ProbeRunner, ADescendantThatLeftTheGroupDoesNotHoldTheRunner) {
  // It keeps the probe's pipes open past the probe's end and past its kill.
  const fs::path pid = t::tree() / "away.pid";
  // `setsid` puts the shell in a new session and so in a new process group, out of reach of a kill
  // aimed at the probe's group. `exec` keeps the same pid for the sleep, so the number in the file
  // stays right. The short sleep gives the child time to leave the group before the probe ends.
  const std::string away = "setsid sh -c 'echo $$ > \"" + pid.string() + "\"; exec sleep 60' & sleep 0.2; ";
  EXPECT_EQ(run(away + "echo ok").render(), "pass");
  ::kill(pid_in(pid), SIGKILL);
  // The old pid file must go before the second run. Otherwise `pid_in` would return at once with
  // the first pid, and the second detached sleep would be left running.
  fs::remove(pid);
  EXPECT_EQ(run(away + "sleep 30", 1s).render(), "timeout");
  ::kill(pid_in(pid), SIGKILL);
}

TEST(ProbeRunner, WithoutBashTheProbeRunsUnderShWithoutPipefail) {
  const fs::path only_sh = t::tree() / "only-sh";
  fs::create_directories(only_sh);
  fs::create_symlink("/bin/sh", only_sh / "sh");
  // Copied into a string because the pointer from `getenv` may become invalid once `setenv`
  // changes the same variable.
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", only_sh.c_str(), 1);
  // PATH belongs to the whole process, so it is changed for this one run and put back before the
  // checks. With a single `sh` link on it, bash cannot be found through PATH. The pipe then has
  // the status of its last command, so the command that is `fail:1` under bash passes here.
  const ProbeOutcome o = run("false | echo ok");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(o.render(), "pass");
  EXPECT_EQ(o.out, "ok\n");
}

// The working directory does not exist, so the command never starts. That is reported as blocked
// and not as a failure of the probe itself.
TEST(ProbeRunner, AMissingDirectoryIsABlockedSpawn) {
  const ProbeOutcome o = run_probe("echo ok", t::tree() / "nowhere", 60s);
  EXPECT_EQ(o.render(), "blocked:spawn");
  EXPECT_EQ(o.detail, "probe spawn failed: NotFound");
}

// probe-run, in process: the answer is compact JSON with its keys in order.
Json answer_of(const ProbeRun& r) { return Json::parse(r.output); }

// Writes `plan` to a fixed path and passes it relative to `--cwd` with an anchor, so each call
// also covers path resolution and the removal of `#AC-2`. A new call overwrites the previous plan;
// the file stays behind for later use in the same test.
ProbeRun probe_run(const std::string& plan, std::vector<std::string> extra = {}) {
  t::write_file(t::tree() / "docs" / "plan.md", plan);
  std::vector<std::string> args{"--cwd", t::tree().string(), "--plan", "docs/plan.md#AC-2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return decide_probe_run(args);
}

TEST(ProbeRun, EarlyAnswersComeBeforeAnyProbeRuns) {
  const std::string marker = (t::tree() / "ran").string();
  // The first probe of several plans creates the marker file. If the gate ran it before noticing
  // the fault, the file would exist and the check at the end of the loop would fail.
  const std::string touch = "touch '" + marker + "'; echo ok";
  struct Case {
    std::string plan;
    std::vector<std::string> extra;
    int code;
    bool declared;
    std::string reason;
  };
  const std::string required = "acceptance_evidence:\n  required: true\n";
  // Exit code 0 means nothing to prove, 1 means required evidence that is not armed, and 2 means a
  // declaration that cannot be used. The same `required: true` plan gives 1 for the default key
  // and 0 for `close_probes`. A malformed evidence field does no harm while no probe is declared,
  // but refuses once one is. In the last case 70 * 1024 = 71680 `#` characters are added to a plan
  // with a readable `[x]`; it is answered as declared but unreadable, not as absent.
  const std::vector<Case> cases = {
      {fm(required), {}, 1, false,
       "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no probe under this key "
       "is bound to a criterion (unarmed)"},
      {fm(required), {"--key", "close_probes"}, 0, false, "no probes declared"},
      {fm("acceptance_evidence: yes\n"), {}, 0, false, "no probes declared"},
      {fm("done_probes:\n"), {}, 2, true, "`done_probes` declared but no probe could be read from it"},
      {fm("done_probes:\n  - " + touch + "\n  - b\n  - c\n  - d\n"), {}, 2, true, "4 probes declared; cap is 3"},
      {fm("done_probes: [\"" + touch + "\"]\nacceptance_evidence: yes\n"), {}, 2, true,
       "acceptance_evidence declared but it could not be parsed (use `required:` plus a `bindings:` map of AC id to "
       "`done_probes[n]`/`close_probes[n]`)"},
      {fm("close_probes:\n  - " + touch + "\n  - b\n  - c\nacceptance_evidence:\n  bindings:\n    AC-1: close_probes[3]\n"),
       {"--key", "close_probes"}, 2, true,
       "acceptance_evidence binds AC-1 to close_probes[3], but close_probes declares 3 probe(s): the bound probe is "
       "missing"},
      {fm("done_probes: [x]\n" + std::string(70 * 1024, '#') + "\n"), {}, 2, true,
       "`done_probes` declared but no probe could be read from it"},
  };
  for (const auto& c : cases) {
    const ProbeRun r = probe_run(c.plan, c.extra);
    EXPECT_EQ(r.code, c.code) << c.plan.substr(0, 120);
    const Json a = answer_of(r);
    EXPECT_EQ(a["declared"], c.declared) << c.plan.substr(0, 120);
    // `passed` has to agree with the exit code in every case, so a caller may rely on either one.
    EXPECT_EQ(a["passed"], c.code == 0);
    EXPECT_EQ(a["reason"], c.reason) << c.plan.substr(0, 120);
    EXPECT_EQ(a["results"], Json::array());
    EXPECT_FALSE(fs::exists(marker)) << c.plan.substr(0, 120);
  }
  // `--plan` comes last with no value, which counts as not given. The whole text is compared, so
  // this also pins the key order, and it shows that the chosen key is echoed even when the
  // arguments are refused.
  EXPECT_EQ(decide_probe_run({"--key", "close_probes", "--plan"}).output,
            R"({"key":"close_probes","declared":false,"passed":false,"results":[],"acceptance_coverage":[],)"
            R"("reason":"--plan is required"})");
  // The reason names the path without `#x`, because the anchor is cut before the file is opened.
  const ProbeRun missing = decide_probe_run({"--plan", (t::tree() / "none.md#x").string()});
  EXPECT_EQ(answer_of(missing)["reason"], "plan " + (t::tree() / "none.md").string() + " unreadable: No such file or directory");
  EXPECT_EQ(missing.code, 2);
}

TEST(ProbeRun, ProbesRunInOrderAndTheReasonNamesTheFirstShortfall) {
  struct Case {
    std::string body;
    int code;
    std::string reason;
    std::string coverage;  ///< the rows' "ac:status" in order
  };
  // When several things fall short, one reason is chosen. An unsatisfied criterion comes before
  // the bare probe message, and otherwise the first probe that did not pass is named. A failing
  // probe with no binding still fails the run, even though AC-1 is satisfied. A binding to
  // `close_probes` gives no row under the default key, so with `required: true` the run fails
  // although its probe passed.
  const std::vector<Case> cases = {
      {"done_probes:\n  - echo one\n  - echo two\n", 0, "every probe passed", ""},
      {"done_probes:\n  - 'true'\n  - exit 4\n", 1, "`true` exited 0 with no output - SKIP, not a pass", ""},
      {"done_probes:\n  - 'true'\n  - echo ok\nacceptance_evidence:\n  bindings:\n    AC-1: done_probes[0]\n    AC-2: "
       "done_probes[1]\n",
       1,
       "criterion AC-1 bound to done_probes[0] is not satisfied (unknown): `true` exited 0 with no output - SKIP, not "
       "a pass",
       "AC-1:unknown AC-2:satisfied"},
      {"done_probes:\n  - echo ok\n  - exit 2\nacceptance_evidence:\n  bindings:\n    AC-1: done_probes[0]\n", 1,
       "`exit 2` exited 2", "AC-1:satisfied"},
      {"done_probes:\n  - echo ok\nacceptance_evidence:\n  required: true\n  bindings:\n    AC-1: close_probes[0]\n", 1,
       "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no probe under this key "
       "satisfied a bound criterion",
       ""},
      {"done_probes:\n  - echo ok\nacceptance_evidence:\n  required: true\n  bindings:\n    AC-1: done_probes[0]\n", 0,
       "every probe passed", "AC-1:satisfied"},
  };
  for (const auto& c : cases) {
    const ProbeRun r = probe_run(fm(c.body));
    const Json a = answer_of(r);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(a["reason"], c.reason) << c.body;
    EXPECT_EQ(a["declared"], true);
    std::string rows;
    // Joins the rows into text such as `AC-1:unknown AC-2:satisfied`, so that one comparison
    // covers both the statuses and their order.
    for (const auto& row : a["acceptance_coverage"])
      rows += (rows.empty() ? "" : " ") + row["ac"].get<std::string>() + ":" + row["status"].get<std::string>();
    EXPECT_EQ(rows, c.coverage) << c.body;
  }
  // The first probe already falls short, yet all three appear in the results, so a shortfall does
  // not stop the run. Death by signal has no exit status, hence `"code":null`, but the output
  // printed before it is kept. The trailing shell comment of the third command becomes its
  // `claim`.
  const ProbeRun three =
      probe_run(fm("done_probes:\n  - 'true'\n  - echo e >&2; echo o; kill -9 $$\n  - 'echo ok # the tree exists'\n"));
  EXPECT_EQ(three.output,
            R"({"key":"done_probes","declared":true,"passed":false,"results":[)"
            R"({"cmd":"true","verdict":"SKIP","claim":null,"stdout":""},)"
            R"({"cmd":"echo e >&2; echo o; kill -9 $$","verdict":"FAIL","claim":null,"code":null,"stdout":"o\n","stderr":"e\n"},)"
            R"({"cmd":"echo ok # the tree exists","verdict":"PASS","claim":"the tree exists","stdout":"ok\n"}],)"
            R"("acceptance_coverage":[],"reason":"`true` exited 0 with no output - SKIP, not a pass"})");
  // Reuses the plan written by the call just above, so it must stay after it. The plan path is
  // absolute because `--cwd` names a directory that does not exist: the plan can still be read,
  // and what fails is starting the probe.
  const Json blocked = answer_of(decide_probe_run({"--plan", (t::tree() / "docs" / "plan.md").string(), "--cwd",
                                                   (t::tree() / "gone").string()}));
  EXPECT_EQ(blocked["results"][0]["why"], "probe spawn failed: NotFound");
  EXPECT_EQ(blocked["reason"], "`true` BLOCKED: probe spawn failed: NotFound");
}

TEST(ProbeRun, TheCoverageRowsFollowTheStatusWords) {
  // Bindings point into `ran` by position. F belongs to the other key and G points past the five
  // commands that ran, so neither gets a row.
  const std::vector<AcceptanceBinding> b = {{"A", "close_probes", 0}, {"B", "close_probes", 1}, {"C", "close_probes", 2},
                                            {"D", "close_probes", 3}, {"E", "close_probes", 4}, {"F", "done_probes", 0},
                                            {"G", "close_probes", 9}};
  // A word starting with `fail:` becomes `failed`, while a timeout or a blocked probe proves
  // nothing either way and becomes `unknown`. The word `odd` is not a known status, so D has no
  // row at all.
  const std::vector<std::pair<std::string, std::string>> ran = {
      {"a", "fail:signal"}, {"b", "timeout"}, {"c", "blocked:wait"}, {"d", "odd"}, {"e", "pass"}};
  std::string got;
  for (const auto& r : acceptance_coverage(b, "close_probes", ran)) got += r.dump() + "\n";
  EXPECT_EQ(got,
            R"({"ac":"A","probe":"close_probes[0]","cmd":"a","status":"failed","terminal":"close"})"
            "\n"
            R"({"ac":"B","probe":"close_probes[1]","cmd":"b","status":"unknown","terminal":"close"})"
            "\n"
            R"({"ac":"C","probe":"close_probes[2]","cmd":"c","status":"unknown","terminal":"close"})"
            "\n"
            R"({"ac":"E","probe":"close_probes[4]","cmd":"e","status":"satisfied","terminal":"close"})"
            "\n");
}

// The stop hook's evaluation.
DoneProbeEvaluation done(const std::optional<std::string>& plan = std::nullopt,
                         const std::optional<ConfiguredProbes>& configured = std::nullopt,
                         const std::string& session = "s-1") {
  // The journal is always `events.jsonl` in the tree, which need not exist. A test that wants a
  // history writes that file first.
  return evaluate_done_probes(plan, configured, t::tree(), t::tree() / "events.jsonl", session, 60s);
}

std::string kind_word(const DoneProbeEvaluation& e) {
  using K = DoneProbeEvaluation::Kind;
  return e.kind == K::not_declared ? "not-declared" : e.kind == K::passed ? "passed" : "refused";
}

TEST(DoneProbes, UndeterminableCasesRefuseWithTheirMarker) {
  const std::string marker = (t::tree() / "ran").string();
  const std::string touch = "touch '" + marker + "'; echo ok";
  // This plan has a good probe list next to a malformed evidence field, so a refusal has to come
  // from the field and has to come before the probe could run.
  t::write_file(t::tree() / "p" / "bad-ev.md", fm("done_probes: [\"" + touch + "\"]\nacceptance_evidence: yes\n"));
  t::write_file(t::tree() / "p" / "bad-list.md", fm("done_probes: |\n"));
  t::write_file(t::tree() / "p" / "four.md", fm("done_probes: [a, b, c, d]\n"));
  // Two probes and a binding to index 2, the first index out of range.
  t::write_file(t::tree() / "p" / "past.md",
                fm("done_probes:\n  - " + touch + "\n  - b\nacceptance_evidence:\n  bindings:\n    AC-1: done_probes[2]\n"));
  t::write_file(t::tree() / "p" / "unarmed.md", fm("acceptance_evidence:\n  required: true\n"));
  struct Case {
    std::optional<std::string> plan;
    std::optional<ConfiguredProbes> configured;
    std::string marker, message;
  };
  // The marker command is the first of the four, so a cap applied only after three probes had run
  // would be caught by the marker file.
  const std::vector<std::string> four = {touch, "b", "c", "d"};
  // The cases follow the order in which the evaluation checks its sources: configuration, evidence
  // field, probe list, cap, bindings, and last the required flag with nothing to run. Messages
  // about the probe list quote the plan as it was given, anchor included.
  const std::vector<Case> cases = {
      {std::nullopt, ConfiguredProbes(std::string("it is a string, not an array of strings")),
       "unparseable-config-declaration",
       "done_probes undeterminable: config.toml declares `done_probes` but it is a string, not an array of strings"},
      // The configured cap is checked before the plan is read (this plan would refuse otherwise).
      {"p/bad-ev.md", ConfiguredProbes(four), "over-cap",
       "config.toml declares 4 done_probes; the cap is 3 per source (a probe list is a gate, not a test suite)"},
      {"p/bad-ev.md#AC-1", std::nullopt, "unparseable-acceptance-evidence",
       "acceptance_evidence undeterminable: the plan declares the field but it could not be parsed (use `required:` "
       "plus a `bindings:` map of AC id to `done_probes[n]`/`close_probes[n]`)"},
      {"p/bad-list.md#x", std::nullopt, "unparseable-declaration",
       "done_probes undeterminable: plan p/bad-list.md#x declares the field but no probe could be read from it (use a "
       "block list, or a single-line inline list)"},
      {"p/four.md", std::nullopt, "over-cap",
       "plan declares 4 done_probes; the cap is 3 per source (a probe list is a gate, not a test suite)"},
      {"p/past.md", std::nullopt, "invalid-acceptance-evidence",
       "acceptance_evidence binds AC-1 to done_probes[2], but done_probes declares 2 probe(s): the bound probe is "
       "missing"},
      {"p/unarmed.md", std::nullopt, "unarmed-required",
       "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no done_probes probe is "
       "bound to a criterion (unarmed)"},
  };
  for (const auto& c : cases) {
    const auto e = done(c.plan, c.configured);
    EXPECT_EQ(kind_word(e), "refused") << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.value, undeterminable_marker(c.marker)) << c.message;
  }
  // Checked once after the loop, which is enough because no case may create the file and nothing
  // removes it.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(DoneProbes, AnUnreadablePlanIsJudgedByThePriorFiresOfTheSession) {
  // Has to run before the journal is written below: no plan and no history means that nothing was
  // declared.
  EXPECT_EQ(kind_word(done()), "not-declared");
  // The first line is not JSON and must be stepped over, not end the search. Session s-2 has a map
  // with one probe; s-1 has an empty map and a null, neither of which counts as a declaration.
  t::write_file(t::tree() / "events.jsonl",
                "not json\n"
                R"({"ts":"2026-01-01T00:00:00Z","type":"loop_check","source":"hook","data":{"session_id":"s-2","done_probes":{"echo ok":"pass"}}})"
                "\n"
                R"({"ts":"2026-01-01T00:00:01Z","type":"loop_check","source":"hook","data":{"session_id":"s-1","done_probes":{}}})"
                "\n"
                R"({"ts":"2026-01-01T00:00:02Z","type":"loop_check","source":"hook","data":{"session_id":"s-1","done_probes":null}})"
                "\n");
  EXPECT_EQ(kind_word(done()), "not-declared");  // another session's probes, and no map of this one's
  EXPECT_EQ(kind_word(done({}, {}, "s-2")), "refused");
  EXPECT_EQ(done({}, {}, "s-2").message,
            "done_probes undeterminable: plan (unset) is unreadable but a prior fire declared probes; restore the plan "
            "doc");
  const auto gone = done("gone.md#AC-1", {}, "s-2");
  EXPECT_EQ(gone.value, undeterminable_marker("plan-unreadable"));
  EXPECT_EQ(gone.message,
            "done_probes undeterminable: plan gone.md#AC-1 is unreadable but a prior fire declared probes; restore the "
            "plan doc");
}

TEST(DoneProbes, ProbesOfBothSourcesRunAndEveryShortfallIsASentence) {
  // Both probes pass, but the plan requires evidence and binds no criterion, so the evaluation
  // still refuses. The value keeps the probe words next to the refusal.
  t::write_file(t::tree() / "p" / "req.md", fm("done_probes:\n  - echo a\n  - echo b\nacceptance_evidence:\n  required: true\n"));
  t::write_file(t::tree() / "p" / "two.md",
                fm("done_probes:\n  - exit 1\n  - 'true'\n  - echo shared\nacceptance_evidence:\n  bindings:\n    AC-1: "
                   "done_probes[0]\n    AC-2: done_probes[1]\n    AC-3: done_probes[2]\n"));
  t::write_file(t::tree() / "p" / "ok.md",
                fm("done_probes: [echo ok]\nacceptance_evidence:\n  required: true\n  bindings:\n    AC-1: done_probes[0]\n"));

  const auto req = done("p/req.md");
  EXPECT_EQ(kind_word(req), "refused");
  EXPECT_EQ(req.message,
            "done_probes failed - the shipped thing has no evidence of running: acceptance_evidence: the plan asserts "
            "runnable acceptance evidence is required, but no done_probes probe satisfied a bound criterion");
  EXPECT_EQ(req.value.dump(), R"({"echo a":"pass","echo b":"pass"})");

  // Stderr is added after a colon when there is some, and its trailing newline is trimmed. The
  // second command prints nothing, so its sentence ends at the exit status.
  const auto oops = done({}, ConfiguredProbes(std::vector<std::string>{"echo oops >&2; exit 2", "exit 2"}));
  EXPECT_EQ(oops.message,
            "done_probes failed - the shipped thing has no evidence of running: project probe `echo oops >&2; exit 2` "
            "exited 2: oops; project probe `exit 2` exited 2");

  const auto two = done("p/two.md", ConfiguredProbes(std::vector<std::string>{"echo shared", "sleep 0"}));
  // Sentences come in a fixed order: project probes, plan probes, then criteria. The passing `echo
  // shared` and the satisfied AC-3 add none. The binding indexes count plan probes alone, so
  // `done_probes[0]` is `exit 1` and not the project's first command.
  EXPECT_EQ(two.message,
            "done_probes failed - the shipped thing has no evidence of running: project probe `sleep 0` exited 0 with no "
            "output - SKIP, not a pass (a probe must emit its own positive marker); plan probe `exit 1` exited 1; plan "
            "probe `true` exited 0 with no output - SKIP, not a pass (a probe must emit its own positive marker); "
            "criterion AC-1 bound to done_probes[0] is not satisfied (failed); criterion AC-2 bound to done_probes[1] "
            "is not satisfied (unknown)");
  // A command of both sources has one entry, where it first ran.
  EXPECT_EQ(two.value.dump(),
            R"({"echo shared":"pass","sleep 0":"skip","exit 1":"fail:1","true":"skip","_acceptance_coverage":[)"
            R"({"ac":"AC-1","probe":"done_probes[0]","cmd":"exit 1","status":"failed","terminal":"session"},)"
            R"({"ac":"AC-2","probe":"done_probes[1]","cmd":"true","status":"unknown","terminal":"session"},)"
            R"({"ac":"AC-3","probe":"done_probes[2]","cmd":"echo shared","status":"satisfied","terminal":"session"}]})");

  const auto ok = done("p/ok.md");
  EXPECT_EQ(kind_word(ok), "passed");
  EXPECT_EQ(ok.value.dump(),
            R"({"echo ok":"pass","_acceptance_coverage":[)"
            R"({"ac":"AC-1","probe":"done_probes[0]","cmd":"echo ok","status":"satisfied","terminal":"session"}]})");
}

}  // namespace
}  // namespace jiv::acceptance_evidence
