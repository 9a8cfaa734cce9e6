/*
 * Checks the one-line notices of the agent verbs at two levels. The first tests build outcomes by
 * hand and compare the rendered text, so they start no process. The VerbRuns tests run real
 * children: answer files and knobs in a fake directory steer what the child prints, its exit
 * status and whether it hangs, and the child logs its arguments and environment there for the test
 * to read back. Answers and knobs have to be written before the run they steer, and log entries
 * are found by run order.
 */
#include "mux/agents/agent_actions.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::mux_agents::agent_actions {
namespace {

using namespace std::chrono_literals;
namespace t = jiv::testing;

// Fills the first three members by position; timed_out and unavailable keep their false defaults.
AgentVerbOutput ran(bool success, std::string out, std::string err) { return {std::move(out), std::move(err), success}; }
// Positional too: the last three values are success, timed_out and unavailable, so reordering
// those members would silently change what this and the next helper mean.
AgentVerbOutput timed_out() { return {{}, {}, false, true, false}; }
AgentVerbOutput unavailable() { return {{}, {}, false, false, true}; }

TEST(AgentVerbNotices, StopAndRemoveReadTheirRunsOutcome) {
  struct Case {
    const char* what;
    std::string verb;
    AgentVerbOutput run;
    std::string want;
  };
  // The wanted texts fix the precedence: the flags and the status are read before the streams. A
  // successful stop ignores both streams, and a refused rm ignores the "removed row ada" on its
  // standard output. Blank standard error leaves no trailing colon. Dropping ESC still leaves its
  // printable rest, hence "[31msecond".
  const std::vector<Case> cases = {
      {"stop timed out", "stop", timed_out(), "stop ada: timed out"},
      {"stop unavailable", "stop", unavailable(), "stop ada: unavailable"},
      {"stop succeeded whatever it printed", "stop", ran(true, "bye\n", "warn\n"), "stopped ada"},
      {"stop failed with blank stderr", "stop", ran(false, "", "  \n\t\n"), "stop ada: failed"},
      {"stop failed with one line", "stop", ran(false, "", "  no such agent\n"), "stop ada: failed: no such agent"},
      // A notice is one line: the child's lines are joined and its controls dropped.
      {"stop failed with several lines", "stop", ran(false, "", "first\n\n\x1b[31msecond\r\n"),
       "stop ada: failed: first / [31msecond"},
      {"rm's success without a line", "rm", ran(true, "\n \n", ""), "removed ada"},
      {"rm's success reads its last line", "rm", ran(true, "scanning\nremoved row ada\r\n\n  \n", ""),
       "removed ada (removed row ada)"},
      {"rm timed out", "rm", timed_out(), "rm ada: timed out"},
      {"rm refused", "rm", ran(false, "removed row ada\n", "refused: live\n"), "rm ada: failed: refused: live"},
  };
  for (const auto& c : cases) {
    // The rm rows go through measure_remove_notice, which also has to produce the timed-out and
    // failed texts, with "rm" as the verb.
    const std::string got = c.verb == "rm" ? measure_remove_notice("ada", c.run) : render_agent_verb(c.verb, "ada", c.run);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Packs an exit code as a raw wait status, where the code sits in the second byte: exited(1) gives
// 256. A bare 1 would read as death by signal 1.
bounded_cmd::Output exited(int code, std::string out, std::string err) {
  return {code << 8, std::move(out), std::move(err)};
}

TEST(AgentVerbNotices, RenameAndMailReadTheFirstLineOfTheStreamTheirStatusPointsAt) {
  using R = Result<bounded_cmd::Output, bounded_cmd::Error>;
  // A raw signal number in the low bits is the wait status of a killed child. The final true marks
  // the kill as the time-out's, which is what turns the notice into "timed out".
  bounded_cmd::Output killed{SIGKILL, {}, {}, true};
  // The error's own text names another path than the cases expect: with an errno set, the notice
  // takes the program from its argument and the reason from the errno.
  const R missing = Err(bounded_cmd::Error{ENOENT, "spawn /x/jiv-agents: No such file or directory"});
  struct Case {
    const char* what;
    R run;
    std::string rename, mail;
  };
  // Failure reads standard error and success reads standard output, never the other stream:
  // "ignored" and "noise" appear in no notice. A line holding only controls counts as blank, so
  // "name taken" is found on the third line. The silent fallbacks differ, "refused" for rename and
  // "failed" for mail.
  const std::vector<Case> cases = {
      {"timed out", killed, "rename ada: timed out", "mail ada: timed out"},
      {"could not start", missing,
       "rename ada: spawning /x/prog failed: No such file or directory (kind NotFound, errno Some(2))",
       "mail ada: spawning /x/prog failed: No such file or directory (kind NotFound, errno Some(2))"},
      {"refused with a blank first line", exited(1, "", "\n\x01\x7f\nname taken\n"), "name taken", "name taken"},
      {"refused silently", exited(3, "ignored\n", ""), "rename ada: refused", "mail ada: failed"},
      {"succeeded silently", exited(0, " \n", "noise\n"), "renamed ada -> bea", "mailed ada"},
      {"succeeded with a line", exited(0, "\nok: done\nmore\n", ""), "ok: done", "ok: done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename_notice("/x/prog", "ada", "bea", c.run), c.rename) << c.what;
    EXPECT_EQ(mail_notice("/x/prog", "ada", c.run), c.mail) << c.what;
  }
  EXPECT_EQ(spawn_failure_text("reap", "p", bounded_cmd::Error{EACCES, "x"}),
            "reap: spawning p failed: Permission denied (kind PermissionDenied, errno Some(13))");
  // Errno 0 means there is no system error to describe, so here the error's own text is shown and
  // the errno reads None.
  EXPECT_EQ(spawn_failure_text("reap", "p", bounded_cmd::Error{0, "output reader panicked"}),
            "reap: spawning p failed: output reader panicked (kind Other, errno None)");
}

TEST(AgentVerbNotices, MailTextLosesItsControlsAndKeepsWithinItsLength) {
  struct Case {
    const char* what;
    std::string typed;
    // Both alternatives are the same type, so a value must be built with in_place_index and read
    // by index; the type alone would be ambiguous.
    std::variant<std::string, std::string> want;  // index 0: the text, 1: the refusal
  };
  // Two UTF-8 bytes for one character, so the filter must work on decoded characters; removing
  // single bytes in the C1 range could break other characters.
  const std::string c1 = "\xc2\x85";  // NEL
  // The limit counts characters after the controls are dropped: 399 letters and "é" are 401 bytes
  // but 400 characters and pass, as do 400 letters with two line feeds. The literal after \x7f is
  // split because the following "b" would otherwise be taken as another hex digit.
  const std::vector<Case> cases = {
      {"blanks only", " \n\t \r\n", std::variant<std::string, std::string>(std::in_place_index<1>, "message is empty")},
      {"an embedded line feed is removed, not replaced", "  hello\nworld  ",
       std::variant<std::string, std::string>(std::in_place_index<0>, "helloworld")},
      {"DEL, ESC and C1 go; other characters stay", "a\x7f" "b\x1b" + c1 + "c é",
       std::variant<std::string, std::string>(std::in_place_index<0>, "abc é")},
      {"400 characters", std::string(399, 'a') + "é",
       std::variant<std::string, std::string>(std::in_place_index<0>, std::string(399, 'a') + "é")},
      {"401 letters", std::string(401, 'a'),
       std::variant<std::string, std::string>(std::in_place_index<1>, "message too long")},
      {"controls do not count", std::string(400, 'a') + "\n\n",
       std::variant<std::string, std::string>(std::in_place_index<0>, std::string(400, 'a'))},
  };
  for (const auto& c : cases) {
    const auto got = sanitize_mail_text(c.typed);
    if (c.want.index() == 0) {
      // ASSERT leaves the test on a mismatch, so the text is not dereferenced when there is only
      // an error.
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, std::get<0>(c.want)) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), std::get<1>(c.want)) << c.what;
    }
  }
}

TEST(ReapNotices, TheClosingLineAndTheProgressBeforeTheDeadline) {
  EXPECT_EQ(reap_notice(R"({"reaped": [{"name":"a"},{"name":"b"},{"name":"c"}]})"), "reaped 3");
  EXPECT_EQ(reap_notice(" {\"reaped\": []}\n"), "reaped 0");
  // A member that is not an array counts as zero rows; its number is not taken as the count.
  EXPECT_EQ(reap_notice(R"({"reaped": 5})"), "reaped 0");
  EXPECT_EQ(reap_notice("{}"), "reaped 0");
  // The report the reap verb prints names its list "retired".
  EXPECT_EQ(reap_notice(R"({"retired": [{"id":"a","basis":"x"},{"id":"b","basis":"y"}], "pruned": []})"), "reaped 2");
  // "retired" wins whenever it is present, even when empty, so the one entry under "reaped" is not
  // counted.
  EXPECT_EQ(reap_notice(R"({"retired": [], "reaped": [1]})"), "reaped 0");
  EXPECT_EQ(reap_notice("reaped some rows"), "reap: done");
  EXPECT_EQ(reap_notice(""), "reap: done");

  struct Case {
    const char* what;
    std::string err;
    std::string want;
  };
  // A scan line raises the count and names the row in flight; a cascade line changes only the
  // name. "reap: scanning" is no scan line. A last line without its line feed still counts, and
  // "+4 " reads as 4 while "-1" and "x" are passed over. A removed count alone is enough to leave
  // the "no rows scanned" text.
  const std::vector<Case> cases = {
      {"the slow run", "reap: scan a\nreap: scan b\nreap: removed 1\n",
       "scanned 2 row(s), removed 1 before the deadline, in flight: b"},
      {"nothing written", "", "no rows scanned before the deadline"},
      {"other lines only", "starting\nreap: scanning\n", "no rows scanned before the deadline"},
      {"bad counts are ignored and a later scan counts", "reap: scan a\r\nreap: removed -1\nreap: removed x\nreap: scan c",
       "scanned 2 row(s), removed 0 before the deadline, in flight: c"},
      {"a cascade after the last scan", "reap: scan a\nreap: cascade a-child\n",
       "scanned 1 row(s), removed 0 before the deadline, in flight: a-child"},
      {"a removed count alone", "reap: removed +4 \n", "scanned 0 row(s), removed 4 before the deadline, in flight: none"},
  };
  for (const auto& c : cases) EXPECT_EQ(reap_progress_note(c.err), c.want) << c.what;

  using R = Result<bounded_cmd::Output, bounded_cmd::Error>;
  EXPECT_EQ(reap_closing("p", R(exited(0, R"({"reaped":[1,2]})", ""))), "reaped 2");
  // The status decides before the output is parsed: a full JSON report with exit 1 is still a
  // failure.
  EXPECT_EQ(reap_closing("p", R(exited(1, R"({"reaped":[1,2]})", "reap: not built yet\n"))), "reap: failed");
  EXPECT_EQ(reap_closing("p", R(bounded_cmd::Output{SIGKILL, R"({"reaped":[1]})", {}, false})), "reap: failed")
      << "a child killed by a signal";
  // A child that started but could not be waited for is "unavailable"; without started set, the
  // notice would blame the spawn.
  bounded_cmd::Error lost{ECHILD, "wait for p"};
  lost.started = true;
  EXPECT_EQ(reap_closing("p", R(Err(lost))), "reap: unavailable");
  EXPECT_EQ(reap_closing("p", R(bounded_cmd::Output{SIGKILL, {}, "reap: scan a\n", true})),
            "reap: timed out at 20s; scanned 1 row(s), removed 0 before the deadline, in flight: a. Retrying is "
            "safe: the sweep is per-row and a removed row stays gone.");
}

// The runs themselves, against the stand-in jiv-agents and jiv, with the
// time-out the server passes shortened: the hang is proven by the kill.
class VerbRuns : public ::testing::Test {
 protected:
  // Clears answers, knobs and the call log of the previous test; a leftover log would shift the
  // indexes the tests use.
  void SetUp() override {
    std::filesystem::remove_all(fake());
    t::write_file(fake() / "knobs" / ".keep", "");
  }
  static std::filesystem::path fake() { return t::tree() / "fake"; }
  // Names follow verb.stream or verb.exit, as in "rm.out" and "rename.exit". An answer holds for
  // later runs in the same test until it is overwritten.
  static void answer(const std::string& name, const std::string& text) { t::write_file(fake() / "answers" / name, text); }
  static void knob(const std::string& name) { t::write_file(fake() / "knobs" / name, "1"); }
  static std::vector<json_text::Json> calls() {
    std::vector<json_text::Json> out;
    const std::string text = t::read_file(fake() / "calls.jsonl");
    for (size_t at = 0; at < text.size();) {
      // With no further line feed, find gives npos and min cuts it to the text's size, so the last
      // line is still read and the next start lies past the end. A line that does not parse is
      // skipped, which is why callers check the count before indexing.
      const size_t nl = std::min(text.find('\n', at), text.size());
      if (auto j = json_text::parse(std::string_view(text).substr(at, nl - at))) out.push_back(*j);
      at = nl + 1;
    }
    return out;
  }
  const std::string agents = t::fake_bin("jiv-agents").string();
  t::EnvScope env{{{"JIV_FAKE_DIR", fake().string()}, {"JIV_FAKE_LOG_ENV", "JIV_CALLER_KIND,JIV_REAP_PROGRESS"}}};
};

// Signal 0 delivers nothing and only tests that the process exists. A zombie still exists, so a
// false result needs the killed child to have been waited for as well.
bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST_F(VerbRuns, EachVerbRunsItsChildAsTheMuxAndAHangIsKilledAtItsTimeOut) {
  answer("rm.out", "row ada removed\n");
  EXPECT_EQ(render_agent_verb("stop", "ada", run_agent_verb(agents, 10s, "stop", "ada")), "stopped ada");
  EXPECT_EQ(measure_remove_notice("ada", run_agent_verb(agents, 10s, "rm", "ada")), "removed ada (row ada removed)");
  answer("rename.err", "rename: bea is taken\n");
  answer("rename.exit", "1");
  EXPECT_EQ(run_agent_rename(agents, 10s, "ada", "bea"), "rename: bea is taken");
  // The text starts with a dash on purpose: the "--" checked in the logged arguments keeps it from
  // being read as an option.
  EXPECT_EQ(run_mail(t::fake_bin("jiv").string(), 10s, "ada", "-n hello"), "mailed ada");
  answer("reap.out", R"({"reaped":[{"name":"a"},{"name":"b"},{"name":"c"}]})");
  EXPECT_EQ(run_reap(agents, 10s), "reaped 3");
  auto seen = calls();
  // The runs above were stop, rm, rename, mail and reap, giving entries 0 to 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["argv"], json_text::Json::parse(R"(["stop","ada"])"));
  EXPECT_EQ(seen[2]["argv"], json_text::Json::parse(R"(["rename","ada","--name","bea"])"));
  EXPECT_EQ(seen[3]["argv"],
            json_text::Json::parse(R"(["agents","mail","send","--from-name","mux-peek","--","ada","-n hello"])"));
  EXPECT_EQ(seen[4]["argv"], json_text::Json::parse(R"(["reap","--json","--no-mux"])"));
  for (const auto& c : seen) EXPECT_EQ(c["env"]["JIV_CALLER_KIND"], "mux") << c.dump();
  EXPECT_EQ(seen[4]["env"]["JIV_REAP_PROGRESS"], "1");

  knob("FAKE_AGENTS_HANG_STOP");
  EXPECT_EQ(render_agent_verb("stop", "ada", run_agent_verb(agents, 300ms, "stop", "ada")), "stop ada: timed out");
  knob("FAKE_AGENTS_REAP_SLOW");
  // The notice says 20s although this run was given 500ms: the figure is fixed text, not the
  // time-out passed in.
  EXPECT_EQ(run_reap(agents, 500ms),
            "reap: timed out at 20s; scanned 2 row(s), removed 1 before the deadline, in flight: b. Retrying is "
            "safe: the sweep is per-row and a removed row stays gone.");
  seen = calls();
  // The log accumulates, so the two killed runs are entries 5 and 6 after the first five.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_FALSE(alive(seen[5]["pid"].get<long>())) << "the hung stop was killed";
  EXPECT_FALSE(alive(seen[6]["pid"].get<long>())) << "the slow reap was killed";
}

TEST_F(VerbRuns, AProgramThatCannotStartIsUnavailableOrNamedWithItsError) {
  const std::string gone = (t::tree() / "no-such-program").string();
  // The verb output carries only flags, so the cause is lost and the notice says "unavailable";
  // rename, mail and reap render from the error itself and can name it.
  EXPECT_EQ(render_agent_verb("stop", "ada", run_agent_verb(gone, 10s, "stop", "ada")), "stop ada: unavailable");
  const std::string tail = " failed: No such file or directory (kind NotFound, errno Some(2))";
  EXPECT_EQ(run_agent_rename(gone, 10s, "ada", "bea"), "rename ada: spawning " + gone + tail);
  EXPECT_EQ(run_mail(gone, 10s, "ada", "hi"), "mail ada: spawning " + gone + tail);
  EXPECT_EQ(run_reap(gone, 10s), "reap: spawning " + gone + tail);
  answer("reap.err", "jiv-agents: reap is not built yet\n");
  answer("reap.exit", "2");
  EXPECT_EQ(run_reap(agents, 10s), "reap: failed");
}

TEST_F(VerbRuns, TheReapsClosingLineFollowsWhatItsChildPrinted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"reaped":[{"name":"a"},{"name":"b"},{"name":"c"}]})" "\n", "reaped 3"},
      {"reaped the exited rows\n", "reap: done"},
      {R"({"reaped":5})", "reaped 0"},
      {"", "reap: done"},
  };
  for (const auto& [out, want] : cases) {
    answer("reap.out", out);
    EXPECT_EQ(run_reap(agents, 10s), want) << out;
  }
}

TEST_F(VerbRuns, AFloodingChildIsKeptToItsCap) {
  // 3 MiB on standard output: the run keeps one and the notice stays one line.
  answer("rm.out", std::string(3u << 20, 'x') + "\nlast\n");
  const AgentVerbOutput run = run_agent_verb(agents, 10s, "rm", "ada");
  // Success shows that output beyond the cap neither stalls the child nor makes it fail.
  EXPECT_TRUE(run.success);
  EXPECT_EQ(run.stdout_text.size(), kStreamKeep);
  // The "last" line lies beyond the first 1048576 bytes kept, so the last line rm's notice finds
  // is the cut run of x's.
  EXPECT_EQ(measure_remove_notice("ada", run), "removed ada (" + std::string(kStreamKeep, 'x') + ")");
}

}  // namespace
}  // namespace jiv::mux_agents::agent_actions
