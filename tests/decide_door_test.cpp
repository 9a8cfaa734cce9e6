// The decide door and its reindex end to end through the built programs: a
// ruling recorded in a temporary repository by an unattended script, by an
// operator at a terminal and by a process inside a stand-in agent's pane; what
// each refusal leaves (nothing); the project journal, the recall store and the
// graph projection a recording leaves; the reindex's repair and refill; and
// decides racing a reindex.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_support.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "merge/probe_set/production_probes.h"
#include "os/pty_child/pty_child.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using nlohmann::ordered_json;

// Fixture whose tests run the built programs as child processes in a fresh git repository and then
// read back what those runs left on disk. A ruling is looked for in two places: the project
// journal under `repo`/.jiv and the recall store under `state_home`. The helpers build each
// child's environment and parse both journals, so a test body is mostly a command line and the
// rows it should leave.
struct DecideDoor : ::testing::Test {
  fs::path repo = tree() / "repo";
  fs::path fake = tree() / "fake";
  fs::path state_home = tree() / "home" / ".jiv";

  void SetUp() override {
    fs::create_directories(repo);
    // The ruling is recorded from inside a real git repository, so the fixture needs one before a
    // door runs. The single quotes keep a temporary path with spaces as one shell word, and a
    // fatal failure here makes gtest skip the test body.
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q >/dev/null 2>&1").c_str()), 0);
  }

  // Built anew on each call, so a test can change its copy without touching another run. An empty
  // optional stands for a variable taken out of the child's environment, which is different from
  // setting it to an empty string.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["JIV_PY"] = fake_bin("jiv-py").string();
    e["JIV_FAKE_DIR"] = fake.string();
    e["JIV_TRACKER_BACKEND"] = std::nullopt;
    e["JIV_REPO_ROOT"] = std::nullopt;
    e["JIV_HOME"] = std::nullopt;
    e["TARGET_SESSION_ID"] = std::nullopt;
    // The directory of the fake `gh` comes first, so a lookup finds it before an installed one.
    // The system directories stay behind it because the children still need git and a shell.
    e["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    // The suite may itself be started from an agent's session, whose variables the children would
    // inherit and be attributed to. Clearing them makes "no identity" the starting point; a test
    // that wants an agent puts one variable back, as with CLAUDE_CODE_SESSION_ID.
    for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                          "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME",
                          "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE", "JIV_AGENT_HARNESS",
                          "JIV_AGENT_SESSION"})
      e[v] = std::nullopt;
    return e;
  }

  // Standard input comes from /dev/null, so a door started this way has no terminal there and
  // stands for an unattended script. Tests that need an operator go through `on_terminal` instead.
  RunOptions opts() const {
    RunOptions o;
    o.env = env();
    o.cwd = repo;
    o.stdin_file = "/dev/null";
    return o;
  }

  // `words` is taken by value because the program and verb are inserted in front of it. `program`
  // picks which binary carries the verb: `jiv-agents` itself or the front door `jiv`.
  ProcResult decide(std::vector<std::string> words, const std::string& program = "jiv-agents") const {
    words.insert(words.begin(), {bin(program).string(), "backlog", "decide"});
    return run(words, opts());
  }

  ProcResult reindex() const { return run({bin("jiv-agents").string(), "backlog", "decide-reindex"}, opts()); }

  // The door run on a terminal; `via` runs it through another program first.
  // Standard output and error arrive merged, as a terminal shows them.
  struct PtyRun {
    // Stays -1 when the terminal cannot be opened or the spawn fails, and is also -1 when the
    // program is ended by a signal, so it cannot be mistaken for one of the door's exit codes.
    int exit = -1;
    std::string screen;
  };
  // Opens a pseudo-terminal pair of 24 rows and 200 columns, spawns the door on the slave side,
  // collects what it prints from the master side until that side ends, and then reaps it. The
  // environment and directory are those of `opts`, so the terminal is what sets this run apart
  // from `decide`.
  PtyRun on_terminal(const std::vector<std::string>& words, const std::optional<fs::path>& via = {}) const {
    PtyRun out;
    auto pair = pty_child::open_pair(24, 200);
    EXPECT_TRUE(pair);
    if (!pair) return out;
    pty_child::Command cmd;
    std::vector<std::string> argv = {bin("jiv-agents").string(), "backlog", "decide"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (via) {
      // The shell stays the door's parent: it runs the door as its child.
      cmd.program = via->string();
      // With `sh -c`, the word after the script becomes $0 and the rest become "$@". "pane" fills
      // the $0 slot; without it the door's own path would be swallowed there and the shell would
      // try to run "backlog". The trailing `exit $?` hands the door's exit code on as the shell's.
      cmd.args = {"-c", "\"$@\"; exit $?", "pane"};
    } else {
      cmd.program = argv[0];
    }
    // Run directly, argv[0] is already `cmd.program`, so the arguments start at index 1 with
    // "backlog". Run through `via`, the door's path is itself an argument of the shell, so the
    // copy starts at index 0.
    for (std::size_t i = via ? 0 : 1; i < argv.size(); ++i) cmd.args.push_back(argv[i]);
    for (auto& [k, v] : env()) cmd.set_env(k, v);
    cmd.cwd = repo;
    pid_t pid = -1;
    {
      // The lock is held for the spawn alone and released at the end of this block, before the
      // read loop, so a long run does not keep other forks waiting. `pid` is declared outside the
      // block for the later wait.
      std::lock_guard<std::mutex> lock(pty_child::fork_lock());
      auto started = pty_child::spawn(cmd, pair->slave);
      EXPECT_TRUE(started);
      if (!started) return out;
      pid = *started;
    }
    ::close(pair->slave);
    int status = 0;
    // Output is drained before the child is waited for, since a child blocked on a full terminal
    // buffer would never exit. The parent has closed its own slave end, so once the child side has
    // closed too the read returns an error or zero and the loop ends. A quiet 200 ms merely polls
    // again.
    for (;;) {
      pollfd p{pair->master, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = ::read(pair->master, buf, sizeof buf);
        if (n <= 0) break;
        out.screen.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::waitpid(pid, &status, 0);
    ::close(pair->master);
    out.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  // Asks for the two decision types and checks the type of each parsed line again, so the result
  // holds decisions and retractions alone, in the order the journal text gives them.
  static std::vector<ordered_json> decisions_in(const fs::path& journal) {
    std::vector<ordered_json> out;
    std::string text = event_store::journal_text(journal, {"operator_decision", "decision_retracted"});
    std::size_t at = 0;
    while (at < text.size()) {
      // A last line without a newline still counts. For "a\nb" the first pass takes "a" and moves
      // to offset 2; the second finds no newline, takes "b" to the end and sets `at` to the text's
      // size, which stops the loop.
      std::size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      // With exceptions turned off, a broken line parses to a discarded value that is not an
      // object, so it is skipped instead of ending the test with a throw.
      auto v = ordered_json::parse(line, nullptr, false);
      if (v.is_object() && (v["type"] == "operator_decision" || v["type"] == "decision_retracted"))
        out.push_back(std::move(v));
    }
    return out;
  }
  std::vector<ordered_json> project() const { return decisions_in(repo / ".jiv" / "events.jsonl"); }
  // This view covers more than the text file named here: decisions the store holds still appear
  // after that file has been rewritten, which the reindex test relies on.
  std::vector<ordered_json> recall() const { return decisions_in(state_home / "decisions.jsonl"); }
  std::vector<ordered_json> spans() const {
    std::vector<ordered_json> out;
    std::string text = event_store::journal_text(repo / ".jiv" / "events.jsonl", {"decision_span"});
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      // When no newline is left, `nl - at` is a huge count that `substr` cuts to the end of the
      // text, so the last line needs no case of its own.
      auto v = ordered_json::parse(text.substr(at, nl - at), nullptr, false);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (v.is_object() && v["type"] == "decision_span") out.push_back(std::move(v));
    }
    return out;
  }

  void expect_nothing_written() const {
    EXPECT_TRUE(project().empty());
    EXPECT_TRUE(recall().empty());
  }

  // The one decision both journals hold, the same line in each.
  ordered_json the_row(const std::string& id) const {
    // Usable only while each journal holds exactly one decision; tests that record more, or seed
    // the recall store by hand, read `project` and `recall` themselves. The sizes are tested again
    // after the expectations because those do not stop the function, and indexing an empty vector
    // would be undefined.
    auto p = project();
    auto r = recall();
    EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(r.size(), 1u);
    if (p.size() != 1 || r.size() != 1) return {};
    // Compares the whole event, timestamp included, so both journals must carry the same recording
    // and not two rulings that merely share an id.
    EXPECT_EQ(p[0], r[0]);
    EXPECT_EQ(p[0]["type"], "operator_decision");
    EXPECT_EQ(p[0]["source"], "target");
    EXPECT_TRUE(std::regex_match(p[0]["ts"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
    EXPECT_EQ(p[0]["data"]["decision_id"], id);
    return p[0]["data"];
  }

  // The pattern must match the entire standard output: "d-0000aaaa\n" gives "d-0000aaaa", while an
  // extra line, a missing newline or capitals give an empty string. It therefore also checks that
  // the door prints nothing but the id. Terminal runs cannot use it, as their output is merged and
  // ends lines with a carriage return.
  static std::string id_of(const std::string& out) {
    std::smatch m;
    return std::regex_match(out, m, std::regex("(d-[0-9a-f]{8})\n")) ? m[1].str() : "";
  }
};

TEST_F(DecideDoor, ArgumentAndValueErrorsWriteNothing) {
  // A request for help prints this on standard output with exit 0, while a malformed command line
  // prints it on standard error after the complaint, with exit 2.
  const std::string usage =
      "usage: jiv inbox decide <subject> <decision> [--question-id q] [--rationale s] [--option s]... [--supersedes "
      "d-x] [--answers-ask s] [--class c] [--overturns s-or-d] [--decided-by name] [--authority "
      "operator|role|agent|beastmode] [--graduation k] [--graduation-ref r] [--read cmd]... [--origin o]";
  const std::string alias_warning =
      "warning: --subject is deprecated; use <subject> instead. The alias will be removed in a future release.\n";
  // An empty `err` means that standard error is not compared in the loop. Messages too long to
  // spell out are checked by their beginning or a fragment further down. `out` is always compared,
  // so a case that leaves it out demands an empty standard output.
  struct Case {
    std::vector<std::string> words;
    int exit;
    std::string err;
    std::string out = "";
  };
  // In these cases exit 1 goes with missing words or a supersession target that cannot be found, 2
  // with a bad option or value, and 3 with a ruling the door refuses to take from this caller or
  // in this form. The `--rationale --help` case shows that help wins even where a value is
  // expected.
  const std::vector<Case> cases = {
      {{}, 1, "decide: subject and decision are required to record\n"},
      {{"s", "  "}, 1, "decide: subject and decision are required to record\n"},
      {{"s", "d", "--rationale", "--help"}, 0, "", usage + "\n"},
      {{"-h"}, 0, "", usage + "\n"},
      {{"s", "d", "--class"}, 2, "jiv inbox decide: --class needs a value\n" + usage + "\n"},
      {{"s", "d", "--clas=x"}, 2, "jiv inbox decide: no such option: --clas\n" + usage + "\n"},
      {{"a", "b", "c"}, 2, "jiv inbox decide: too many positional arguments\n" + usage + "\n"},
      {{"s", "d", "--subject", "t"}, 2,
       alias_warning + "jiv inbox decide: pass either <subject> or --subject (deprecated), not both\n"},
      // A positional word after the alias takes the subject slot back: no decision then.
      {{"--subject", "t", "s"}, 1, alias_warning + "decide: subject and decision are required to record\n"},
      {{"s", "d", "--authority", "Operator"}, 2,
       "decide: --authority 'Operator' is not one of operator, role, agent, beastmode. Nothing was recorded. Use "
       "'role' for a lead ruling inside its own scope; omit the flag to resolve it from this session.\n"},
      {{"s", "d", "--graduation-ref", "test:x"}, 2,
       "backlog decide: refused. graduation must be enforced, guidance, or should-be-enforced-but-i-did-not. Nothing "
       "was recorded.\n"},
      {{"s", "d", "--class", " nope "}, 2,
       "decide: --class 'nope' is not one of public-surface, irreversible, money-security, law-change, gate-override, "
       "none. Nothing was recorded.\n"},
      {{"s", "d", "--origin", "Operator"}, 3,
       "decide: refused. mail origin 'Operator' is unknown; use one of operator, peer, scheduler, recovery\n"},
      {{"s", "d", "--origin", ""}, 3,
       "decide: refused. mail origin '' is unknown; use one of operator, peer, scheduler, recovery\n"},
      {{"review-coverage-waiver:12", "d"}, 3, ""},
      {{"s", "d", "--overturns", "d-0000abcd"}, 2,
       "decide: --overturns requires --authority operator. Nothing was recorded.\n"},
      {{"s", "d", "--supersedes", "d-0000abcd"}, 1,
       "decide: failed to record: supersession target d-0000abcd is not recoverable from the decision index. Run `jiv "
       "backlog decide-reindex` before retrying.\n"},
      // A script with no terminal and no identity cannot speak for the operator.
      {{"s", "d", "--authority", "operator"}, 3, ""},
      // Claims about code with no read measuring them.
      {{"s", "callers: there are no callers of parse_row"}, 3, ""},
  };
  // The cases share one repository, and nothing clears it between them. The single check for empty
  // journals after the loop therefore covers all of them, and the trace names the words of the
  // case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = decide(c.words);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, c.out);
  }
  auto waiver = decide({"review-coverage-waiver:12", "d"});
  EXPECT_NE(waiver.err.find("'review-coverage-waiver:12' is a review-coverage waiver subject"), std::string::npos);
  auto silent_operator = decide({"s", "d", "--authority", "operator"});
  // `rfind` with position 0 can match only at the start of the string, so this tests for a prefix.
  EXPECT_EQ(silent_operator.err.rfind("decide: refused. This process has no session identity and no terminal", 0), 0u);
  auto unmeasured = decide({"s", "callers: there are no callers of parse_row"});
  EXPECT_EQ(unmeasured.err.rfind("decide: refused. ", 0), 0u) << unmeasured.err;
  EXPECT_NE(unmeasured.err.find("Nothing was recorded.\n"), std::string::npos);
  expect_nothing_written();

  // A positional word holding "=" is taken whole.
  auto whole = decide({"k=v", "x=y"});
  // Recording one ruling after all the refusals also shows that the journals were readable:
  // `the_row` would fail if an earlier case had left a row behind.
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const ordered_json row = the_row(id_of(whole.out));
  EXPECT_EQ(row["subject"], "k=v");
  EXPECT_EQ(row["decision"], "x=y");
}

TEST_F(DecideDoor, AnAgentSessionRecordsAsItselfAndOnlyAsAPeer) {
  RunOptions o = opts();
  // The session's short name is its first eight characters in lower case, so "Sess-ABC123" is
  // reported and recorded as "sess-abc".
  o.env["CLAUDE_CODE_SESSION_ID"] = "Sess-ABC123";
  auto refused = run({bin("jiv-agents").string(), "backlog", "decide", "s", "d", "--authority", "operator"}, o);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err.rfind("backlog decide: refused. This session is agent sess-abc, so it cannot record", 0), 0u)
      << refused.err;
  expect_nothing_written();
  // Both claims are tested against what is stored. The origin is claimed as operator but recorded
  // as peer, and a `--decided-by` that names the session itself adds no `relayed_by`, unlike the
  // name "bot" in the unattended script's test.
  auto r = run({bin("jiv-agents").string(), "backlog", "decide", "s", "d", "--origin", "operator", "--decided-by",
                "sess-abc"},
               o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ordered_json row = the_row(id_of(r.out));
  EXPECT_EQ(row["decided_by"], "sess-abc");
  EXPECT_FALSE(row.contains("relayed_by"));
  EXPECT_EQ(row["origin"], "peer");
  EXPECT_EQ(row["authority_source"], "agent");
  EXPECT_FALSE(row.contains("expiry_ref"));
  EXPECT_EQ(row["reads"], ordered_json::array());
  // Without an ask or an overturn the ruling still names the session it was made in.
  EXPECT_EQ(row["trace"], ordered_json({{"trace_id", "s"},
                                        {"span_id", row["decision_id"]},
                                        {"actor_session", "sess-abc"},
                                        {"actor_kind", "worker"},
                                        {"comms", "mail"}}));
  EXPECT_TRUE(spans().empty());
}

TEST_F(DecideDoor, AChatApprovalInAnAgentSessionClearsTheVisualGateOnlyFromAnAttendedTurn) {
  // The letters are in capitals on purpose: the ruling is recorded under "0a1b2c3d", the first
  // eight characters lowered, while the prompt event further down carries the whole id as written
  // here.
  const std::string session = "0A1B2C3D-1111-4222-8333-444455556666";
  const std::string head(40, 'c');
  RunOptions o = opts();
  o.env["CLAUDE_CODE_SESSION_ID"] = session;
  // `--authority role` is what makes the trace say "lead"; the agent session that passes no
  // authority is recorded as "worker". The head in the decision text is the one the gate is later
  // asked about.
  auto r = run({bin("jiv").string(), "backlog", "decide", "n-1", "Approved: PR 3 at " + head, "--authority", "role",
                "--rationale", "user in chat: the screenshots look right, ship it"},
               o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  const ordered_json row = the_row(id);
  EXPECT_EQ(row["decided_by"], "0a1b2c3d");
  EXPECT_EQ(row["trace"], ordered_json({{"trace_id", "n-1"},
                                        {"span_id", id},
                                        {"actor_session", "0a1b2c3d"},
                                        {"actor_kind", "lead"},
                                        {"comms", "mail"}}));

  // The visual gate of a PR painting ui/, reading the decisions through the real verb.
  const fs::path bin_dir = tree() / "gate-bin";
  write_file(bin_dir / "gh", "#!/bin/sh\ncase \"$*\" in\n  *'pulls/3/files'*) echo ui/a.css ;;\n  *) exit 1 ;;\nesac\n");
  fs::permissions(bin_dir / "gh", fs::perms::owner_all);
  write_file(repo / ".jiv" / "config.toml", "[merge]\nvisual_paint_paths = [\"ui/**\"]\n");
  // The probes are called in the test process itself, so the environment given to children by
  // `opts` does not reach them. This scope sets it here, with the new `gh` first in PATH and
  // JIV_BIN pointing at the built program.
  testing::EnvScope env({{"PATH", bin_dir.string() + ":/usr/bin:/bin"}, {"JIV_BIN", bin("jiv").string()},
                         {"JIV_HOME", std::nullopt}, {"JIV_PY", std::nullopt}, {"JIV_REPO_ROOT", std::nullopt}});
  const auto probes = probe_set::production_probes({});
  // At this point the approval is already recorded and the agents journal has no prompt from this
  // test, so the gate must still hold: a ruling by the session is not enough alone.
  auto held = probes.visual_approval_blocker(repo, 3, head);
  ASSERT_TRUE(held) << "nobody prompted the session";
  EXPECT_EQ(held->code, "visual_approval");

  // The operator's prompt into another session attests nothing; into this one,
  // under its whole harness id, three minutes before the ruling, it does.
  const auto at = time_text::parse_rfc3339(project().at(0)["ts"].get<std::string>());
  ASSERT_TRUE(at);
  // Ties the prompt to the ruling's own recorded time, not to the clock of the test: a ruling
  // stamped 12:03:00 gets a prompt at 12:00:00, since 180,000 ms are three minutes.
  const auto submit_ms = static_cast<int64_t>(time_text::unix_ms_or_zero(*at)) - 180'000;
  auto submit = [&](const std::string& harness_session) {
    return R"({"ts":"2026-01-01T00:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1",)"
           R"("pane":"%3","via":"pane","resolution":"ok","harness_session":")" +
           harness_session + R"(","submit_ms":)" + std::to_string(submit_ms) + "}}\n";
  };
  const fs::path agents_journal = paths::AgentsHome::from_env().events_jsonl();
  // This id differs from the session's in the eighth character, E instead of D, so the short forms
  // differ as well. The later write replaces the file, so the foreign prompt is gone when the
  // matching one is tried.
  write_file(agents_journal, submit("0A1B2C3E-1111-4222-8333-444455556666"));
  EXPECT_TRUE(probes.visual_approval_blocker(repo, 3, head));
  write_file(agents_journal, submit(session));
  EXPECT_EQ(probes.visual_approval_blocker(repo, 3, head), std::nullopt);
  EXPECT_TRUE(probes.visual_approval_blocker(repo, 3, std::string(40, 'd'))) << "another head needs its own approval";
}

TEST_F(DecideDoor, OnlyAnOperatorReplacesALawAndABlankAskStillTraces) {
  // A law (an operator ruling after the cut-over) and an agent's coordination
  // ruling, in the recall store's text.
  write_file(state_home / "decisions.jsonl",
             R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-1aw00001","subject":"s","authority_source":"operator"}})"
             "\n"
             R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-c00d0001","subject":"s","authority_source":"agent"}})"
             "\n");
  RunOptions agent = opts();
  agent.env["CLAUDE_CODE_SESSION_ID"] = "Sess-ABC123";
  const std::string door = bin("jiv-agents").string();
  auto by_agent = run({door, "backlog", "decide", "s", "d", "--supersedes", "d-1aw00001"}, agent);
  EXPECT_EQ(by_agent.exit_code, 3);
  EXPECT_EQ(by_agent.err.rfind("backlog decide: refused. This session is agent sess-abc,", 0), 0u) << by_agent.err;
  // The id is typed in capitals and still finds the law, so a caller cannot get round the rule by
  // changing case. The refusal names "unattributed-caller" because this run has no session.
  auto by_script = decide({"s", "d", "--supersedes", "D-1AW00001"});
  EXPECT_EQ(by_script.exit_code, 3);
  EXPECT_EQ(by_script.err.rfind("backlog decide: refused. This session is agent unattributed-caller,", 0), 0u)
      << by_script.err;
  // Only the project journal can be checked for emptiness here, because the recall store was
  // seeded with two rulings above.
  EXPECT_TRUE(project().empty());

  // A coordination ruling is replaced by any caller; the id is kept as typed.
  auto r = run({door, "backlog", "decide", "s", "d", "--supersedes", " D-C00D0001", "--answers-ask", " "}, agent);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  auto rows = project();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["decision_id"], id);
  EXPECT_EQ(rows[0]["data"]["supersedes"], " D-C00D0001");
  EXPECT_EQ(rows[0]["data"]["trace"], ordered_json({{"trace_id", "s"},
                                                    {"span_id", id},
                                                    {"actor_session", "sess-abc"},
                                                    {"actor_kind", "worker"},
                                                    {"comms", "mail"}}));
  // A blank ask routes nothing.
  EXPECT_TRUE(spans().empty());
}

TEST_F(DecideDoor, AnUnattendedScriptRecordsAnUnattributedRulingInBothJournals) {
  const std::string long_text(2500, 'x');
  // Each value probes one rule of cleaning. Blank rationale leaves no key, an empty option is
  // kept, `--option=a=b` splits at the first "=", and the subject, question id, graduation, class
  // and relaying name lose their surrounding spaces.
  auto r = decide({"  topic-a ", " " + long_text, "--rationale", "  ", "--option", "", "--option=a=b", "--decided-by",
                   " bot ", "--question-id", " q-1 ", "--graduation", " ENFORCED ", "--graduation-ref",
                   "test:tests/x.cpp", "--read", "echo measured; echo 2>&1 noise >&2", "--answers-ask", "m-unknown",
                   "--class", " none "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  const ordered_json row = the_row(id);
  // `ordered_json` keeps keys in the order they were written, so this pins the order of the fields
  // in the journal line as well as which ones exist. The absence of "rationale" is checked here
  // too.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "decision", "graduation", "subject", "question_id", "options",
                                            "decided_by", "relayed_by", "trace", "reads"}));
  // The text is cut to 2,000 characters and its leading space is kept and counted: one space plus
  // 1,999 of the 2,500 letters.
  EXPECT_EQ(row["decision"], " " + long_text.substr(0, 1999));
  EXPECT_EQ(row["graduation"], ordered_json({{"kind", "enforced"}, {"artifact", "test:tests/x.cpp"}}));
  EXPECT_EQ(row["subject"], "topic-a");
  EXPECT_EQ(row["question_id"], "q-1");
  EXPECT_EQ(row["options"], ordered_json({"", "a=b"}));
  // With no session the caller cannot be who `--decided-by` says, so the claimed name is stored as
  // the relayer and the ruling itself stays unattributed.
  EXPECT_EQ(row["decided_by"], "unattributed-caller");
  EXPECT_EQ(row["relayed_by"], "bot");
  // The unknown ask still produces a route span, and the ruling hangs beneath that span. The trace
  // has no `actor_session` because the script has no session to name.
  EXPECT_EQ(row["trace"], ordered_json({{"trace_id", "topic-a"},
                                        {"span_id", id},
                                        {"parent_span_id", spans().at(0)["data"]["trace"]["span_id"]},
                                        {"actor_kind", "worker"},
                                        {"comms", "mail"}}));
  // A ruling that claims nothing about code needs no measure: its reads do not run.
  EXPECT_EQ(row["reads"], ordered_json::array());
  // The route span went into the project journal with its class, unparented.
  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["data"]["span_kind"], "route");
  EXPECT_EQ(s[0]["data"]["route"], "self");
  EXPECT_EQ(s[0]["data"]["class"], "none");
  EXPECT_FALSE(s[0]["data"]["trace"].contains("parent_span_id"));
  EXPECT_NE(r.err.find("decide: answers-ask 'm-unknown' names no ask span; the route records unparented\n"),
            std::string::npos);
  // Only the start of the sentence is compared, since the reason after "because" is not what this
  // test fixes. The ruling stands in both journals even though no projection was written.
  EXPECT_NE(r.err.find("decide: recorded " + id + "; no projection was written because "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Recover with: jiv backlog decisions topic-a\n"), std::string::npos);
}

TEST_F(DecideDoor, ALeadsRulingOnANodeLastsWhileTheNodeIsOpen) {
  RunOptions o = opts();
  auto added = run({bin("jiv-agents").string(), "backlog", "add", "A node to rule on", "--difficulty", "low"}, o);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(added.out, m, std::regex("\"(ab-[0-9a-f]{8})\"")));
  const std::string node = m[1].str();
  // The subject is the node's id exactly as the backlog printed it and the authority is "role";
  // together they give the row its `expiry_ref`.
  auto r = decide({node, "hold the merge", "--authority", "role"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  EXPECT_EQ(the_row(id)["expiry_ref"], ordered_json({{"kind", "node"}, {"node_id", node}}));
  // The decisions verb reads the ruling back in the coordination lane, in force while the node is open.
  auto listed = run({bin("jiv-agents").string(), "backlog", "decisions", node, "--json"}, o);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto got = ordered_json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << listed.out;
  ASSERT_EQ(got["decisions"].size(), 1u) << listed.out;
  EXPECT_EQ(got["decisions"][0]["decision_id"], id);
  EXPECT_EQ(got["decisions"][0]["lane"], "coord");
  EXPECT_EQ(got["decisions"][0]["lifecycle"], "live");
  EXPECT_EQ(got["matched_by"], ordered_json::parse(R"(["subject"])"));
}

TEST_F(DecideDoor, ARulingOnANodeIsProjectedAndReceiptedThroughEitherProgram) {
  RunOptions o = opts();
  auto added = run({bin("jiv-agents").string(), "backlog", "add", "A node to rule on", "--difficulty", "low"}, o);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(added.out, m, std::regex("\"(ab-[0-9a-f]{8})\"")));
  const std::string node = m[1].str();
  // Through the front door, with the subject in capitals.
  std::string upper = node;
  // The cast matters because `toupper` is undefined for negative values, which a plain `char` can
  // hold. An id such as ab-12cd34ef becomes AB-12CD34EF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = decide({upper, "ship it", "--authority", "role"}, "jiv");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  const ordered_json row = the_row(id);
  // The receipt finds the node in capitals too, but the expiry is read from the
  // subject exactly as recorded: only the node's own spelling ties a lead's
  // ruling to the node's life.
  EXPECT_FALSE(row.contains("expiry_ref")) << row;
  EXPECT_EQ(row["authority_source"], "role");
  EXPECT_EQ(row["reads"], ordered_json::array());
  // The whole of standard error is compared, so an added warning would fail the test. The receipt
  // names the node in its own lower-case spelling, although the subject was typed in capitals.
  EXPECT_EQ(r.err, "decide: recorded " + id + " on " + node + ". Recover with: jiv backlog decisions " + node +
                       "\ndecide: claim node:" + node + "; claim state: free; caller: unattributed-caller\n");
}

TEST_F(DecideDoor, AnOperatorAtATerminalRecordsWithoutReadsAndHoldsAMerge) {
  // The read command creates this file, so its existence tells whether the read ran. It must be
  // absent after the first ruling and present after the second.
  const fs::path marker = tree() / "read-ran";
  const std::string read = "touch '" + marker.string() + "'";
  // The fake's answer file is named after the call's arguments, with "%" for the slash of the
  // repository name, which a file name cannot hold. An empty file means a call that prints
  // nothing.
  write_file(fake / "gh" / "pr merge 7 --repo acme%widgets --disable-auto.out", "");
  auto ruled = on_terminal({"pr-hold:acme/widgets#7", "do not merge this pull request", "--authority", "operator",
                            "--read", read});
  ASSERT_EQ(ruled.exit, 0) << ruled.screen;
  EXPECT_FALSE(fs::exists(marker));
  std::smatch m;
  // The terminal turns "\n" into "\r\n" and merges both streams, so the id is searched for at the
  // end of the screen instead of being matched against the whole output as `id_of` does.
  ASSERT_TRUE(std::regex_search(ruled.screen, m, std::regex("(d-[0-9a-f]{8})\r?\n$"))) << ruled.screen;
  const std::string id = m[1].str();
  ordered_json row = the_row(id);
  EXPECT_EQ(row["decided_by"], "operator");
  EXPECT_EQ(row["attested_by"], "operator");
  EXPECT_EQ(row["authority_source"], "operator");
  // The key is missing altogether, which differs from the empty array that agents and scripts get
  // when no read was run.
  EXPECT_FALSE(row.contains("reads"));
  EXPECT_NE(ruled.screen.find("pr-hold: disabled an armed auto-merge on acme/widgets#7"), std::string::npos)
      << ruled.screen;
  std::ifstream log(fake / "calls.jsonl");
  std::vector<ordered_json> gh;
  for (std::string line; std::getline(log, line);) gh.push_back(ordered_json::parse(line));
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0]["argv"], ordered_json({"gh", "pr", "merge", "7", "--repo", "acme/widgets", "--disable-auto"}));

  // Without --authority the same operator's reads run and are recorded.
  auto measured = on_terminal({"topic-b", "there are no callers of parse_row", "--read", read + "; echo none"});
  ASSERT_EQ(measured.exit, 0) << measured.screen;
  EXPECT_TRUE(fs::exists(marker));
  auto rows = recall();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[1]["data"].contains("authority_source"));
  ASSERT_EQ(rows[1]["data"]["reads"].size(), 1u);
  EXPECT_EQ(rows[1]["data"]["reads"][0]["cmd"], read + "; echo none");
  EXPECT_EQ(rows[1]["data"]["reads"][0]["exit"], 0);

  // Overturning a decision by its id supersedes it too; an unknown one is not recoverable.
  auto over = on_terminal({"pr-hold:acme/widgets#7", "merge it", "--authority", "operator", "--overturns", " " + id});
  ASSERT_EQ(over.exit, 0) << over.screen;
  rows = recall();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["data"]["overturns"], id);
  EXPECT_EQ(rows[2]["data"]["supersedes"], id);
  EXPECT_EQ(rows[2]["data"]["trace"]["parent_span_id"], id);
  EXPECT_EQ(gh.size(), 1u);  // only the hold switches auto-merge off
  auto missing = on_terminal({"s", "d", "--authority", "operator", "--overturns", "d-0badf00d"});
  EXPECT_EQ(missing.exit, 1) << missing.screen;
  // A subject overturned is the trace's parent and supersedes nothing.
  auto by_subject = on_terminal({"s", "d", "--authority", "operator", "--overturns", "old topic"});
  ASSERT_EQ(by_subject.exit, 0) << by_subject.screen;
  rows = recall();
  // Four rows and not five: the attempt to overturn the unknown id failed without recording
  // anything.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[3]["data"].contains("supersedes"));
  EXPECT_EQ(rows[3]["data"]["trace"]["parent_span_id"], "old topic");
  EXPECT_EQ(spans().back()["data"]["span_kind"], "correction");
}

TEST_F(DecideDoor, AProcessInsideAnAgentsPaneIsNoOperatorWithoutItsVariables) {
  // A shell started as the stand-in harness is the pane's program; the door
  // runs beneath it with every identity variable removed.
  const fs::path harness = tree() / "bin" / "claude";
  fs::create_directories(harness.parent_path());
  // The shell is reached under the name "claude", so the door's parent looks like a harness while
  // behaving as an ordinary shell. The terminal and the words otherwise match those an operator
  // could use, which leaves the parent process as the difference under test.
  fs::create_symlink("/bin/sh", harness);
  auto refused = on_terminal({"s", "d", "--authority", "operator"}, harness);
  EXPECT_EQ(refused.exit, 3) << refused.screen;
  EXPECT_NE(refused.screen.find("decide: refused. This process has no session identity and no terminal"),
            std::string::npos)
      << refused.screen;
  expect_nothing_written();
  // Dropping `--authority operator` is enough for the ruling to be accepted, but it is credited to
  // an unattributed caller and not to the operator, even though it was made on a terminal.
  auto plain = on_terminal({"s", "d"}, harness);
  ASSERT_EQ(plain.exit, 0) << plain.screen;
  ASSERT_EQ(recall().size(), 1u);
  EXPECT_EQ(recall()[0]["data"]["decided_by"], "unattributed-caller");
}

TEST_F(DecideDoor, ReindexRepairsTheRecallStoreAndRefillsItFromTheJournal) {
  // All empty.
  auto empty = reindex();
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"added\":0,\"already\":0,\"repaired\":0,\"invalid\":0,\"unusable\":0,\"total\":0}\n");

  auto r = decide({"topic", "keep"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = id_of(r.out);
  auto clean = reindex();
  EXPECT_EQ(clean.out, "{\"added\":0,\"already\":1,\"repaired\":0,\"invalid\":0,\"unusable\":0,\"total\":1}\n");

  // Lines written straight into the store's text file: two good, one truncated,
  // one of another type, one decision without its id, blank lines.
  const std::string good1 =
      R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-00000001","subject":"x"}})";
  const std::string good2 =
      R"({"ts":"2026-09-01T00:00:01Z","type":"decision_retracted","source":"target","data":{"target_decision_id":"d-00000001"}})";
  const std::string truncated = R"({"ts":"2026-09-01T00:00:02Z","type":"operator_dec)";
  const std::string other = R"({"ts":"2026-09-01T00:00:03Z","type":"note","source":"target","data":{}})";
  const std::string no_id =
      R"({"ts":"2026-09-01T00:00:04Z","type":"operator_decision","source":"target","data":{"decision_id":""}})";
  const fs::path store = state_home / "decisions.jsonl";
  // Of the seven lines written, the two blank ones are dropped without being counted, and the
  // truncated, foreign and id-less ones make up `repaired` 3. The total of 3 is the two good lines
  // plus the door's own decision, which the store still holds; that decision is also the one
  // `already` counts from the project journal.
  write_file(store, good1 + "\n\n" + truncated + "\n" + other + "\r\n  \n" + good2 + "\n" + no_id + "\n");
  auto repaired = reindex();
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_EQ(repaired.out, "{\"added\":0,\"already\":1,\"repaired\":3,\"invalid\":0,\"unusable\":0,\"total\":3}\n");
  EXPECT_EQ(read_file(store), good1 + "\n" + good2 + "\n");
  // The rejected lines are moved aside in their original order, not lost. The carriage return that
  // ended the foreign line is gone.
  EXPECT_EQ(read_file(fs::path(store.string() + ".corrupt")), truncated + "\n" + other + "\n" + no_id + "\n");
  // A clean store is left as it is.
  write_file(store, good1 + "\n\n" + good2 + "\n");
  auto untouched = reindex();
  EXPECT_EQ(untouched.out, "{\"added\":0,\"already\":1,\"repaired\":0,\"invalid\":0,\"unusable\":0,\"total\":3}\n");
  EXPECT_EQ(read_file(store), good1 + "\n\n" + good2 + "\n");
  EXPECT_EQ(read_file(fs::path(store.string() + ".corrupt")), truncated + "\n" + other + "\n" + no_id + "\n");
  // The door's own decision, held by the store and not the text file, is still there.
  const auto rows = recall();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [&](const ordered_json& e) { return e["data"].value("decision_id", "") == id; }));
}

TEST_F(DecideDoor, ReindexAppendsWhatTheProjectJournalHoldsOnceAndCountsTheRest) {
  const fs::path journal = repo / ".jiv" / "events.jsonl";
  const std::string missing =
      R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-0000aaaa","subject":"x"}})";
  const std::string retraction =
      R"({"ts":"2026-09-01T00:00:01Z","type":"decision_retracted","source":"target","data":{"target_decision_id":"d-0000aaaa"}})";
  const std::string idless =
      R"({"ts":"2026-09-01T00:00:02Z","type":"decision_retracted","source":"target","data":{"target_decision_id":""}})";
  // The same decision is written twice, followed by its retraction and a retraction without a
  // target. The duplicate is added once, so `added` is 2, one decision and one retraction, and the
  // line with the empty id is counted as `unusable`.
  write_file(journal, missing + "\n" + missing + "\n" + retraction + "\n" + idless + "\n");
  auto first = reindex();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"added\":2,\"already\":0,\"repaired\":0,\"invalid\":0,\"unusable\":1,\"total\":2}\n");
  auto second = reindex();
  // A second run adds nothing: the two events move from `added` to `already`, while the id-less
  // line is counted as unusable again because it stays in the project journal.
  EXPECT_EQ(second.out, "{\"added\":0,\"already\":2,\"repaired\":0,\"invalid\":0,\"unusable\":1,\"total\":2}\n");
  // The state home's own journal holding the same decision counts it once.
  write_file(state_home / "events.jsonl", missing + "\n");
  auto both = reindex();
  EXPECT_EQ(both.out, "{\"added\":0,\"already\":2,\"repaired\":0,\"invalid\":0,\"unusable\":1,\"total\":2}\n");
  EXPECT_EQ(recall().size(), 2u);
}

TEST_F(DecideDoor, EightDecidesAndAReindexAtOnceLeaveEveryDecisionOnceInEachJournal) {
  std::vector<std::future<ProcResult>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] { return decide({"topic-" + std::to_string(i), "go"}); }));
  // Started while the eight decides are still running, so it may meet a ruling that is in the
  // project journal but not yet in the recall store. Both could then add it, and that is the
  // duplicate this test looks for.
  auto reindexed = std::async(std::launch::async, [this] { return reindex(); });
  std::set<std::string> ids;
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ids.insert(id_of(r.out));
  }
  const auto reindex_run = reindexed.get();
  EXPECT_EQ(reindex_run.exit_code, 0) << reindex_run.err;
  // A failed run would give an empty id, and two such runs would collapse into one entry of the
  // set, so a size of 8 means eight distinct ids.
  ASSERT_EQ(ids.size(), 8u);
  for (const auto& journal : {project(), recall()}) {
    // A multiset keeps repeats, where a set would hide them: a decision appended by both its own
    // door and the reindex would give nine entries against eight. Both journals are read only
    // after all nine runs have ended.
    std::multiset<std::string> seen;
    for (const auto& e : journal) seen.insert(e["data"]["decision_id"].get<std::string>());
    EXPECT_EQ(seen, std::multiset<std::string>(ids.begin(), ids.end()));
  }
}

}  // namespace
}  // namespace jiv::testing
