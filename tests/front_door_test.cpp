// The jiv front door end to end: the built jiv, jiv-agents and jiv-agents-worker,
// the stand-in front end, a temporary HOME, state root, mux directory and
// temporary directory per test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon_support.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/layout_body.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

// Gives each test its own tree and the helpers to run jiv in it. `fake` collects what the fakes
// record, `tmp` becomes TMPDIR and so holds the admission state, and `bin_dir` takes the scripts
// and links a test makes.
struct FrontDoor : ::testing::Test {
  fs::path fake = tree() / "fake";
  fs::path tmp = tree() / "tmp";
  fs::path bin_dir = tree() / "bin";

  void SetUp() override {
    fs::create_directories(fake);
    fs::create_directories(tmp);
    fs::create_directories(bin_dir);
  }

  // Builds the child's environment in three layers: variables inherited from the developer's or
  // agent's session are unset, the test's own paths are set, and `extra` goes last so that a test
  // can replace or unset any of them.
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    for (const char* v : {"JIV_AGENT_SELF", "JIV_PROCESS_ADMISSION", "JIV_PROCESS_ADMISSION_MAX", "JIV_MACHINE_BRAKE",
                          "JIV_AGENTS_BIN", "JIV_AGENTS_WORKER", "JIV_AGENTS_FRONT", "JIV_SERVER", "JIV_SESSION",
                          "JIV_AGENTS_RUNTIME", "JIV_E2E", "JIV_MUX_ADMISSION_NAMESPACE", "JIV_CONFIG"})
      o.env[v] = std::nullopt;
    o.env["HOME"] = (tree() / "home").string();
    o.env["JIV_AGENTS_HOME"] = (tree() / "home" / ".jiv" / "agents").string();
    o.env["JIV_MUX_DIR"] = (tree() / "mux").string();
    o.env["TMPDIR"] = tmp.string();
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    // Names the variable the fake front end copies into its call log, which lets tests read it
    // back as the "env" member of a call.
    o.env["JIV_FAKE_LOG_ENV"] = "JIV_AGENTS_RUNTIME";
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  ProcResult jiv(Words args, const RunOptions& o) const {
    args.insert(args.begin(), bin("jiv").string());
    return run(args, o);
  }
  ProcResult jiv(Words args) const { return jiv(std::move(args), opts()); }

  // One JSON object per line, in the order the calls were logged. Without a log file the stream
  // does not open and the list is empty, so a test can ask for calls before any was made.
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // A stand-in sibling that records its arguments, one per line, then runs `body`.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path p = bin_dir / name;
    // The redirection stands on the whole loop, so the file is replaced at each run and is left
    // empty when there are no arguments. It is written before `body` runs, so the arguments are
    // kept even when the body exits non-zero or kills the shell.
    write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (fake / (name + ".argv")).string() +
                      "\"\n" + body + "\n");
    // The file has to be executable for jiv to start it by path.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string argv_of(const std::string& name) const { return read_file(fake / (name + ".argv")); }

  // jiv alone in a directory of its own, so no sibling program stands beside it.
  fs::path lone_jiv() const {
    const fs::path dir = tree() / "alone";
    fs::create_directories(dir);
    std::error_code ec;
    // A hard link cannot cross filesystems, so the program is copied when the temporary tree lies
    // on another one than the build.
    fs::create_hard_link(bin("jiv"), dir / "jiv", ec);
    if (ec) fs::copy_file(bin("jiv"), dir / "jiv");
    return dir / "jiv";
  }

  // The admission state's directory under this test's TMPDIR: for user 1000 and the default
  // suffix, jiv-process-admission-1000-global.
  fs::path state_dir(const std::string& suffix = "global") const {
    return tmp / ("jiv-process-admission-" + std::to_string(::geteuid()) + "-" + suffix);
  }
};

TEST_F(FrontDoor, BasicsAnswerWithTheirTextsAndStatuses) {
  auto v = jiv({"version", "--json"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_TRUE(json::parse(v.out).is_object()) << v.out;
  // A single newline means the JSON is printed on one line, not indented.
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);

  // The child has no terminal here, so bare jiv explains itself on standard output and still exits
  // 0.
  auto tty = jiv({});
  EXPECT_EQ(tty.exit_code, 0);
  EXPECT_EQ(tty.out, "jiv: not a tty - the jiv mux needs an interactive terminal. Run `jiv <subcommand>` for the CLI.\n");
  EXPECT_EQ(tty.err, "");

  struct Case {
    Words args;
    std::string err;  // the whole of stderr, or its start when it ends in "..."
  } cases[] = {
      {{"version", "-J"}, "jiv version: ..."},
      {{"mux"}, "jiv mux: ..."},
      {{"--server", "a", "mux", "ls"}, "jiv: a leading --server/--session pair never combines with a subcommand\n"},
      {{"mux", "squad", "x"},
       "jiv mux squad: removed. Use `jiv mux workspace <verb>` - `squad` was an unadvertised alias and is gone.\n"},
      {{"mux", "server", "--server", "a/b"}, "jiv: invalid session name: \"a/b\"\n"},
      {{"--server", "a/b"}, "jiv: invalid session name: \"a/b\"\n"},
      {{"mux", "server", "--server", "a\x1b]0;x\x07"}, "jiv: invalid session name: \"a\\u001b]0;x\\u0007\"\n"},
      {{"--server", (tree() / "a\x1b[2J.sock").string()},
       "jiv: invalid session name: \"" + tree().string() + "/a\\u{1b}[2J.sock\"\n"},
      {{"mux", "b\x1b[2J"}, "jiv mux: unrecognized subcommand 'b\\x1b[2J'\n"},
      // A shared directory can never hold a private socket.
      {{"--server", "/tmp/jiv-front-door-test.sock"}, "jiv: invalid session name: \"/tmp/jiv-front-door-test.sock\"\n"},
      {{"mux", "tab", "spin"}, "jiv mux tab: unrecognized subcommand 'spin'\n"},
      {{"mux", "workspace", "prune", "--frob"}, "jiv mux workspace prune: unknown argument \"--frob\"\n"},
      {{"mux", "block", "pipe"}, "jiv mux block: block pipe needs --from <pane>\n"},
      {{"mux", "layout", "apply"}, "jiv mux layout apply: needs --template <name> (+ --slot ...) or --spec <file>\n"},
      {{"mux", "serve"}, "jiv mux serve: needs --web, --stop, --status, or --snapshot\n"},
      {{"mux", "serve", "--web", "--port", "x"}, "jiv mux serve: needs --web, --stop, --status, or --snapshot\n"},
      {{"mux", "serve", "--out", "a.svg", "--snapshot"},
       "jiv mux serve --snapshot: --server is required; for a public shot with no real session text, run "
       "scripts/ops/mux-demo-snapshot.sh\n"},
      {{"mux", "serve", "--snapshot", "--session", "s", "--out"},
       "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.\n"
       "jiv mux serve --snapshot: --out needs a value\nusage: jiv mux serve --snapshot --server <name> --out <path> "
       "[--squad <name>] [--theme dark|light|macchiato] [--format html|svg|png] [--size <cols>x<rows> [--fit]] "
       "[--font <family>] [--message <jvmail-id>] "
       "[--view bell|feed|row-menu|tab-menu|sideline-menu|composer|split-menu|settings|keys]\n"},
  };
  for (const auto& c : cases) {
    auto r = jiv(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    if (c.err.ends_with("...")) {
      // Drops the three dots and checks that the message starts with the rest. The line count then
      // keeps it to one line, though its tail is left open.
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // A relative path never started a server under the working directory.
  EXPECT_FALSE(fs::exists(tree() / "a"));

  // A valid snapshot request of a session with no server fails with exit 1 and writes nothing.
  auto shot = jiv({"mux", "serve", "--snapshot", "--server", "s", "--out", (tree() / "a.svg").string()});
  // Exit 1 separates a well-formed request that failed from the usage errors above, which exit 2.
  EXPECT_EQ(shot.exit_code, 1);
  EXPECT_EQ(shot.err.rfind("jiv mux serve --snapshot: cannot connect to ", 0), 0u) << shot.err;
  // The session name "s" resolves to s.sock in JIV_MUX_DIR, and the message has to name that path.
  EXPECT_NE(shot.err.find((tree() / "mux" / "s.sock").string()), std::string::npos) << shot.err;
  EXPECT_EQ(shot.out, "");
  EXPECT_FALSE(fs::exists(tree() / "a.svg"));

  // A web bridge request shows the configuration warning first; a refused one does not.
  const fs::path cfg = tree() / "cfg" / "config.toml";
  // A relative state_dir is a value the mux rejects, which is what brings the warning out.
  write_file(cfg, "state_dir = \"relative/root\"\n");
  auto web = jiv({"mux", "serve", "--web"}, opts({{"JIV_CONFIG", cfg.string()}}));
  EXPECT_EQ(web.exit_code, 1);
  EXPECT_EQ(web.err.rfind("jiv: config state_dir \"relative/root\" is not a value the mux can follow", 0), 0u) << web.err;
  EXPECT_TRUE(web.err.ends_with("\n  is the mux server running? list sessions with `jiv mux ls`.\n")) << web.err;
  // With no bridge recorded the status mode says so on stdout.
  auto status = jiv({"mux", "serve", "--status", "--server", "w"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "no live web bridge for session \"w\"\n");
  // Runs under the same bad configuration but names no mode. Comparing the whole text is what
  // shows that the warning is absent.
  auto bare = jiv({"mux", "serve", "--bind", "x"}, opts({{"JIV_CONFIG", cfg.string()}}));
  EXPECT_EQ(bare.err, "jiv mux serve: needs --web, --stop, --status, or --snapshot\n");
}

// A snapshot of a live session: the screen is written and its path printed.
TEST_F(FrontDoor, ASnapshotOfALiveSessionWritesItsScreen) {
  // The socket is created in this directory, so it has to exist before the server below starts.
  fs::create_directories(tree() / "mux");
  proto::Frame pane;
  pane.rows = 8;
  pane.cols = 40;
  // One cell for each row and column, 320 in all, each set to the same letter so that it can be
  // found in the page.
  pane.cells.resize(8 * 40);
  for (auto& c : pane.cells) c.c = U'k';
  jiv::fakes::MuxStep step;
  step.kind = jiv::fakes::MuxStep::Kind::reply;
  // The layout comes first and then the frame with the pane's cells, both sent as one reply.
  step.bodies = {client::testing::one_pane_layout(8, 40),
                 client::testing::server_body(proto::ServerMsg{proto::ServerVariant::Frame,
                                                              {proto::Value(uint64_t(1)), proto::Value(pane)}})};
  // The file name is the session name plus ".sock" inside JIV_MUX_DIR, which is how `--server
  // live` finds this server.
  jiv::fakes::MuxServer server(tree() / "mux" / "live.sock", {step});
  const fs::path out = tree() / "shot.html";
  auto shot = jiv({"mux", "serve", "--snapshot", "--server", "live", "--out", out.string()});
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  EXPECT_EQ(shot.out, out.string() + "\n");
  EXPECT_EQ(shot.err, "");
  const std::string page = read_file(out);
  // No --format is given, and the output name ending in .html yields an HTML page.
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("kkkk"), std::string::npos);
  const auto got = server.received();
  // Exactly one message may arrive: the snapshot attaches and sends nothing more to the session.
  // The size is asserted because the next line indexes the list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].variant, "Attach");
}

// Setup runs this very jiv again for the wiring verb and reads its lines; the
// defaults listing reads the state root's config.toml.
TEST_F(FrontDoor, SetupAndTheDefaultsListingAreServedNatively) {
  // An ordinary directory, not a git repository, so setup has to skip its project steps.
  const fs::path plain = tree() / "plain";
  fs::create_directories(plain);
  // No agent CLI, no gh and no cargo on PATH.
  auto o = opts({{"PATH", bin_dir.string()}, {"JIV_REPO_ROOT", plain.string()},
                 {"JIV_STATE_DIR", (tree() / "state").string()}});
  // The wiring verb alone, to pin the line that setup reads from it below.
  auto wire = jiv({"config", "setup", "auto-wire"}, o);
  EXPECT_EQ(wire.exit_code, 0) << wire.err;
  EXPECT_EQ(wire.out, "  no agent CLIs detected on PATH - nothing to wire.\n");

  auto setup = jiv({"config", "setup", "run", "--json", "--only", "harness-wiring,accounts"}, o);
  EXPECT_EQ(setup.exit_code, 0) << setup.err;
  const auto report = json::parse(setup.out);
  // The second entry is the wiring verb's own line without its two leading spaces and with the
  // step's name in front. The comparison covers the order of the steps as well.
  EXPECT_EQ(report["skipped"], (Words{"project layer: not a git repo; the project and contributor steps need one",
                                      "harness-wiring: no agent CLIs detected on PATH - nothing to wire.",
                                      "accounts: review with `jiv config accounts`; login needs a browser"}));
  // This run was limited by --only and must not leave the marker that says setup is done.
  EXPECT_FALSE(fs::exists(tree() / "state" / "sidecar" / "setup-done"));

  auto bad = jiv({"config", "setup", "run", "--scope", "all"}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("jiv config setup run: --scope: unknown value")) << bad.err;

  // JIV_STATE_DIR points at this directory, so this is the global configuration that the listing
  // reads.
  write_file(tree() / "state" / "config.toml", "[agents]\nmax_live = 6\n");
  auto listing = jiv({"config", "get", "--defaults", "--json"}, o);
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  const auto rows = json::parse(listing.out);
  // The listing has one row per setting, so adding or removing a setting means changing this
  // count.
  ASSERT_EQ(rows.size(), 294u);
  auto max_live = std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["key"] == "agents.max_live"; });
  ASSERT_NE(max_live, rows.end());
  // The row carries both the default and the value in force, as strings even for a number, and
  // names where the value came from.
  EXPECT_EQ(*max_live, json({{"key", "agents.max_live"}, {"default", "3"}, {"value", "6"}, {"source", "global"}}));
}

// Mux help goes to standard error with exit 2, whether it is asked for by -h on a node or by `mux
// help <node>`.
TEST_F(FrontDoor, EveryMuxNodePrintsItsHelpOnStandardError) {
  for (const Words& args : {Words{"mux", "view", "-h"}, Words{"mux", "thread", "-h"}, Words{"mux", "help", "pane"}}) {
    auto r = jiv(args);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: jiv mux "), std::string::npos) << r.err;
  }
  // Pins the names and the order of the pane verbs, so a new pane verb has to be added here.
  EXPECT_NE(jiv({"mux", "help", "pane"}).err.find("; verbs: ls|read|run|send|wait|kill|claim|release|split|break|focus|keeper"),
            std::string::npos);
}

TEST_F(FrontDoor, ForwardsRunJivAgentsWithTheirPrefixAndKeepItsAnswer) {
  // The real jiv-agents: each forward answers exactly as the verb it names.
  struct Case {
    // The words given to jiv, and the words jiv-agents must end up with: `mail show 7` becomes
    // `chats show 7`, and `doctor lint style` becomes `style-check`.
    Words jiv_words, agents_words;
  } cases[] = {
      {{"agents", "claim", "export", "x"}, {"claim", "export", "x"}},
      {{"mail", "show", "7"}, {"chats", "show", "7"}},
      // A target the verb refuses before it runs anything (ssh or a store).
      {{"agents", "mail", "send", "bob@-h", "hi"}, {"mail-remote", "send", "bob@-h", "hi"}},
      {{"doctor", "lint", "style", "--text", "It could be.", "--surface", "comment"},
       {"style-check", "--text", "It could be.", "--surface", "comment"}},
  };
  for (const auto& c : cases) {
    auto through = jiv(c.jiv_words);
    Words direct = c.agents_words;
    direct.insert(direct.begin(), bin("jiv-agents").string());
    // Run with the same environment as the forward, hence the same state root, so any difference
    // in the three results comes from the forwarding.
    auto plain = run(direct, opts());
    EXPECT_EQ(through.exit_code, plain.exit_code) << c.jiv_words[0];
    EXPECT_EQ(through.out, plain.out);
    EXPECT_EQ(through.err, plain.err);
  }
  // The words themselves, and the child's status passed on.
  const fs::path seven = script("jiv-agents", "exit 7");
  // `agents top` turns into `census --workers` with the remaining words after it. The byte 0xff is
  // not valid UTF-8 and has to arrive unchanged, so the words cannot pass through a text
  // conversion.
  auto r = jiv({"agents", "top", "--json", "\xff"}, opts({{"JIV_AGENTS_BIN", seven.string()}}));
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(argv_of("jiv-agents"), "census\n--workers\n--json\n\xff\n");
  // Replaces the script at the same path. A child killed by a signal has no exit status to pass
  // on, and jiv answers 1 rather than the 137 a shell would report.
  const fs::path killed = script("jiv-agents", "kill -9 $$");
  EXPECT_EQ(jiv({"agents", "claim", "backlog"}, opts({{"JIV_AGENTS_BIN", killed.string()}})).exit_code, 1);
  // A program that cannot be started is reported with the system's own error text, under the verb
  // the user typed.
  auto missing = jiv({"agents", "claim", "export", "x"}, opts({{"JIV_AGENTS_BIN", (tree() / "none").string()}}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "jiv agents claim: could not run jiv-agents: No such file or directory\n");
}

// The style check behind the doctor's lint word: its report, its exit codes and
// the door receipt, from the real jiv-agents.
TEST_F(FrontDoor, DoctorLintStyleRunsTheStyleCheck) {
  // The command stands before its condition, so rule 5 blocks the text. The whole report is
  // compared, including the closing hint, which repeats the surface that was asked for.
  auto blocked = jiv({"doctor", "lint", "style", "--text", "Merge when green.", "--surface", "pr-body"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err,
            "style: inspected 1 line(s) across 1 input(s).\nmessage blocked by the style rules.\n\n"
            "rule 5 (condition): sentence 1 puts \"when\" after the command. The condition must start the sentence. "
            "\"Merge when green.\"\n\nadd a style-exception line with a reason, or pass --style-exception.\n\n"
            "run \"jiv doctor lint style --stdin --surface pr-body\" to check a rewrite first.\n");
  // The same sentence with its condition first passes, this time read from standard input.
  RunOptions piped = opts();
  piped.input = "When green, merge.\n";
  EXPECT_EQ(jiv({"doctor", "lint", "style", "--stdin", "--surface", "markdown"}, piped).exit_code, 0);
  // -J gives the result as one JSON line. No --surface is named here, and the single word "x"
  // counts as one word with no violations.
  auto receipt = jiv({"doctor", "lint", "style", "-J", "--text", "x"});
  EXPECT_EQ(receipt.exit_code, 0);
  EXPECT_EQ(receipt.out, R"({"exception":null,"word_count":1,"violations":[],"report":""})" "\n");
  EXPECT_EQ(jiv({"doctor", "lint", "style"}).err, "style: pass --stdin, --files, or --diff-base.\n");
}

TEST_F(FrontDoor, PathsVerbsNeedTheWorker) {
  // With no sibling beside it, JIV_AGENTS_WORKER unset by opts and a PATH of system directories,
  // jiv has no worker to find.
  const fs::path alone = lone_jiv();
  // Both spellings have to give the same refusal, which names the longer one.
  for (const Words& args : {Words{"paths", "emit-shell"}, Words{"config", "paths", "emit-shell"}}) {
    Words argv = args;
    argv.insert(argv.begin(), alone.string());
    auto r = run(argv, opts({{"PATH", "/usr/bin:/bin"}}));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err,
              "jiv config paths: refused: the jiv-agents-worker binary is unavailable (set JIV_AGENTS_WORKER, or "
              "install the worker beside jiv).\n");
  }
  const fs::path worker = script("worker", "exit 4");
  // With a worker configured, jiv puts --paths-exec before the verb and its arguments and returns
  // the worker's status.
  auto r = jiv({"config", "paths", "emit-shell", "zsh"}, opts({{"JIV_AGENTS_WORKER", worker.string()}}));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(argv_of("worker"), "--paths-exec\nemit-shell\nzsh\n");
}

TEST_F(FrontDoor, MailVerbsAndOrgAliases) {
  // A renamed mail verb is refused with a pointer to its new name, not run under the old one.
  auto view = jiv({"agents", "mail", "view"});
  EXPECT_EQ(view.exit_code, 2);
  EXPECT_EQ(view.err, "jiv agents mail view was renamed: use jiv agents mail show\n");
  auto open = jiv({"agents", "mail", "open", "3"});
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_EQ(open.err,
            "no mail verb \"open\". An `jvmail-<id>` header in a delivered turn is read with `jiv agents mail show "
            "<id>`\n");
  auto king = jiv({"agents", "king"});
  EXPECT_EQ(king.exit_code, 2);
  EXPECT_EQ(king.err, "this role verb is retired; use jiv agents org <action>\n");

  auto help = jiv({"agents", "org", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // The whole help is eleven lines, and this count changes with any line added to it.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 11);
  EXPECT_EQ(help.out.rfind("jiv agents org - the org chart of roles and their lifecycle\n\n", 0), 0u);

  // `agents org` alone reaches the front end as `agents team`, while `team-fold` below keeps its
  // old spelling on the way and prints a notice on standard error.
  auto org = jiv({"agents", "org"});
  EXPECT_EQ(org.exit_code, 0) << org.err;
  EXPECT_EQ(org.out, "jiv-py (stand-in): agents team\n");
  auto fold = jiv({"agents", "team-fold", "s"});
  EXPECT_EQ(fold.exit_code, 0);
  EXPECT_EQ(fold.err, "jiv agents team-fold is now jiv agents org fold; the old spelling goes after one release.\n");
  auto seen = calls();
  // Two calls for the six commands above: the three refused verbs and the org help were answered
  // by jiv itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["argv"], json::array({"agents", "team"}));
  // The forward marks the child's environment this way. The test without a front end shows what
  // the mark does: jiv then does not hand the verb back to jiv-agents.
  EXPECT_EQ(seen[0]["env"]["JIV_AGENTS_RUNTIME"], "python");
  EXPECT_EQ(seen[1]["argv"], json::array({"agents", "team-fold", "s"}));
}

TEST_F(FrontDoor, ForwardedLinesReachTheFrontEndUnchanged) {
  // The lambda is called on the spot to build options with standard input set, since opts covers
  // just the environment.
  auto r = jiv({"agents", "mail", "pane-prepare"}, [&] {
    RunOptions o = opts();
    o.input = "hello";
    return o;
  }());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<jiv_mail>hello</jiv_mail>");
  // A first word that is not valid UTF-8 is no verb of jiv and is still forwarded. The check below
  // looks at the second word, because JSON text cannot hold the raw byte of the first.
  jiv({"\xff", "word"});
  auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["stdin"], "hello");
  EXPECT_EQ(seen[1]["argv"][1], "word");

  // A pinned front end that is not there is refused before anything runs.
  const std::string missing = (tree() / "no-front").string();
  // A JIV_PY that points nowhere is an error in itself. jiv must not fall back to another front
  // end, so the call count stays at two.
  auto none = jiv({"agents", "list"}, opts({{"JIV_PY", missing}}));
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("JIV_PY is set to `" + missing + "`, which is not an executable file"), std::string::npos)
      << none.err;
  EXPECT_EQ(calls().size(), 2u);
}

// With no front end installed, jiv answers what it can itself: the help of its
// own tree, its version, and the verbs of jiv-agents the front end would have run
// there; with one installed, every one of those lists still goes to it.
TEST_F(FrontDoor, WithoutAFrontEndJivAnswersItsHelpVersionAndTheAgentsVerbs) {
  daemon_support::DaemonReaper reaper;
  RunOptions none = daemon_support::daemon_env();
  // Lays this fixture's variables over the daemon settings, whose other entries stay. JIV_PY is
  // unset and PATH holds system directories, so no front end is pointed to.
  for (auto& [k, v] : opts({{"JIV_PY", std::nullopt}, {"PATH", "/usr/bin:/bin"}}).env) none.env[k] = v;
  const std::string version = jiv({"version"}, none).out;
  // An empty version would make the comparisons with -V and --version below prove nothing.
  ASSERT_FALSE(version.empty());
  // Holds the previous spelling's output, so the second and third spellings are compared with the
  // one before and all three have to match.
  std::optional<std::string> help;
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto r = jiv({word}, none);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("The root declaration set", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nUsage: jiv [OPTIONS] [COMMAND]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  mux "), std::string::npos) << r.out;
    // The closing notice lists what runs without the front end, so it has to change whenever jiv
    // learns to answer another verb by itself.
    const std::string last = "jiv: the Python front end (jiv-py) is not installed: the verbs above, `jiv agents <verb>` "
                             "for each verb of `jiv-agents help`, the verbs jiv hands to jiv-agents, `jiv do pr "
                             "info`, `jiv do pr coverage-check`, `jiv plan fidelity`, `jiv inbox outstanding ask`, "
                             "`jiv inbox outstanding --json` and `jiv inbox approvals decide` run here; every other "
                             "verb needs the front end\n";
    // Asserted first because the subtraction below is unsigned and would wrap round if the help
    // were shorter than the notice.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    if (help) {
      EXPECT_EQ(r.out, *help);
    }
    help = r.out;
  }
  for (const char* word : {"--version", "-V"}) {
    auto r = jiv({word}, none);
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, version) << word;
  }

  // The jiv-agents verb, run as jiv-agents runs it, in the same state root.
  for (const Words& words : {Words{"list", "--json"}, Words{"list"}}) {
    Words via = {"agents"};
    via.insert(via.end(), words.begin(), words.end());
    auto through = jiv(via, none);
    Words direct = {bin("jiv-agents").string()};
    direct.insert(direct.end(), words.begin(), words.end());
    auto native = run(direct, none);
    EXPECT_EQ(through.exit_code, native.exit_code) << through.err;
    EXPECT_EQ(through.out, native.out);
    // Equality alone would also hold if both runs failed in the same way, so success is asked for
    // as well.
    EXPECT_EQ(through.exit_code, 0) << through.err;
  }
  // A bad flag must produce the same complaint and status as jiv-agents itself gives, so the
  // refusal passes through unchanged too.
  auto status = jiv({"agents", "status", "--bogus"}, none);
  auto native_status = run({bin("jiv-agents").string(), "status", "--bogus"}, none);
  EXPECT_EQ(status.exit_code, native_status.exit_code);
  EXPECT_EQ(status.err, native_status.err);

  // With no front end and no uv to install one, the forward says so twice: the
  // verb that needs the front end, then that uv could not be had.
  const std::string no_uv =
      "jiv: could not install uv (network unreachable or the installer failed). Install uv from "
      "https://docs.astral.sh/uv/getting-started/installation/ and re-run.\n";
  // A verb that cannot be served. `code` stays 1 for those that need the front end and is 2 where
  // jiv-agents prints its own usage.
  struct Refused {
    Words args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
    int code = 1;
  } refused[] = {
      // Handed over by jiv-agents itself: running it again would hand it back.
      {{"agents", "list"},
       {{"JIV_AGENTS_RUNTIME", "python"}},
       "jiv: agents list needs the Python front end (jiv-py), which is not installed\n"},
      // Neither a verb of jiv-agents nor one it has built.
      {{"agents", "show", "w"}, {}, "jiv: agents show needs the Python front end (jiv-py), which is not installed\n"},
      // A verb jiv-agents has built answers for itself, its usage included.
      {{"agents", "announce"}, {}, "usage: jiv-agents announce <send|read|status> ...  (one announcement, one bus line)\n", 2},
      {{"agents"}, {}, "jiv: agents needs the Python front end (jiv-py), which is not installed\n"},
      {{"help", "mux"}, {}, "jiv: help needs the Python front end (jiv-py), which is not installed\n"},
      {{"doctor"}, {}, "jiv: doctor needs the Python front end (jiv-py), which is not installed\n"},
  };
  for (const auto& c : refused) {
    // A fresh copy for each row, so that the JIV_AGENTS_RUNTIME of the first row does not reach
    // the later ones.
    RunOptions o = none;
    for (auto& [k, v] : c.env) o.env[k] = v;
    auto r = jiv(c.args, o);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    // A status of 1 requires the uv message directly after the verb's own line. The search allows
    // other text before them.
    EXPECT_NE(r.err.find(c.code == 1 ? c.err + no_uv : c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }

  // An installed front end takes every one of them, as given.
  for (const Words& args : {Words{"help"}, Words{"-h"}, Words{"--help"}, Words{"--version"}, Words{"-V"},
                            Words{"agents", "list", "--json"}}) {
    // Clears the log so that the count of one below belongs to this command alone.
    fs::remove(fake / "calls.jsonl");
    auto r = jiv(args);
    // Exit 2 is the fake front end's answer to these words. Had jiv served them itself, as above,
    // it would have exited 0 with text on standard output.
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << "jiv printed nothing of its own for " << args[0];
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u) << args[0];
    EXPECT_EQ(seen[0]["argv"].get<Words>(), args);
    EXPECT_EQ(seen[0]["env"]["JIV_AGENTS_RUNTIME"], "python");
  }
}

TEST_F(FrontDoor, TheBareDoctorPrintsTheTelemetryHealthLineThenGoesOn) {
  const fs::path agents = tree() / "home" / ".jiv" / "agents";
  // The agents directory exists but holds no registry and no telemetry, which gives the "missing"
  // line with its zeros.
  fs::create_directories(agents);
  const std::string missing =
      "jiv doctor: telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown (missing); "
      "check the receiver and restart an uninstrumented supervisor after its hosted sessions finish\n";
  // The line comes first, then the route goes on to the front end (whose stand-in
  // knows no doctor verb).
  const std::string front = "jiv-py (stand-in): unsupported verb\n";
  auto bare = jiv({"doctor"});
  EXPECT_EQ(bare.err, missing + front);
  // The cost doctor prints the line itself, on standard output, and exits 1 for a missing intake.
  auto cost = jiv({"doctor", "cost"});
  EXPECT_EQ(cost.err, "");
  // The same sentence without its "jiv doctor: " lead, so the two doctors cannot drift apart in
  // wording.
  EXPECT_EQ(cost.out, missing.substr(std::string("jiv doctor: ").size()));
  EXPECT_EQ(cost.exit_code, 1);

  // The capital letter is deliberate input: "Off" has to count as off.
  write_file(tree() / "home" / ".jiv" / "config.toml", "[telemetry]\nclaude_otel = \"Off\"\n");
  auto off = jiv({"doctor", "--json"});
  EXPECT_EQ(off.err, "jiv doctor: telemetry: off\n" + front);

  // Clears the off switch first. Otherwise the broken registry written next would be hidden behind
  // "telemetry: off".
  write_file(tree() / "home" / ".jiv" / "config.toml", "");
  // Valid JSON of the wrong shape: it has no entries array. The reader reports the failure, and
  // the doctor still goes on to the front end.
  write_file(agents / "registry.json", "{\"agents\": 3}");
  auto failed = jiv({"doctor"});
  EXPECT_EQ(failed.err, "jiv doctor: telemetry READER FAILED: worker registry has no entries array\n" + front);

  auto seen = calls();
  // Three calls for four commands, since `doctor cost` is answered without the front end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["argv"], json::array({"doctor"}));
  EXPECT_EQ(seen[1]["argv"], json::array({"doctor", "--json"}));
  EXPECT_EQ(seen[2]["argv"], json::array({"doctor"}));
}

TEST_F(FrontDoor, LawVerbsBuildTheirRequestForTheWorker) {
  // Saves its standard input as well as its arguments, so a test can see which of the two ways a
  // request travelled. Exit 4 is a status that jiv has to pass on.
  const fs::path worker = script("worker", "cat > \"" + (fake / "worker.stdin").string() + "\"; exit 4");
  const auto with_worker = [&](std::string input = {}) {
    RunOptions o = opts({{"JIV_AGENTS_WORKER", worker.string()}});
    o.input = std::move(input);
    return o;
  };
  // Retract needs nothing from standard input, so the whole request travels as one JSON argument
  // after --law-exec-arg.
  auto retract = jiv({"inbox", "law", "retract", "d-1", "--reason", "why"}, with_worker());
  EXPECT_EQ(retract.exit_code, 4);
  EXPECT_EQ(argv_of("worker"), "--law-exec-arg\n{\"mode\":\"retract\",\"argv\":[\"d-1\",\"--reason\",\"why\"]}\n");

  // `--decision-file=-` means that the decision is on jiv's own standard input. jiv reads it and
  // sends the request on the worker's standard input, with the text in its "stdin" member and the
  // mode named "record" for the verb "set".
  auto set = jiv({"inbox", "law", "set", "subj", "--decision-file=-"}, with_worker("the decision"));
  EXPECT_EQ(set.exit_code, 4);
  EXPECT_EQ(argv_of("worker"), "--law-exec\n");
  EXPECT_EQ(read_file(fake / "worker.stdin"),
            R"({"mode":"record","argv":["subj","--decision-file=-"],"stdin":"the decision"})");

  // Match takes a ready-made JSON request, which reaches the worker byte for byte.
  auto match = jiv({"inbox", "law", "match"}, with_worker("{\"q\":1}"));
  EXPECT_EQ(match.exit_code, 4);
  EXPECT_EQ(read_file(fake / "worker.stdin"), "{\"q\":1}");

  // Removes the record of the earlier runs, so that its absence further down shows that neither
  // the help nor the unreadable request started a worker.
  fs::remove(fake / "worker.argv");
  auto help = jiv({"inbox", "law", "set", "x", "--help"}, with_worker());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: jiv inbox law set <subject> [decision]", 0), 0u) << help.out;
  // These two bytes are not valid UTF-8, so the request is refused with exit 2 and not with the
  // worker's 4.
  auto bad = jiv({"inbox", "law", "match"}, with_worker("\xff\xfe"));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv inbox law match: could not read the request from stdin\n");
  EXPECT_FALSE(fs::exists(fake / "worker.argv")) << "no worker was started";

  // The real worker takes the request by argument and its law lane answers for
  // itself: with no session identity and no terminal there is no decider.
  auto real = jiv({"inbox", "law", "retract", "d-1", "--reason", "why"});
  EXPECT_EQ(real.exit_code, 3);
  EXPECT_NE(real.err.find("no session identity and no terminal"), std::string::npos) << real.err;
  EXPECT_NE(real.err.find("Nothing was recorded."), std::string::npos) << real.err;
}

// Runs `agents spawn` as an agent would, with the process admission check in force. Setting
// JIV_AGENT_SELF is what brings the check in: a spawn without it is let through even with a bad
// ceiling.
struct Admission : FrontDoor {
  RunOptions agent(std::map<std::string, std::optional<std::string>> extra = {}) const {
    // The brake file's path lies in the test's tree and the file does not exist unless a test
    // writes it, so no brake of the real machine can hold a spawn here.
    RunOptions o = opts({{"JIV_AGENT_SELF", "w1"}, {"JIV_MACHINE_BRAKE", (tree() / "brake.json").string()}});
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  ProcResult spawn(const RunOptions& o) const { return jiv({"agents", "spawn", "--harness", "claude"}, o); }
};

TEST_F(Admission, RefusalsNameTheirReasonAndForwardNothing) {
  // The ceiling reads 400 in all four rows, since a rejected JIV_PROCESS_ADMISSION_MAX is not
  // taken as the ceiling and the default is shown.
  const std::string head = "jiv agents spawn: process admission refused: count=unknown ceiling=400 scope=fleet ";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{{"JIV_PROCESS_ADMISSION", "maybe"}},
       head + "reason=measurement-unavailable: JIV_PROCESS_ADMISSION=\"maybe\" is invalid; accepted values are "
              "on|true|1|yes and off|false|0|no\n"},
      {{{"JIV_PROCESS_ADMISSION_MAX", "0"}},
       head + "reason=measurement-unavailable: process_admission.max_processes is missing or invalid\n"},
      {{{"JIV_PROCESS_ADMISSION_MAX", "-3"}},
       head + "reason=measurement-unavailable: process_admission.max_processes is missing or invalid\n"},
      {{{"JIV_PROCESS_ADMISSION_MAX", "abc"}},
       head + "reason=measurement-unavailable: process_admission.max_processes is missing or invalid\n"},
  };
  for (const auto& c : cases) {
    auto r = spawn(agent(c.env));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The front end did not run for any of the refusals.
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
  // Two ways past the check: the switch set to off, where blanks and capitals do not matter, and a
  // caller that is no agent, whose invalid ceiling is not even looked at.
  for (const auto& env : {std::map<std::string, std::optional<std::string>>{{"JIV_PROCESS_ADMISSION", " OFF "}},
                          std::map<std::string, std::optional<std::string>>{{"JIV_AGENT_SELF", std::nullopt},
                                                                            {"JIV_PROCESS_ADMISSION_MAX", "abc"}}}) {
    auto r = spawn(agent(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_FALSE(fs::exists(state_dir())) << "nothing was measured";
}

TEST_F(Admission, TheMachineBrakeHoldsUntilItsEpoch) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Ends two minutes from now, long enough that the brake cannot run out while the command starts.
  write_file(tree() / "brake.json", "{\"until_epoch\":" + std::to_string(now + 120) + "}");
  auto held = spawn(agent());
  EXPECT_EQ(held.exit_code, 1);
  // The seconds left may read 119 when the clock ticks between writing the file and reading it.
  EXPECT_TRUE(std::regex_match(
      held.err, std::regex("jiv agents spawn: process admission refused: count=unknown ceiling=400 scope=fleet "
                           "reason=machine-runaway: machine runaway brake holds \\((120|119)s left\\): unspecified; "
                           "largest group unmeasured\n")))
      << held.err;
  // The same moment written as a fraction does not hold the brake: the spawn goes through, so the
  // epoch has to be written as an integer.
  write_file(tree() / "brake.json", "{\"until_epoch\":" + std::to_string(now + 120) + ".0}");
  EXPECT_EQ(spawn(agent()).exit_code, 0);
}

TEST_F(Admission, TheCensusCountsProgramsNamedJivAgainstTheCeiling) {
  std::vector<pid_t> sleepers;
  // On Linux a process takes its name from the file it was started as, so `sleep` run through this
  // link appears as "jiv" and is counted.
  fs::create_symlink("/bin/sleep", bin_dir / "jiv");
  for (int i = 0; i < 3; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      ::setpgid(0, 0);
      ::execl((bin_dir / "jiv").c_str(), "jiv", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    sleepers.push_back(p);
  }
  // Until its exec a child still bears this test program's name and would be missed by the count.
  // Each one is given up to 200 polls of 5 ms, about a second, to change it.
  for (pid_t p : sleepers)
    for (int i = 0; i < 200 && read_file("/proc/" + std::to_string(p) + "/comm") != "jiv\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The three sleepers alone are enough to reach a ceiling of 3.
  auto full = spawn(agent({{"JIV_PROCESS_ADMISSION_MAX", "3"}}));
  EXPECT_EQ(full.exit_code, 1);
  // Other programs of this system on the machine count too: at least the three copies.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(full.err, m, std::regex("jiv agents spawn: process admission refused: count=(\\d+) "
                                                       "ceiling=3 scope=fleet reason=over-limit\n")))
      << full.err;
  EXPECT_GE(std::stoi(m[1]), 3);
  // The same processes under a high ceiling are admitted, so it was the limit that refused the
  // spawn above.
  EXPECT_EQ(spawn(agent({{"JIV_PROCESS_ADMISSION_MAX", "1000"}})).exit_code, 0);
  for (pid_t p : sleepers) ::kill(p, SIGKILL);
  // Reaps the killed children, which would otherwise remain as zombies under the test program.
  for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);
  // The state belongs to one user: jiv creates the directory closed to others and the lock file
  // inside it readable and writable by its owner.
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_EQ(mode_of(state_dir() / "jiv-process-admission.lock"), 0600u);
}

TEST_F(Admission, AnUnpreparedStateDirectoryRefusesAndIsLeftAsItWas) {
  // Made before jiv runs and then opened to the group, so jiv meets a directory that it did not
  // prepare.
  fs::create_directories(state_dir());
  ::chmod(state_dir().c_str(), 0770);
  auto open = spawn(agent());
  EXPECT_EQ(open.exit_code, 1);
  EXPECT_EQ(open.err, "jiv agents spawn: process admission refused: count=unknown ceiling=400 scope=fleet "
                      "reason=lock-unavailable: cannot prepare admission state: " +
                          state_dir().string() + " is not private to this user\n");
  // The refusal must not tighten the mode or put a file inside: a directory that is not private is
  // left for its owner to sort out.
  EXPECT_EQ(mode_of(state_dir()), 0770u);
  EXPECT_TRUE(fs::is_empty(state_dir()));

  ::chmod(state_dir().c_str(), 0700);
  const fs::path outside = tree() / "outside.txt";
  write_file(outside, "keep\n");
  // The directory is private again, but the ledger's name now leads to a file outside it. The
  // spawn must be refused, and the unchanged text below shows that nothing was written through the
  // link.
  fs::create_symlink(outside, state_dir() / "jiv-process-admission.children");
  auto planted = spawn(agent());
  EXPECT_EQ(planted.exit_code, 1);
  EXPECT_NE(planted.err.find("reason=measurement-unavailable: census unread after 4 reads"), std::string::npos)
      << planted.err;
  EXPECT_EQ(read_file(outside), "keep\n");
}

TEST_F(Admission, ConcurrentSpawnsAreEachAdmittedAndTheLedgerStaysWellFormed) {
  std::vector<std::thread> spawns;
  // Counted by twenty threads at once, hence atomic.
  std::atomic<int> admitted{0};
  for (int i = 0; i < 20; ++i)
    spawns.emplace_back([&] {
      if (spawn(agent({{"JIV_PROCESS_ADMISSION_MAX", "1000"}})).exit_code == 0) ++admitted;
    });
  for (auto& t : spawns) t.join();
  // The high ceiling leaves no reason to refuse, so a spawn that lost the race for the lock and
  // gave up would show here as a missing admission.
  EXPECT_EQ(admitted.load(), 20);
  // Each admitted spawn also has to reach the front end, once.
  EXPECT_EQ(calls().size(), 20u);
  const fs::path ledger = state_dir() / "jiv-process-admission.children";
  // The ledger may be gone or not yet written after the last spawn, and its absence is accepted.
  if (fs::exists(ledger)) {
    std::istringstream in(read_file(ledger));
    // Each line is two numbers with a colon between them, such as 4321:987. Lines torn or mixed by
    // two writers at once would not match.
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(std::regex_match(line, std::regex("\\d+:\\d+"))) << line;
  }
}

TEST_F(Admission, AnAgentCannotMoveItsAdmissionStateWithATestSwitch) {
  // The namespace has a slash and a blank, which would become dashes if it were honoured: the
  // directory would then end in "test-a-b-c".
  auto r = spawn(agent({{"JIV_E2E", "1"}, {"JIV_MUX_ADMISSION_NAMESPACE", "a/b c"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The lock lies in the usual directory, so these variables gave the agent no separate count of
  // its own.
  EXPECT_TRUE(fs::exists(state_dir() / "jiv-process-admission.lock"));
  EXPECT_FALSE(fs::exists(state_dir("test-a-b-c")));
}

}  // namespace
}  // namespace jiv::testing
