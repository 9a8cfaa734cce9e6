/*
 * Checks how the jiv front door turns argument lists into routes, and the small parsers and
 * lookups that routing leans on. Most tests walk a table of inputs and expected strings: the input
 * goes through the function under test, a describe overload flattens the result to one line, and
 * the two strings are compared. Cases that depend on settings write files under the test tree and
 * set or clear environment variables around the call. The configuration warning is process-wide
 * state, so its test forks a child for each case and reads the answer back through a pipe.
 */
#include "front/door/front_door.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "mux/settings/companions.h"
#include "mux/wire/places.h"

#include "base/testkit/test_env.h"
#include "front/door/agents_alias.h"
#include "front/door/forwards.h"
#include "front/door/law_cli.h"
#include "front/door/serve_args.h"
#include "front/door/small_routes.h"
#include "mux/settings/org_root.h"

namespace jiv::front::door {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using testing::EnvScope;

// Joins words with single spaces for expected strings and failure messages. The separator is added
// once the output is non-empty, so a leading empty word leaves no trace, and a word that contains
// a space looks the same as two words.
std::string list(const Words& w) {
  std::string out;
  for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Flattens a route to the kind's name, then the label in angle brackets, then the words. For
// example, kind agents_child with label "jiv agents top" and words census, --workers gives "child
// <jiv agents top> census --workers".
std::string describe(const FrontRole& r) {
  // Indexed by the numeric value of FrontRole::Kind, so the names must stay in the enum's order. A
  // kind inserted in the middle without a name here shifts each later name, and one added at the
  // end reads past the array.
  static const char* kinds[] = {"child", "exec", "paths", "law", "doctor-cost", "doctor-event", "agents-history", "agents-transcript", "config-defaults", "setup-run", "setup-autowire", "decisions", "decide", "backlog-list", "board-render", "not-built",
                                "forward", "help", "refuse", "tree", "doctor-update"};
  std::string out = kinds[static_cast<int>(r.kind)];
  // A help label is a whole screen of text, so it is left out here and checked separately.
  if (!r.label.empty() && r.kind != FrontRole::Kind::help) out += " <" + r.label + ">";
  if (!r.words.empty()) out += " " + list(r.words);
  // Tells a tree route that forwards apart from the tree's other invocations, which print as plain
  // "tree".
  if (r.kind == FrontRole::Kind::tree && std::holds_alternative<cli_args::ForwardInvocation>(r.invocation))
    out += " forward";
  return out;
}

// Neighbouring rows mark where a classifier stops: "doctor event find x" is claimed with --events
// and falls through to the tree without it. Words that are not UTF-8 differ by verb: `backlog
// list` shows a replacement character, while `config setup run` leaves the whole line to the tree.
// In "re\xff" "dy" the literal is split because a hex escape would otherwise take the following d
// as another digit.
TEST(FrontRoute, TheClassifierChainClaimsItsVerbsBeforeTheTree) {
  struct Case {
    Words argv;
    // Spelled exactly as describe prints it, label and words included.
    std::string want;
  } cases[] = {
      {{"doctor", "cost", "--json"}, "doctor-cost --json"},
      {{"doctor", "cost"}, "doctor-cost"},
      {{"doctor", "cost", "export", "--output", "x.csv"}, "doctor-cost export --output x.csv"},
      {{"doctor", "event", "rows"}, "doctor-event rows"},
      {{"doctor", "event", "find", "x", "--events"}, "doctor-event find x --events"},
      {{"doctor", "event", "find", "x"}, "tree forward"},
      {{"doctor", "lint", "style", "a.md"}, "exec <jiv doctor lint style> style-check a.md"},
      {{"paths", "emit-shell", "zsh"}, "paths emit-shell zsh"},
      {{"config", "paths", "emit-shell", "zsh"}, "paths emit-shell zsh"},
      {{"paths", "list"}, "tree forward"},
      {{"update", "--check"}, "doctor-update --check"},
      {{"doctor", "update", "--check"}, "doctor-update --check"},
      {{"doctor", "update"}, "doctor-update"},
      {{"update", "-N", "--source", "/s"}, "doctor-update -N --source /s"},
      {{"doctor", "builds", "--last"}, "child <jiv doctor builds> test-run builds --last"},
      {{"agents", "history", "w1", "--graph"}, "agents-history w1 --graph"},
      {{"agents", "history", "w1"}, "tree forward"},
      {{"agents", "transcript", "x"}, "agents-transcript x"},
      {{"agents", "transcript"}, "agents-transcript"},
      {{"agents", "claim", "export", "x"}, "child <jiv agents claim> claim export x"},
      {{"agents", "claim", "backlog"}, "child <jiv agents claim> claim backlog"},
      {{"agents", "claim", "list"}, "tree forward"},
      {{"agents", "top", "--json"}, "child <jiv agents top> census --workers --json"},
      {{"mail", "show", "7"}, "child <jiv agents mail show> chats show 7"},
      {{"agents", "mail", "show", "7"}, "child <jiv agents mail show> chats show 7"},
      {{"agents", "mail", "view"}, "refuse <jiv agents mail view was renamed: use jiv agents mail show>"},
      {{"agents", "mail", "open", "3"},
       "refuse <no mail verb \"open\". An `jvmail-<id>` header in a delivered turn is read with `jiv agents mail show "
       "<id>`>"},
      {{"agents", "mail", "list"}, "tree forward"},
      {{"agents", "mail", "send", "bob@h", "hi"}, "child <jiv agents mail send|peek <name>@<host>> mail-remote send bob@h hi"},
      {{"agents", "mail", "peek", "bob@h"}, "child <jiv agents mail send|peek <name>@<host>> mail-remote peek bob@h"},
      {{"agents", "peek", "bob@h", "-n", "3"}, "child <jiv agents mail send|peek <name>@<host>> mail-remote peek bob@h -n 3"},
      {{"agents", "mail", "send", "bob", "hi"}, "tree forward"},
      {{"agents", "king"}, "refuse <this role verb is retired; use jiv agents org <action>>"},
      {{"agents", "promote", "s"}, "refuse <jiv agents promote is now jiv agents org promote <session> --scope <scope>>"},
      {{"agents", "org"}, "forward agents team"},
      {{"backlog", "list"}, "backlog-list"},
      {{"backlog", "list", "is:open", "--json"}, "backlog-list is:open --json"},
      {{"backlog", "list", "Ready"}, "backlog-list Ready"},
      {{"backlog", "list", "re\xff" "dy"}, "backlog-list re\xef\xbf\xbd" "dy"},
      {{"backlog", "list", "ready"}, "exec <jiv backlog> backlog list ready"},
      {{"backlog", "list", "next"}, "exec <jiv backlog> backlog list next"},
      {{"backlog", "list", "lanes"}, "exec <jiv backlog> backlog list lanes"},
      {{"backlog", "list", "queued"}, "exec <jiv backlog> backlog list queued"},
      {{"backlog", "list", "worked"}, "exec <jiv backlog> backlog list worked"},
      {{"backlog", "list", "stuck-epics"}, "exec <jiv backlog> backlog list stuck-epics"},
      {{"backlog", "list", "undispatched", "-J"}, "exec <jiv backlog> backlog list undispatched -J"},
      {{"backlog", "next"}, "exec <jiv backlog> backlog next"},
      {{"inbox", "law", "retract", "d-1"}, "law retract d-1"},
      {{"inbox", "law"}, "tree forward"},
      {{"inbox", "law", "list"}, "tree forward"},
      {{"board-render", "x", "\xff"}, "board-render x"},
      {{"board-render"}, "board-render"},
      {{"inbox", "decisions", "--open"}, "decisions decisions --open"},
      {{"inbox", "decide", "d-1", "--help"}, "decide d-1 --help"},
      {{"config", "setup", "run", "--yes"}, "setup-run --yes"},
      {{"config", "setup", "run"}, "setup-run"},
      {{"config", "setup", "run", "--only", "\xff"}, "tree forward"},
      {{"config", "setup", "auto-wire"}, "setup-autowire"},
      {{"config", "setup", "auto-wire", "--json"}, "tree forward"},
      {{"config", "get", "--defaults", "-J"}, "config-defaults --defaults -J"},
      {{"config", "get", "--defaults", "mux.theme"}, "tree forward"},
      {{"config", "get", "--json"}, "tree forward"},
      {{"\xff", "show"}, "tree forward"},
      {{"agents", "mail", "\xff"}, "tree forward"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(decide_role(c.argv)), c.want) << list(c.argv);
}

// Covers how `agents org <action>` is rewritten to the older agents verbs. Actions match by exact
// case, so "Init" is refused, and an empty word counts as an unknown action, while a lone word
// that is not UTF-8 is dropped and leaves the bare command.
TEST(FrontRoute, OrgActionsAndOldSpellings) {
  const fs::path work = testing::tree() / "work";
  fs::create_directories(work);
  // With both variables unset, the default location under the test home decides the rundown path
  // expected below.
  EnvScope env({{"JIV_CONFIG", std::nullopt}, {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  // The path `rundown` adds as --out when the caller gives none; a caller's own --out=x.html is
  // kept and nothing is added.
  const std::string out = (testing::tree() / "home" / ".jiv" / "pages" / "rundown.html").string();
  struct Case {
    // Only the words after "agents org"; the loop puts those two in front.
    Words words;
    std::string want;
  } cases[] = {
      {{}, "forward agents team"},
      {{"--json"}, "forward agents team --json"},
      {{"\xfe"}, "forward agents team"},
      {{"checkin", "--help"}, "forward agents lead checkin --help"},
      {{"promote", "s1", "--scope", "eng"}, "forward agents role s1 --scope eng"},
      {{"fold", "eng"}, "forward agents team-fold eng"},
      {{"vacancies"}, "forward agents team-orphans"},
      {{"faq"}, "forward agents lead faq"},
      {{"rundown"}, "forward agents lead ledger --out " + out},
      {{"rundown", "--out=x.html"}, "forward agents lead ledger --out=x.html"},
      {{"Init"},
       "refuse <jiv agents org Init: unknown action. Actions: init, checkin, history, term, verdict, escalate, drain, "
       "shape, done, cancel, faq, promote, rundown, vacancies, fold. `jiv agents org --help` shows them.>"},
      {{""}, "refuse <jiv agents org : unknown action. Actions: init, checkin, history, term, verdict, escalate, "
             "drain, shape, done, cancel, faq, promote, rundown, vacancies, fold. `jiv agents org --help` shows them.>"},
  };
  for (const auto& c : cases) {
    Words argv = {"agents", "org"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(describe(decide_role(argv)), c.want) << list(c.words);
  }
  auto help = decide_role(Words{"agents", "org", "-h"});
  EXPECT_EQ(help.kind, FrontRole::Kind::help);
  // The label carries no final newline, while org_help() ends with one.
  EXPECT_EQ(help.label + "\n", agents_alias::org_help());
  // Newlines separate the lines, so ten of them make the expected eleven lines.
  EXPECT_EQ(std::count(help.label.begin(), help.label.end(), '\n') + 1, 11);
  // Every description starts after 53 characters.
  std::istringstream lines(help.label);
  // Counts the lines whose column was really checked.
  int described = 0;
  for (std::string line; std::getline(lines, line);) {
    // The first run of three spaces. On a "  jiv" line that is the gap between command and
    // description; on a continuation line it is the indent itself, at position 0.
    const auto gap = line.find("   ");
    if (line.rfind("  jiv", 0) != 0 && line.rfind("       ", 0) != 0) continue;
    // A command line with no such gap has no description on it to measure.
    if (gap == std::string::npos) continue;
    // Searching from the gap finds where the description text starts, which must be index 53
    // counted from zero.
    EXPECT_EQ(line.find_first_not_of(' ', gap), 53u) << line;
    ++described;
  }
  // Without this count the loop would also pass if no line matched the filter. Continuation lines
  // are included in the seven.
  EXPECT_EQ(described, 7);
  EXPECT_EQ(agents_alias::old_spelling_notice("team-fold"),
            "jiv agents team-fold is now jiv agents org fold; the old spelling goes after one release.");
  // The old spelling still routes, with its words unchanged.
  EXPECT_EQ(describe(decide_role(Words{"agents", "team-fold", "s"})), "forward agents team-fold s");
  // Both words must be present and exact: "agents" alone is too short, and "agent" is a different
  // word.
  EXPECT_FALSE(agents_alias::classify(Words{"agents"}));
  EXPECT_FALSE(agents_alias::classify(Words{"agent", "org"}));
}

// Shows which state_dir spellings resolve to a path. Outer blanks are trimmed and inner ones kept,
// and in "$HOME-x" the variable name ends at the hyphen, giving the home path followed by "-x".
// Relative paths, another user's home and an unset variable are not followed.
TEST(FrontRoute, OrgStateRootFollowsOnlyAPathItCanFollow) {
  const fs::path home = testing::tree() / "home";
  const fs::path cfg = testing::tree() / "cfg" / "config.toml";
  struct Case {
    std::string state_dir;
    std::optional<std::string> root;  // none: not followed
  } cases[] = {
      {"~/org", (home / "org").string()},
      {"${HOME}/org", (home / "org").string()},
      {"$HOME-x", home.string() + "-x"},
      {"  /abs/with space  ", "/abs/with space"},
      {"relative/dir", std::nullopt},
      {"~bob/x", std::nullopt},
      {"$JIV_UNSET_FOR_TEST/x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is pasted into a quoted TOML string without escaping, so a case holding a quote or
    // backslash would need its own escapes.
    testing::write_file(cfg, "state_dir = \"" + c.state_dir + "\"\n");
    // Clearing the second variable makes the "$JIV_UNSET_FOR_TEST/x" case independent of the
    // caller's environment.
    EnvScope env({{"JIV_CONFIG", cfg.string()}, {"JIV_UNSET_FOR_TEST", std::nullopt}});
    auto got = org_root::lead_state_root();
    EXPECT_EQ(got.followed, c.root.has_value()) << c.state_dir;
    if (c.root) {
      EXPECT_EQ(got.path.string(), *c.root) << c.state_dir;
    } else {
      // When the root cannot be followed, no --out argument is produced at all, instead of one
      // built on a default root.
      EXPECT_FALSE(agents_alias::rundown_out_arg()) << c.state_dir;
    }
  }
}

// The warnings are recorded once per process: the test runs in a new run of this
// program, where no other test recorded one, and each case in a child of it.
std::string warning_after_org_root(const std::function<void()>& between) {
  // Carries the warning text from the child to the parent, since the child's recorded warning is
  // not visible in the parent's memory.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child reads the root, runs the callback, reads the root again and reports what is pending.
  // It leaves through _exit so that it does not go on into the parent's remaining tests or run its
  // exit handlers.
  if (pid == 0) {
    ::close(out[0]);
    (void)org_root::lead_state_root();
    // Runs between the two reads, so a caller can change the configuration and see whether the
    // second read replaces the first warning.
    between();
    (void)org_root::lead_state_root();
    const auto w = proto::pending_config_warning();
    const std::string text = w ? w->message : "none";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Read until end of file, which comes only because the parent has already closed its own write
  // end. Draining the pipe before waitpid also means a message larger than the pipe's buffer
  // cannot leave both processes waiting on each other.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(FrontRoute, OrgStateRootRecordsTheFirstConfigurationWarningOnce) {
  // A false result ends the body here, before any file is written or child forked.
  if (!testing::alone_in_this_process()) return;
  // A project configuration, which the mux's own state root never reads, so any
  // warning about it is one the org root recorded.
  const fs::path repo = testing::tree() / "repo";
  const fs::path project = repo / ".jiv" / "config.toml";
  const fs::path yaml = testing::tree() / "g" / "settings.yaml";
  // Shared tail of the messages for a value that cannot be followed. The value before it is quoted
  // as written, so the second case keeps its outer blanks.
  const std::string unfollowed = " is not a value the mux can follow";
  // The first case sets state_dir in both files and expects the project's value in the warning.
  // With no project file, the global YAML is reported for /elsewhere but not for ~/.jiv.
  struct Case {
    std::optional<std::string> state_dir;  // none: no project configuration
    std::string yaml;
    std::string want;
    bool second = false;  // another unfollowable value between the two reads
  } cases[] = {
      {"rel/x", "state_dir: /elsewhere\n", "jiv: config state_dir \"rel/x\"" + unfollowed, true},
      {"  $JIV_UNSET_FOR_TEST/x ", "", "jiv: config state_dir \"  $JIV_UNSET_FOR_TEST/x \"" + unfollowed},
      {"~/ok", "", "none"},
      {std::nullopt, "state_dir: /elsewhere\n", "jiv: the global " + yaml.string() + " mentions a state_dir"},
      {std::nullopt, "state_dir: ~/.jiv\n", "none"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's project file, including one rewritten by the callback; otherwise
    // the cases without a project state_dir would still find one.
    fs::remove_all(repo);
    if (c.state_dir) testing::write_file(project, "state_dir = \"" + *c.state_dir + "\"\n");
    testing::write_file(yaml, c.yaml);
    EnvScope env({{"JIV_CONFIG", std::nullopt},
                  {"JIV_REPO_ROOT", repo.string()},
                  {"JIV_NO_CANONICAL_CONFIG", "1"},
                  {"JIV_GLOBAL_SETTINGS_PATH", yaml.string()},
                  {"JIV_UNSET_FOR_TEST", std::nullopt}});
    // A second, different unfollowable value between the two reads changes nothing.
    const std::string got = warning_after_org_root([&] {
      // Runs in the child but writes to the shared disk, so the second read there finds
      // "other/rel" while the expected warning still names "rel/x".
      if (c.second) testing::write_file(project, "state_dir = \"other/rel\"\n");
    });
    // Compares only as many characters as expected, so a message may continue after that prefix.
    // The full text is printed on failure.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.state_dir.value_or("(none)") << " / " << c.yaml << ": " << got;
  }
}

// Prints the session, address and both ports each time and the flags only when set, so a case also
// checks the defaults it did not ask for.
std::string describe(const std::optional<WebArgs>& a) {
  if (!a) return "none";
  return a->session + " " + a->bind + ":" + std::to_string(a->port) + " attention:" + std::to_string(a->attention_port) +
         (a->stop ? " stop" : "") + (a->status ? " status" : "") + (a->attention_api ? " api" : "");
}

// A request needs --web, --stop, --status or --attention-api; "--server w" alone is none. Repeated
// options take the last value: ports +9000 then 9001 give 9001, and --session v after --server w
// gives v. Ports stop at 65535, a leading plus is accepted, and one bad or unknown word rejects
// the whole request.
TEST(ServeArgs, WebBridgeRequestsParseExactlyOrNotAtAll) {
  struct Case {
    Words words;
    std::string want;
  } cases[] = {
      {{"--web"}, "main 127.0.0.1:8722 attention:8724"},
      {{"--web", "--server", "w", "--bind", "0.0.0.0", "--port", "+9000", "--port", "9001"},
       "w 0.0.0.0:9001 attention:8724"},
      {{"--stop", "--status", "--attention-port", "65535"}, "main 127.0.0.1:8722 attention:65535 stop status"},
      {{"--attention-api"}, "main 127.0.0.1:8722 attention:8724 api"},
      {{"--server", "w", "--session", "v", "--status"}, "v 127.0.0.1:8722 attention:8724 status"},
      {{}, "none"},
      {{"--server", "w"}, "none"},
      {{"--web", "--port", "65536"}, "none"},
      {{"--web", "--port", "-1"}, "none"},
      {{"--web", "--port", "+"}, "none"},
      {{"--web", "--port", ""}, "none"},
      {{"--web", "--port"}, "none"},
      {{"--web", "--bind", "\xff"}, "none"},
      {{"--web", "--Web"}, "none"},
      {{"--web", "--snapshot"}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_web_args(c.words)), c.want) << list(c.words);
  // The flag is found at any position but must be the exact word, so "--snapshot=1" does not
  // count.
  EXPECT_TRUE(wants_snapshot(Words{"--out", "x.svg", "--snapshot"}));
  EXPECT_FALSE(wants_snapshot(Words{"--out", "--snapshot=1", "--web"}));
}

TEST(LawRequest, CompactWithKeysInOrderAndOnlyUtf8Words) {
  EXPECT_EQ(law_cli::request("retract", Words{"d-1", "--reason", "why"}),
            R"({"mode":"retract","argv":["d-1","--reason","why"]})");
  // A word that is not UTF-8 is dropped, not replaced, and quotes and newlines are escaped. The
  // stdin key appears only when text is passed.
  EXPECT_EQ(law_cli::request("record", Words{"subj", "\xff", "a\"b"}, std::string("x\n")),
            R"({"mode":"record","argv":["subj","a\"b"],"stdin":"x\n"})");
  // With no words, argv is still written as an empty array.
  EXPECT_EQ(law_cli::request("decisions", Words{}), R"({"mode":"decisions","argv":[]})");
  struct Case {
    Words argv;
    // What each of the three classifiers returns for the same argument list; at most one claims
    // it. The law and decide tails start after their own word, while the decisions tail keeps it.
    std::optional<Words> law, decisions, decide;
  } cases[] = {
      {{"inbox", "law", "set", "x"}, Words{"set", "x"}, std::nullopt, std::nullopt},
      {{"inbox", "law"}, std::nullopt, std::nullopt, std::nullopt},
      {{"inbox", "decisions"}, std::nullopt, Words{"decisions"}, std::nullopt},
      {{"inbox", "decide", "d-2"}, std::nullopt, std::nullopt, Words{"d-2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(law_cli::classify_inbox_law(c.argv), c.law) << list(c.argv);
    EXPECT_EQ(law_cli::classify_inbox_decisions(c.argv), c.decisions) << list(c.argv);
    EXPECT_EQ(law_cli::classify_inbox_decide(c.argv), c.decide) << list(c.argv);
  }
}

// The length limit is inclusive: 64 letters pass and 65 fail. An apostrophe is accepted inside a
// label but not as its first character, and the empty label, spaces, dots and non-ASCII bytes are
// rejected.
TEST(SharedPredicates, AgentLabels) {
  struct Case {
    std::string label;
    bool valid;
  } cases[] = {{"w1", true},          {"o'brien", true},  {"'lead", false}, {"", false},
               {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"a b", false}, {"caf\xc3\xa9", false},
               {"a.b", false},        {"A-_z9", true}};
  for (const auto& c : cases) EXPECT_EQ(registry_label::valid_agent_label(c.label), c.valid) << c.label;
}

TEST(SiblingPrograms, WorkerAndAgentsAreFoundInTheirOrder) {
  const fs::path dir = testing::tree() / "bin";
  fs::create_directories(dir / "front");
  // Empty files are enough, because the test only looks the programs up and never runs them.
  testing::write_file(dir / "front" / "jiv-agents-worker", "");
  testing::write_file(dir / "pinned-worker", "");
  {
    // A pinned worker that exists is returned as it is.
    EnvScope env({{"JIV_AGENTS_WORKER", (dir / "pinned-worker").string()}, {"JIV_AGENTS_FRONT", std::nullopt}});
    EXPECT_EQ(mux_config::worker_binary(), dir / "pinned-worker");
  }
  {
    // A pinned path with no file behind it is passed over, and the worker beside the
    // JIV_AGENTS_FRONT program is used. That front program is never created here; only its
    // directory matters.
    EnvScope env({{"JIV_AGENTS_WORKER", (dir / "missing").string()},
                  {"JIV_AGENTS_FRONT", (dir / "front" / "jiv-agents").string()}});
    EXPECT_EQ(mux_config::worker_binary(), dir / "front" / "jiv-agents-worker");
  }
  {
    // The unusable PATH keeps a worker installed on the machine from affecting the result.
    EnvScope env({{"JIV_AGENTS_WORKER", std::nullopt}, {"JIV_AGENTS_FRONT", std::nullopt}, {"PATH", "/nonexistent"}});
    EXPECT_FALSE(mux_config::worker_binary());
    // Unlike the worker lookup, which returns nothing, this one falls back to the bare program
    // name.
    EXPECT_EQ(jiv_agents_bin(), "jiv-agents");
  }
  // The test creates no file at this path, so the variable's value is returned without the file
  // having to exist.
  EnvScope pinned("JIV_AGENTS_BIN", "/opt/x/jiv-agents");
  EXPECT_EQ(jiv_agents_bin(), "/opt/x/jiv-agents");
}

TEST(RetiredRoleVerbs, EachNamesItsReplacementAndNothingElseIsRetired) {
  // Matching is by exact case, so "king" is retired and "King" is not. No value means the verb is
  // not retired, as with "lead" and the empty word.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"court-orphans", "jiv agents org vacancies"},
      {"king", "jiv agents org <action>"},
      {"reign-ledger", "jiv agents org rundown"},
      {"King", std::nullopt},
      {"lead", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [verb, want] : cases) EXPECT_EQ(agents_alias::retired_verb(verb), want) << verb;
}

}  // namespace
}  // namespace jiv::front::door
