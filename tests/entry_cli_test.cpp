// The jiv-agents command line as users meet it: help, version, usage lines,
// retired and unknown verbs, refusals, and the exit codes of daemon errors.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "client/rpc/usage.h"
#include "daemon_support.h"
#include "home/paths/paths.h"
#include "os/pty_child/pty_child.h"
#include "protocol/wire/protocol.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;

ProcResult agents(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

TEST(EntryCli, NoArgumentsAndHelpWordsPrintTheHelpObject) {
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"-h"}, {"help"}, {"--help"}}) {
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    auto doc = json_text::parse(r.out);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->begin().key(), "binary");
    EXPECT_EQ((*doc)["binary"], "jiv-agents");
    ASSERT_EQ((*doc)["verbs"].size(), 28u);
    EXPECT_EQ((*doc)["verbs"][3], "status");
    EXPECT_EQ((*doc)["verbs"][27].get<std::string>().rfind("feed [--since-epoch <secs>]", 0), 0u);
    EXPECT_EQ(r.out, json_text::compact_dumps(*doc) + "\n");
  }
}

TEST(EntryCli, VersionTextAndJsonForms) {
  auto text = agents({"version"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_TRUE(std::regex_match(text.out,
                               std::regex(R"(jiv-agents 0\.4\.1-rc\.2 \([0-9a-f]{12}(-dirty)?, (release|debug)\)\n)")))
      << text.out;
  for (std::vector<std::string> words :
       {std::vector<std::string>{"version", "-J"}, {"--version", "--json"}, {"-V", "-J"}}) {
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 0);
    auto doc = json_text::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"package", "git_rev", "crates_rev", "dirty", "profile", "build"}));
    EXPECT_EQ((*doc)["package"], "0.4.1-rc.2");
    EXPECT_EQ((*doc)["git_rev"], (*doc)["crates_rev"]);
    std::string rev = (*doc)["git_rev"];
    EXPECT_TRUE(std::regex_match(rev, std::regex("[0-9a-f]{40}")));
    EXPECT_EQ((*doc)["build"], "jiv-agents 0.4.1-rc.2 rev " + rev + ((*doc)["dirty"].get<bool>() ? "-dirty" : ""));
    EXPECT_EQ(text.out.substr(23, 12), rev.substr(0, 12));
  }
  // The cut comes before --json: the text form.
  auto cut = agents({"version", "--", "--json"});
  EXPECT_EQ(cut.out, text.out);
  // The daemon answers its version the same way.
  auto daemon_v = run({bin("jiv-agents-daemon").string(), "version", "--json"});
  EXPECT_EQ(daemon_v.exit_code, 0);
  EXPECT_TRUE(json_text::parse(daemon_v.out));
}

TEST(EntryCli, UsageLinesForHelpFlags) {
  struct Case {
    std::vector<std::string> words;
    size_t line;  // 1-based line of the usage table
  };
  for (const auto& c : std::vector<Case>{{{"spawn", "--help"}, 1},
                                         {{"wait", "--agent", "a", "-h"}, 24},
                                         {{"rename", "--help"}, 7},
                                         {{"list", "-h"}, 3},
                                         {{"status", "--help"}, 4},
                                         {{"feed", "-h"}, 28}}) {
    auto r = agents(c.words);
    EXPECT_EQ(r.exit_code, 0) << c.words[0];
    EXPECT_EQ(r.out, "usage: jiv-agents " + std::string(usage::lines()[c.line - 1]) + "\n") << c.words[0];
  }
  auto lc = agents({"loop-check", "-h"});
  EXPECT_EQ(lc.exit_code, 0);
  EXPECT_EQ(lc.out, std::string(usage::loop_check_usage()) + "\n");
  EXPECT_EQ(std::count(lc.out.begin(), lc.out.end(), '\n'), 26);
  // With the cut first, --help is a command word of the spawn, not a help request.
  auto cut = agents({"spawn", "--argv", "--", "--help"});
  EXPECT_EQ(cut.out.find("usage: jiv-agents spawn"), std::string::npos);
}

// The component verdict answers its own help and usage errors, never the
// daemon's: help in any position prints its three usage lines.
TEST(EntryCli, ComponentVerdictAnswersItself) {
  auto help = agents({"component-verdict", "--bindir", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: jiv-agents component-verdict --bindir <dir> --expected <rev>\n", 0), 0u)
      << help.out;
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 3);
  auto bare = agents({"component-verdict"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err, "jiv-agents component-verdict: --bindir is required\n");
  fs::create_directories(tree() / "empty-bin");
  auto empty = agents({"component-verdict", "--bindir", (tree() / "empty-bin").string(), "--expected",
                       "abc"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out.rfind("{\"converged\":false,\"components\":[{\"component\":\"jiv-agents\",\"status\":\"missing\"", 0),
            0u)
      << empty.out;
  EXPECT_FALSE(fs::exists(sock_path())) << "the verdict starts no daemon";
}

TEST(EntryCli, RetiredWordsPointElsewhere) {
  for (std::string w : {"grid", "host", "drive", "promote"}) {
    auto r = agents({w, "--help"});
    EXPECT_EQ(r.exit_code, 2) << w;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(*usage::retired_verb_pointer(w)) + "\n");
  }
  EXPECT_EQ(agents({"host"}).err.rfind("jiv agents host was retired at G4: spawn a mux-hosted agent pane", 0), 0u);
}

TEST(EntryCli, UnknownVerbsAndRefusalsExitTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"Hook"}, "jiv-agents: unknown verb: Hook (expected --emit-schema|active-backlog-receipt|"},
           {{"\x1b[2Jverb"}, "jiv-agents: unknown verb: \\x1b[2Jverb (expected --emit-schema|"},
           {{"list", "--\u009b31m"}, "jiv-agents: unknown flag: --\\x9b31m\n"},
           {{"frobnicate", "--nope"}, "jiv-agents: unknown flag: --nope\n"},
           {{"stop"}, "jiv-agents: stop needs a <name>\n"},
           {{"rm", "--name", "alpha"}, "jiv-agents: rm needs a <name>\n"},
           {{"ask", "a", "--cross-project"}, "jiv-agents: unknown flag: --cross-project\n"},
           {{"list", "--timeout", "-5"}, "jiv-agents: --timeout needs a numeric value\n"},
           {{"list", "--substrate", "bg"}, "jiv-agents: substrate 'bg' was retired; use --substrate thread\n"},
           {{"list", "--json=1"}, "jiv-agents: unknown flag: --json=1\n"},
           {{"status", "--capabilities", "--target-family"},
            "jiv-agents: status takes one of --capabilities or --target-family, not both\n"},
           {{"status", "extra"}, "jiv-agents: status takes no arguments other than --json/-J (got: extra)\n"},
       }) {
    auto r = agents(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.words[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // No daemon was started by any refusal.
  EXPECT_FALSE(fs::exists(sock_path()));
}

// The harness answers are routed to their functions and need no daemon: the
// roster in the first tier, `verbs` in the table, the capability leaves and the
// target family through `status` with every copy of its flag removed.
TEST(EntryCli, HarnessAnswersAreRoutedWithoutADaemon) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out_prefix, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"harness-roster"}, 0, "{\"known\": [\"claude\", \"codex\", ", ""},
           {{"harness-roster", "--json"}, 2, "", "jiv-agents: harness-roster takes no arguments (got: --json)\n"},
           {{"verbs", "--harness", "claude"}, 0, "claude native verbs (risk | verb | when):\n", ""},
           {{"verbs", "-x"}, 2, "", "verbs: unknown flag -x\n"},
           {{"status", "--capabilities", "claude", "--json", "--capabilities"}, 0, "{\"map_version\":", ""},
           {{"status", "--capabilities"}, 2, "", "jiv agents capabilities: exactly one harness argument is required\n"},
           {{"status", "--target-family", "-m", "/target go"}, 0, "family\n", ""},
           {{"status", "--target-family", "--message", "hello", "--harness", "gemini"}, 0,
            "{\"family\":false,\"refusal\":null}\n", ""},
           {{"status", "--target-family"}, 2, "", "jiv agents target-family: --message is required\n"},
       }) {
    auto r = agents(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.words[0] << " " << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The matrix door renders a repository of its own layout; this project's
  // checkout, like a bare temporary tree, keeps no canonical table it can find.
  RunOptions o;
  o.cwd = tree();
  auto matrix = agents({"harness-matrix", "--write"}, o);
  EXPECT_EQ(matrix.exit_code, 2);
  EXPECT_EQ(matrix.err,
            "jiv doctor harness-matrix: cannot locate the repo root: no ancestor holds the canonical capability table\n");
  EXPECT_EQ(matrix.out, "");
  EXPECT_FALSE(fs::exists(sock_path())) << "no harness answer starts the daemon";
}

// The sandbox probe is routed to its door, which refuses a request that is not JSON.
TEST(EntryCli, SandboxProbeRefusesABadPayload) {
  RunOptions o;
  o.input = "not json";
  auto r = agents({"sandbox-probe"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "sandbox-probe: bad payload\n");
  EXPECT_EQ(r.out, "");
}

// The operator signals answer from their own words: the stall report's
// missing journal and its cause table over an empty one.
TEST(EntryCli, StallsAnswersItself) {
  auto none = agents({"stalls"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.rfind("stalls: at least one --events path is required;", 0), 0u) << none.err;
  const fs::path journal = tree() / "events.jsonl";
  write_file(journal, "");
  auto table = agents({"stalls", "--events", journal.string()});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind("stalls: window starts 7d; 0 journal line(s) skipped\ncause ", 0), 0u) << table.out;
}

// The conformance verbs answer in the first fast tier, without a daemon: the
// beat of a row, a dry rubric with the pane argv a live run would start, and
// their usage refusals.
TEST(EntryCli, ConformanceVerbsAnswerWithoutADaemon) {
  RunOptions o;
  o.env["JIV_HARNESS_NAME"] = std::nullopt;
  auto beat = agents({"harness-beat", "--harness", "codex"}, o);
  EXPECT_EQ(beat.exit_code, 0) << beat.err;
  EXPECT_EQ(beat.out, "beat: goal (capability row)\n");
  auto unknown = agents({"harness-beat", "--harness", "x"}, o);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "jiv-agents harness-beat: no capability row for harness \"x\"\n");
  auto dry = agents({"harness-probe", "rubric", "claude"}, o);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out.rfind("jiv doctor harness claude (dry run)\nSKIP ISOLATION: marker=run nonce inside the isolated root "
                          "(dry run for claude; no process spawned)\n",
                          0),
            0u)
      << dry.out;
  EXPECT_NE(dry.out.find("\nargv would run: claude\n"), std::string::npos) << dry.out;
  auto usage = agents({"harness-probe", "rubric"}, o);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "harness-probe rubric: exactly one harness argument is required\n");
  EXPECT_FALSE(fs::exists(sock_path())) << "no conformance verb starts the daemon";
}

// The style check answers from table B on its own words: its refusal without
// input, a clean body from standard input and the door receipt of a text.
TEST(EntryCli, StyleCheckAnswersItself) {
  auto none = agents({"style-check"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "style: pass --stdin, --files, or --diff-base.\n");
  RunOptions piped;
  piped.input = "It could work.\n";
  auto body = agents({"style-check", "--stdin", "--surface", "comment"}, piped);
  EXPECT_EQ(body.exit_code, 1);
  EXPECT_EQ(body.err.rfind("style: inspected 1 line(s) across 1 input(s).\nmessage blocked by the style rules.", 0), 0u)
      << body.err;
  auto receipt = agents({"style-check", "--json", "--text", "Plain words."});
  EXPECT_EQ(receipt.exit_code, 0);
  EXPECT_EQ(receipt.out, R"({"exception":null,"word_count":2,"violations":[],"report":""})" "\n");
}

// The eval history's readings answer in the late fast tier, from words or from
// a request piped on standard input, without a daemon.
TEST(EntryCli, EvalsTrendReadsTheHistoryFromWordsOrARequest) {
  const fs::path history = tree() / "evals" / "evals-history.jsonl";
  write_file(history, R"({"task_id":"t","tier":"regression","pass":true,"ts":"2025-06-14T00:00:00Z"})"
                      "\n");
  const auto report = agents({"evals-trend", "--history", history.string(), "--now", "2025-06-15T00:00:00Z"});
  EXPECT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(report.out,
            "Evals report:\n  regression: 1/1 pass (100%)\n    regression  t: pass@1=100% pass^1=true [PASS]\n");
  const auto absent = agents({"evals-trend", "--history", (tree() / "none.jsonl").string(), "--mode", "trend"});
  EXPECT_EQ(absent.exit_code, 0);
  EXPECT_EQ(absent.out, "evals trend: no_data (no history yet)\n");
  RunOptions piped;
  piped.input = R"({"op":"summary","history":")" + history.string() + R"("})";
  const auto summary = agents({"evals-trend"}, piped);
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  const auto doc = json_text::parse(summary.out);
  ASSERT_TRUE(doc) << summary.out;
  EXPECT_EQ((*doc)["row_count"], 1);
  EXPECT_EQ((*doc)["never_ran"], false);
  // A request past the standard-input cap is as unreadable as a broken one.
  RunOptions endless;
  endless.stdin_file = "/dev/zero";
  const auto refused = agents({"evals-trend"}, endless);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("usage: jiv-agents evals-trend --history <jsonl> (", 0), 0u) << refused.err;
  EXPECT_FALSE(fs::exists(sock_path())) << "the readings start no daemon";
}

// At a terminal nobody sends the request: the verb prints its usage at once
// instead of waiting for input that never comes.
TEST(EntryCli, EvalsTrendAtATerminalPrintsItsUsage) {
  auto pair = pty_child::open_pair(24, 80);
  ASSERT_TRUE(pair) << pair.error().text;
  pty_child::Command cmd;
  cmd.program = bin("jiv-agents").string();
  cmd.args = {"evals-trend"};
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(pty_child::fork_lock());
    auto spawned = pty_child::spawn(cmd, pair->slave);
    ASSERT_TRUE(spawned) << spawned.error().text;
    pid = *spawned;
  }
  ::close(pair->slave);
  std::string seen;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pair->master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(pair->master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(pair->master);
  ASSERT_TRUE(exited) << "evals-trend waited at the terminal: " << seen;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(seen.find("usage: jiv-agents evals-trend --history <jsonl>"), std::string::npos) << seen;
}

// The corrections verification is a late fast verb: it answers without the daemon.
TEST(EntryCli, CorrectionsVerifyJudgesTheLogGivenWithoutTheDaemon) {
  const fs::path log = tree() / "cv" / "corrections.log";
  write_file(log, "2026-01-10T00:00:00Z | S1 | skill-commit | skills/a.md | tightened ref=main\n");
  const auto md = agents({"corrections-verify", "--markdown", "--log", log.string(), "--events",
                          (tree() / "cv" / "events.jsonl").string(), "--now", "2026-01-11T00:00:00Z"});
  EXPECT_EQ(md.exit_code, 0) << md.err;
  EXPECT_EQ(md.out,
            "- 2026-01-10T00:00:00+00:00 skills/a.md: insufficient-data (insufficient-data (before=0, after=0); "
            "ref=main)\n");
  const auto none = agents({"corrections-verify"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.rfind("corrections-verify: pick exactly one of --json / --markdown\nusage: jiv-agents "
                           "corrections-verify (--json | -J | --markdown)",
                           0),
            0u)
      << none.err;
  EXPECT_FALSE(fs::exists(sock_path())) << "the verb starts no daemon";
}

// A team's check-in history is read through the built program.
TEST(EntryCli, LeadHistoryPrintsAScopesBeatsFromTheJournalsGiven) {
  const fs::path journal = tree() / "j" / "events.jsonl";
  write_file(journal, R"({"ts":"2025-01-02T10:00:00Z","type":"lead_checkin","source":"loop","data":{"scope":"alpha","change":"merged N1"}})"
                      "\n");
  const auto r = agents({"lead-history", "--scope", "alpha", "--events-path", journal.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("2025-01-02T10:00:00Z  alpha\n  change: merged N1\nhistory: 1 canonical check-in(s) for \"alpha\"", 0),
            0u)
      << r.out;
  const auto usage = agents({"lead-history", "--events-path", journal.string(), "--scope"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err.rfind("jiv-agents lead-history: unknown flag --scope\n", 0), 0u) << usage.err;
  EXPECT_EQ(usage.out, "");
}

// The session telemetry verbs and the mail lesson answer in process: each reads
// its own files and never reaches for the daemon.
TEST(EntryCli, CompactionCensusStartBytesAndMailTeachRunWithoutTheDaemon) {
  const auto mark = agents({"compaction", "mark", "--session", "s1"});
  EXPECT_EQ(mark.exit_code, 0) << mark.err;
  const fs::path stamp = tree() / "home/.jiv/agents/compacting/s1.json";
  EXPECT_EQ(mark.out, "marked: " + stamp.string() + "\n");
  const auto status = agents({"compaction", "status", "--session", "s1", "-J"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out.rfind(R"({"state":"Compacting","since_epoch":)", 0), 0u) << status.out;
  EXPECT_EQ(agents({"compaction"}).exit_code, 2);

  RunOptions o;
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
  const auto census = agents({"bash-census", "--cwd", "/work/p", "--json"}, o);
  EXPECT_EQ(census.exit_code, 3);
  EXPECT_EQ(census.out, "no Bash calls in window\n");
  const auto bytes = agents({"session-start-bytes", "--gate-bytes", "4003", "--cwd", "/work/p"}, o);
  EXPECT_EQ(bytes.exit_code, 0) << bytes.err;
  EXPECT_EQ(bytes.out.rfind("preamble: jiv gate 4003 B + ", 0), 0u) << bytes.out;
  EXPECT_NE(bytes.out.find(" B (~"), std::string::npos);

  const auto help = agents({"mail-teach", "--mark", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, "usage: jiv-agents mail-teach (--session <id> | --self) [--transcript <path>] [--mark]\n");
  const auto lesson = agents({"mail-teach", "--session", "s1", "--mark"});
  EXPECT_EQ(lesson.exit_code, 0);
  EXPECT_EQ(lesson.out.rfind("mail: an `jvmail-<id>` header", 0), 0u) << lesson.out;
  EXPECT_EQ(agents({"mail-teach", "--session", "s1"}).out, "");
  EXPECT_FALSE(fs::exists(sock_path())) << "no daemon was started";
}

// The delivered termination reasons, sorted by name, in one line for scripts.
TEST(EntryCli, TerminalsPrintsTheDeliveredReasonsAndTakesNoArguments) {
  auto r = agents({"terminals"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"delivered\": [\"DoneAdvisory\", \"DoneBatched\", \"DoneDelivery\", \"DonePRGreen\"]}\n");
  EXPECT_EQ(r.err, "");
  auto refused = agents({"terminals", "--json"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "jiv-agents: terminals takes no arguments (got: --json)\n");
  EXPECT_FALSE(fs::exists(sock_path())) << "no daemon is started";
}

TEST(EntryCli, PingAnswersWithoutTheDaemonAndTakesNoArguments) {
  auto r = agents({"ping"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "(not yet implemented; planned for a future story)\n");
  EXPECT_EQ(r.err, "");
  auto extra = agents({"ping", "now"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv-agents: ping takes no arguments (got: now)\n");
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(EntryCli, BoardPrintsOneDocumentAndExitsWithItsCode) {
  auto bad = agents({"board", "--budget-ms", "1.5"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "jiv-agents board: --budget-ms needs a millisecond integer\n");
  // A budget with no second to spare reads nothing, and says so in the document.
  auto r = agents({"board", "-J", "--budget-ms", "1000"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["queues"].size(), 16u);
  EXPECT_EQ(doc["warnings"][0], "graph not read: board budget exhausted");
  EXPECT_EQ(doc["sources"]["claims"]["error"], "not-read: board budget exhausted before any source");
}

TEST(EntryCli, RosterReapJudgesTheRosterThroughTheRealProgram) {
  auto bad = agents({"roster-reap", "--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "jiv-agents: roster-reap takes no arguments other than --json/--apply (got: --bogus)\n");
  // No claude on the path: the roster is unreadable, so nothing is retired and the
  // report says why.
  RunOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  auto r = agents({"roster-reap", "--json"}, o);
  ASSERT_FALSE(r.out.empty()) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["retired"].size(), 0u) << r.out;
  ASSERT_EQ(doc["kept"].size(), 1u) << r.out;
  EXPECT_EQ(doc["kept"][0]["class"], "contested");
  EXPECT_EQ(doc["kept"][0]["reason"].get<std::string>().rfind("roster unreadable: ", 0), 0u) << r.out;
}

TEST(EntryCli, WaitAndDetectReadTheRegistryAlone) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"wait", "--agent", "nobody", "--state", "done"}, 13, "jiv-agents: no such agent: nobody\n"},
           {{"wait", "--agent", "nobody"}, 2, "jiv-agents: wait requires --state idle|blocked|done\n"},
           {{"detect", "--help"}, 2, "usage: jiv-agents detect explain <agent>\n"},
           {{"detect", "explain", "nobody"}, 1, "jiv-agents: detect: no such agent: nobody\n"},
       }) {
    auto r = agents(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(sock_path())) << "no daemon was started";
}

TEST(EntryCli, MailEnvelopeRendersFromStandardInput) {
  const std::string reg = (tree() / "agents" / "registry.json").string();
  RunOptions o;
  o.input = R"({"id":"jvmail-0123456789ab","from":"ada","body":"hi there"})";
  auto r = agents({"mail-envelope", "--registry", reg}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "`@ada \xc2\xb7 jvmail-0123456789ab`\nhi there\n");
  o.input = R"({"id":"jvmail-0123456789ab","from":"jiv","body":"x"})";
  r = agents({"mail-envelope", "--registry", reg}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("mail-envelope: mail sender 'jiv' is not a name", 0), 0u) << r.err;
  // An endless input is never read when the arguments are refused.
  RunOptions endless;
  endless.stdin_file = "/dev/zero";
  for (const auto& [words, want] : {std::pair<std::vector<std::string>, std::string>{
                                        {"mail-envelope", "--help"}, "mail-envelope: unknown option --help\n"},
                                    {{"mail-envelope"}, "mail-envelope: needs --registry <path>\n"}}) {
    r = agents(words, endless);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, want);
  }
}

// The closure verbs read their payload whole through the real program; an
// endless input is cut at the request cap and refused, never read forever.
TEST(EntryCli, PrClosureVerbsAnswerFromStandardInput) {
  RunOptions o;
  o.input = R"({"body":"Fixes ab12-c3d4, ef5678"})";
  auto r = agents({"pr-closure-parse"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ids\":[\"ab12-c3d4\",\"ef5678\"],\"retargeted_from\":[]}\n");
  o.input = R"({"ids":["ab12-c3d4","ef5678"]})";
  r = agents({"pr-closure-render"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"line\":\"Fixes ab12-c3d4 ef5678\"}\n");
  RunOptions endless;
  endless.stdin_file = "/dev/zero";
  r = agents({"pr-closure-parse"}, endless);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pr-closure: cannot read stdin\n");
}

TEST(EntryCli, StatusWithoutADaemonPrintsTheDegradedReport) {
  auto r = agents({"status", "--json"});
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_EQ(r.err, "jiv-agents: daemon not running\n");
  auto doc = json_text::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_TRUE((*doc)["daemon"].is_null());
  // Every scheduled arm is read from the (empty) journals even with no daemon.
  ASSERT_TRUE((*doc)["arms"].is_array());
  EXPECT_EQ((*doc)["arms"].size(), 25u);
  EXPECT_TRUE((*doc)["stuck_work"].is_object()) << r.out;
  auto text = agents({"status"});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.out.size();) {
    auto nl = text.out.find('\n', at);
    lines.push_back(text.out.substr(at, nl - at));
    at = nl == std::string::npos ? text.out.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 27u) << text.out;
  EXPECT_EQ(lines[0], "control-plane arms:");
  EXPECT_EQ(lines[1].rfind("  worker_wake ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("UNOBSERVED"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[26], "  loop detail: jiv agents loops table");
}

TEST(EntryCli, AskIsRoutedBeforeAnyDaemon) {
  auto unknown = agents({"ask", "nobody", "hello"});
  EXPECT_EQ(unknown.exit_code, 16);
  EXPECT_EQ(unknown.err, "unknown agent 'nobody'; spawn it first: jiv agents spawn nobody --harness <harness>\n");
  auto failed = events_of("agent_ask_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(failed[0]["data"]), R"({"stage":"unknown-name","name":"nobody"})");

  auto w = state::update_registry(agents_home() / "registry.json", [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "known";
    e.cwd = "/w";
    e.harness = "agy";
    e.log_path = "/l/known";
    r.agents.push_back(e);
  });
  ASSERT_OK(w);
  auto known = agents({"ask", "known", "hello"});
  EXPECT_EQ(known.exit_code, 2);
  EXPECT_EQ(known.err,
            "jiv-agents: agy does not support stateful 'ask' resume (plain-text output, no session id); use 'jiv "
            "agents spawn --harness agy --once <name> --message <prompt>' for a one-shot.\n");
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(EntryCli, AskSlotsTakeOnlyTheirOwnHarnessUntilTheirDriverIsBuilt) {
  struct Case {
    std::string harness;
    int exit_code;
    std::string err;
  } cases[] = {
      // OpenCode's driver is built: a row that is no serve thread is told to drive its pane.
      {"opencode", 2, "jiv-agents: opencode has no stateful 'ask' resume (pane-hosted, no client-side dispatch); "},
      // zcode's driver is built: a row without a zcode session id is refused before any turn.
      {"zcode", 2, "jiv-agents: zcode agent \"w\" carries no usable session id; rm and spawn it again\n"},
      // No slot answers for a harness outside the seven: the ask is unresolvable.
      {"pi", 2, "provider is required for new agent 'w'; pass --provider one of: "},
  };
  for (const auto& c : cases) {
    auto w = state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
      r.agents.clear();
      state::RegistryEntry e;
      e.name = "w";
      e.cwd = "/w";
      e.harness = c.harness;
      e.log_path = "/l/w";
      r.agents.push_back(e);
    });
    ASSERT_OK(w);
    auto r = agents({"ask", "w", "hello"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.harness;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.harness;
  }
}

// A stand-in daemon that answers every request with one error code.
class ErrorDaemon {
 public:
  explicit ErrorDaemon(protocol::ErrorCode code) : code_(code) {
    fs::create_directories(agents_home());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path().c_str(), sizeof(addr.sun_path) - 1);
    fs::remove(sock_path());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (auto req = protocol::read_request(c, std::chrono::steady_clock::now() + 2s))
          (void)protocol::write_response(c, protocol::Response::err(req->id, code_, "refused by the stand-in"));
        ::close(c);
      }
    });
  }
  ~ErrorDaemon() {
    stop_ = true;
    int c = connect_raw();
    if (c >= 0) ::close(c);
    thread_.join();
    ::close(fd_);
    fs::remove(sock_path());
  }

 private:
  protocol::ErrorCode code_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(EntryCli, DaemonErrorCodesMapToExitCodes) {
  const std::vector<std::pair<protocol::ErrorCode, int>> table = {
      {protocol::ErrorCode::malformed_frame, 2},
      {protocol::ErrorCode::unknown_method, 2},
      {protocol::ErrorCode::invalid_params, 2},
      {protocol::ErrorCode::agent_not_found, 13},
      {protocol::ErrorCode::agent_exists, 13},
      {protocol::ErrorCode::invalid_status, 13},
      {protocol::ErrorCode::busy, 18},
      {protocol::ErrorCode::lock_timeout, 15},
      {protocol::ErrorCode::spawn_failed, 14},
      {protocol::ErrorCode::channel_unknown, 13},
      {protocol::ErrorCode::schema_mismatch, 20},
      {protocol::ErrorCode::internal, 1},
      {protocol::ErrorCode::shutting_down, 19},
  };
  for (auto [code, exit] : table) {
    ErrorDaemon d(code);
    auto list = agents({"list", "--no-discovered"});
    EXPECT_EQ(list.exit_code, exit) << protocol::code_name(code);
    EXPECT_EQ(list.err, "jiv-agents: refused by the stand-in\n");
    auto status = agents({"status", "--json"});
    EXPECT_EQ(status.exit_code, exit) << protocol::code_name(code);
  }
}

// The canonical sync door answers in process: the refusals exit 2, every
// answer exits 0 with its outcome inside, and GitHub out of reach is "unknown".
TEST(EntryCli, SyncCanonicalAnswersEachActionInProcess) {
  const fs::path dir = tree() / "plain";
  const fs::path bin = tree() / "bin";
  fs::create_directories(dir);
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/git", bin / "git");
  struct Case {
    std::string input;
    int exit;
    std::string out, err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"action":"Sync"})", 2, "", "sync-canonical: unknown action \"Sync\"\n"},
           {R"({"action":"sync","pr":"42"})", 2, "", "sync-canonical: sync requires an integer pr\n"},
           {"", 2, "", ""},
           {R"({"action":"sync","pr":5})", 0, R"({"exit":0,"stdout":["post-merge sync: not configured"],"stderr":[]})" "\n", ""},
           {R"({"action":"catchup"})", 0,
            R"({"exit":0,"stdout":[],"stderr":[],"outcome":"disabled","pr_number":null,"swept":0,"detail":"","stale":false})" "\n",
            ""},
           {R"({"action":"staleness"})", 0,
            R"({"exit":0,"stdout":[],"stderr":[],"state":"unknown","markerless":[],"behind":null,"detail":"gh unavailable or unauthenticated"})" "\n",
            ""},
       }) {
    RunOptions o;
    o.input = c.input;
    o.cwd = dir;
    o.env["PATH"] = bin.string();
    const auto r = agents({"sync-canonical"}, o);
    EXPECT_EQ(r.exit_code, c.exit) << c.input << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
    if (c.input.empty()) {
      EXPECT_EQ(r.err.rfind("sync-canonical: bad payload: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
  }
  EXPECT_FALSE(fs::exists(sock_path())) << "the door never starts the daemon";
}

// The fast-forward check answers in process: one JSON line for any JSON payload
// (a non-object names no checkout, so the current directory is read), one stderr
// line and exit 2 for text that is not JSON.
TEST(EntryCli, CanonicalCheckAnswersInProcess) {
  const fs::path dir = tree() / "plain-check";
  fs::create_directories(dir);
  struct Case {
    std::string input;
    int exit;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"[1]", 0,
            R"({"default_branch":"main","head_branch":null,"ahead":null,"behind":null,"ahead_commits":[],)"
            R"("dirty":[],"blocking":[],"refusal":null,"notes":[]})" "\n"},
           {"{", 2, ""},
       }) {
    RunOptions o;
    o.input = c.input;
    o.cwd = dir;
    const auto r = agents({"canonical-check"}, o);
    EXPECT_EQ(r.exit_code, c.exit) << c.input << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
    if (c.exit == 2) {
      EXPECT_EQ(r.err.rfind("canonical-check: bad payload: ", 0), 0u) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(sock_path())) << "the check never starts the daemon";
}

// The review summary answers in process from the journal: the evidence mode
// reads its items on stdin and its errors are JSON on stdout with exit 2; every
// other miss is silence with exit 0.
TEST(EntryCli, ReviewSummaryReadsTheJournalAndAnswersItsModes) {
  const fs::path events = tree() / "proj" / "events.jsonl";
  write_file(events, R"({"ts":"2026-01-01T00:00:00Z","type":"review_attestation","source":"subagent","data":{"reviewer":"r","session_id":"s1","head_sha":"abcdef1234","branch":"h/nd-12cd-x","verdict":"pass","review_round":2,"findings_blocking":1}})"
                     "\n");
  const std::string ev = events.string();
  const auto line = agents({"review-summary", "--events", ev, "--branch", "h/nd-12cd-x", "--head", "abcdef1"});
  EXPECT_EQ(line.exit_code, 0) << line.err;
  EXPECT_EQ(line.out, "Reviewed at abcdef1: 2 rounds, 1 findings disposed.\n");
  RunOptions items;
  items.input = R"([{"node":"nd-12cd","pr_number":4}])";
  const auto evidence = agents({"review-summary", "--events", ev, "--evidence", "--declared-round"}, items);
  EXPECT_EQ(evidence.exit_code, 0) << evidence.err;
  EXPECT_EQ(evidence.out.rfind(R"({"items":[{"node":"nd-12cd","pr_number":4,"state":"scored","finding_precision":"pass"}],)", 0),
            0u)
      << evidence.out;
  struct Case {
    std::string input;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"", "{\"error\":\"stdin is not a JSON array\"}\n"},
           {"{}", "{\"error\":\"stdin is not a JSON array\"}\n"},
       }) {
    RunOptions o;
    o.input = c.input;
    const auto r = agents({"review-summary", "--events", ev, "--evidence"}, o);
    EXPECT_EQ(r.exit_code, 2) << c.input;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  RunOptions arr;
  arr.input = "[]";
  // A directory inside the tree: whatever the reader makes beside it stays there.
  const fs::path dir = tree() / "ledger-dir";
  fs::create_directories(dir);
  const auto unreadable = agents({"review-summary", "--events", dir.string(), "--evidence"}, arr);
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_EQ(unreadable.out.rfind(R"({"error":"events ledger unreadable: )", 0), 0u) << unreadable.out;
  const auto bad = agents({"review-summary", "--bogus"});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.out + bad.err, "");
}

// publish-review reads one payload on stdin; only an unreadable or unparsable
// one is the process's failure, and then neither pass runs.
TEST(EntryCli, PublishReviewRefusesAPayloadItCannotRead) {
  const fs::path fake = tree() / "fake";
  EnvScope env(github_model_env(fake));
  for (const auto& [input, err] : std::vector<std::pair<std::string, std::string>>{
           {"", "publish-review: bad payload: "},
           {"{\"cwd\":", "publish-review: bad payload: "},
           {"\"\xff\"", "publish-review: cannot read payload\n"},
       }) {
    RunOptions o;
    o.input = input;
    const auto r = agents({"publish-review", "ignored", "words"}, o);
    EXPECT_EQ(r.exit_code, 2) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  }
  EXPECT_EQ(read_file(fake / "calls.jsonl"), "") << "no gh run for a refused payload";
}

// `{}` runs both passes in the process's own directory; the held pass runs after
// a head-pinned pass that found nothing, and the process exits 0 with the
// pass's own `exit` inside the answer.
TEST(EntryCli, PublishReviewRunsBothPassesAndPostsThePinnedReview) {
  const fs::path fake = tree() / "fake", repo = tree() / "repo";
  EnvScope env(github_model_env(fake));
  RunOptions in_repo;
  in_repo.cwd = repo;
  fs::create_directories(repo);
  ASSERT_EQ(run({"/bin/sh", "-c", "git init -q && git commit -q --allow-empty -m x"}, in_repo).exit_code, 0);
  const std::string head(run({"/usr/bin/git", "rev-parse", "HEAD"}, in_repo).out.substr(0, 40));
  write_file(repo / ".jiv" / "config.toml", "[review]\nbot_identity = \"jiv-bot\"\nbot_token_env = \"JIV_BOT_TOKEN\"\n");
  const std::string view_held = "pr view --json number,headRefOid,headRefName,url";
  gh_answer(fake, "pr view --json number,author,headRefOid,url",
            R"({"number":12,"author":{"login":"alice"},"headRefOid":")" + head + R"(","url":"https://github.com/o/r/pull/12"})");
  gh_answer(fake, view_held, "", "no pull requests found", 1);

  in_repo.input = "{}";
  const auto none = agents({"publish-review"}, in_repo);
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out,
            R"j({"status":"skipped","reason":"no head-pinned attestation for HEAD; pass --verdict explicitly","event":null,"review_decision":null,"stderr":null,"receipt":"bot-review: skipped (no head-pinned attestation for HEAD; pass --verdict explicitly)","exit":2,"held":{"status":"skipped","reviewed_head":"","pr_head":"","reason":"could not read PR","findings":[]}})j"
            "\n");

  // An attestation from a reviewer session the PR's author is not.
  write_file(paths::events_path(repo),
             R"({"ts":"2026-01-01T00:00:00Z","type":"review_coverage","source":"hook","data":{"pr":12,"author_session_id":"author-s"}})"
             "\n"
             R"({"ts":"2026-01-01T00:00:01Z","type":"review_attestation","source":"subagent","data":{"session_id":"rev-s","reviewer":"code-review","head_sha":")" +
                 head + R"(","branch":"h/x","verdict":"pass"}})" + "\n");
  const std::string post = "api -X POST /repos/o/r/pulls/12/reviews -f event=APPROVE -f commit_id=" + head +
                           " -f body=jiv review mirror: reviewer=code-review verdict=pass head=" + head;
  gh_answer(fake, post, "{}");
  gh_answer(fake, "pr view 12 --json reviewDecision --jq .reviewDecision", "APPROVED\n");
  fs::remove(fake / "calls.jsonl");
  in_repo.env = {{"JIV_BOT_TOKEN", "tok-secret"}, {"JIV_FAKE_LOG_ENV", "GH_TOKEN"}};
  const auto posted = agents({"publish-review"}, in_repo);
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  const auto answer = nlohmann::json::parse(posted.out);
  EXPECT_EQ(answer["status"], "posted") << posted.out;
  EXPECT_EQ(answer["review_decision"], "APPROVED");
  EXPECT_EQ(answer["exit"], 0);
  EXPECT_EQ(answer["held"]["reason"], "could not read PR");
  // The token reached the POST alone, and nothing the process printed.
  std::vector<std::pair<std::string, nlohmann::json>> tokens;
  std::istringstream calls(read_file(fake / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    const auto call = nlohmann::json::parse(line);
    tokens.emplace_back(call["argv"][1].get<std::string>() + " " + call["argv"][2].get<std::string>(),
                        call["env"]["GH_TOKEN"]);
  }
  EXPECT_EQ(tokens, (std::vector<std::pair<std::string, nlohmann::json>>{{"pr view", nullptr},
                                                                          {"api -X", "tok-secret"},
                                                                          {"pr view", nullptr},
                                                                          {"pr view", nullptr}}));
  EXPECT_EQ((posted.out + posted.err).find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace jiv::testing
