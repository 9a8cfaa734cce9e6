/*
 * Tests the router in two layers. The first compares the values of `route`, `is_engine_get` and
 * `service_of`, so no verb runs. The second calls `run` with both output streams captured and
 * checks the exit code and the text, which comes from the real verbs and must change along with
 * them. Settings that a case depends on are placed in the environment through scoped objects.
 */
#include "backlog/cli/cli.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::cli {
namespace {

using Args = std::vector<std::string>;
using RK = Route::Kind;
using SK = Service::Kind;

// Compares whole `Route` values, so the kind, the verb and the remaining words must all match.
// Help carries neither verb nor words, and a line forwarded whole has an empty verb.
TEST(BacklogRoute, Cases) {
  struct Case {
    Args args;
    Route route;
  };
  // In `--json admin join` the scan meets `join` at index 2 and moves everything before it behind,
  // the group word included. `admin` thus ends up as a plain argument of `join`, and the grouped
  // spelling is never looked up.
  for (const Case& c : std::vector<Case>{
           {{}, {RK::help, "", {}}},
           {{"-h"}, {RK::help, "", {}}},
           {{"--help", "add"}, {RK::help, "", {}}},
           // A help flag later on is the verb's own.
           {{"board", "--help"}, {RK::verb, "board", {"--help"}}},
           {{"add", "-h"}, {RK::verb, "add", {"-h"}}},
           // Leading flags go behind the words of join, dispatch-lanes and advance.
           {{"--json", "join", "ab-1"}, {RK::verb, "join", {"ab-1", "--json"}}},
           {{"-x", "--y", "dispatch-lanes", "z"}, {RK::verb, "dispatch-lanes", {"z", "-x", "--y"}}},
           {{"-", "advance"}, {RK::verb, "advance", {"-"}}},
           {{"--json", "admin", "join"}, {RK::verb, "join", {"--json", "admin"}}},
           // The first of the three words decides.
           {{"-q", "advance", "join"}, {RK::verb, "advance", {"join", "-q"}}},
           // A leading flag with none of them is forwarded whole.
           {{"--flag"}, {RK::forward_whole, "", {"--flag"}}},
           {{"-v", "list", "ready"}, {RK::forward_whole, "", {"-v", "list", "ready"}}},
           // Group and action.
           {{"board", "open", "--x"}, {RK::verb, "view", {"--x"}}},
           {{"update", "priority", "ab-1", "p1"}, {RK::verb, "reprioritize", {"ab-1", "p1"}}},
           {{"add", "scoped"}, {RK::verb, "new", {}}},
           {{"add", "plan", "p.md"}, {RK::verb, "intake", {"p.md"}}},
           {{"triage", "run"}, {RK::verb, "triage", {}}},
           {{"note", "comment", "ab-1"}, {RK::verb, "comment", {"ab-1"}}},
           {{"get", "node", "ab-1"}, {RK::verb, "get", {"ab-1"}}},
           {{"admin", "decide-reindex", "x"}, {RK::verb, "decide-reindex", {"x"}}},
           {{"list", "next"}, {RK::verb, "next", {}}},
           {{"admin", "lane-fill", "--max", "2"}, {RK::verb, "lane-fill", {"--max", "2"}}},
           // A group word with no action of its own is the legacy word, the next word its argument.
           {{"update", "ab-1", "--title", "t"}, {RK::verb, "update", {"ab-1", "--title", "t"}}},
           {{"add", "A title"}, {RK::verb, "add", {"A title"}}},
           {{"board", "view"}, {RK::verb, "board", {"view"}}},
           {{"note", "ab-1"}, {RK::verb, "note", {"ab-1"}}},
           // Group words alone, and words the catalog does not know, are the verb as written.
           {{"list"}, {RK::verb, "list", {}}},
           {{"list", "status:open"}, {RK::verb, "list", {"status:open"}}},
           {{"move"}, {RK::verb, "move", {}}},
           {{"link"}, {RK::verb, "link", {}}},
           {{"admin"}, {RK::verb, "admin", {}}},
           {{"notes", "x"}, {RK::verb, "notes", {"x"}}},
           {{"frobnicate"}, {RK::verb, "frobnicate", {}}},
           // Exact matching: case and blanks count.
           {{"Board", "open"}, {RK::verb, "Board", {"open"}}},
           {{"board", "Open"}, {RK::verb, "board", {"Open"}}},
           {{"board ", "open"}, {RK::verb, "board ", {"open"}}},
           // The empty word is a verb word too.
           {{""}, {RK::verb, "", {}}},
           {{"", "-x"}, {RK::verb, "", {"-x"}}},
       }) {
    // Prints the argument list in quotes when a case fails, which keeps empty words and trailing
    // blanks visible.
    EXPECT_EQ(route(c.args), c.route) << ::testing::PrintToString(c.args);
  }
}

// Pins the order of the checks as well as their results, since several cases would satisfy two
// rules at once.
TEST(BacklogRoute, EngineGetRule) {
  struct Case {
    Args args;
    bool engine;
  };
  // `ab-1 --field` has one positional word and is settled before the flag is looked at. `"" ""
  // --field` has two, so the flag decides and gives false; if empty words were not counted, there
  // would be none and the answer would be true.
  for (const Case& c : std::vector<Case>{
           {{}, true},
           {{"ab-1"}, false},
           {{"ab-1", "ab-2"}, true},
           {{"ab-1", "ab-2", "--field"}, false},
           {{"ab-1", "ab-2", "--grouped"}, false},
           {{"ab-1", "ab-2", "--strict"}, false},
           {{"ab-1", "--field"}, false},
           {{"--graph", "g.json", "ab-1"}, true},
           {{"ab-1", "--graph"}, true},
           {{"ab-1", "--help"}, false},
           {{"--graph", "-h"}, false},  // help before the graph flag
           {{"--json"}, true},
           {{""}, false},  // an empty word is positional
           {{"", "", "--field"}, false},
           {{"-J", "ab-1", "ab-2"}, true},
       })
    EXPECT_EQ(is_engine_get(c.args), c.engine) << ::testing::PrintToString(c.args);
}

// Only the decision is tested, so words that a verb's own parser would refuse are fine here. The
// handler names the row of the table and not which reader a verb such as `get` or `update` picks
// afterwards. A forwarded verb has an empty handler.
TEST(BacklogRoute, ServiceOfEachVerb) {
  // With no backend named for the length of the test, the gated verbs count as native. If the
  // surrounding environment named `linear`, a case such as plain `archive` would come out refused.
  testing::EnvScope graph("JIV_TRACKER_BACKEND", std::nullopt);
  struct Case {
    std::string verb;
    Args rest;
    Service service;
  };
  // The pairs that differ by one detail matter most. `note --graph g ab-1 text` is native, but
  // `note ab-1 --graph g` is forwarded because the flag is no longer first. `Get` and `get ` miss
  // the table, since verbs are matched exactly.
  for (const Case& c : std::vector<Case>{
           {"get", {}, {SK::native, "get"}},
           {"get", {"ab-1", "ab-2"}, {SK::native, "get"}},
           {"get", {"ab-1", "--graph", "g"}, {SK::native, "get"}},
           // The node reader is served here too; it hands on what it does not serve itself.
           {"get", {"ab-1"}, {SK::native, "get"}},
           {"get", {"ab-1", "ab-2", "--field"}, {SK::native, "get"}},
           {"get", {"ab-1", "--help"}, {SK::native, "get"}},
           {"migrate-difficulty", {"--apply"}, {SK::native, "migrate-difficulty"}},
           {"migrate-priorities", {}, {SK::native, "migrate-priorities"}},
           {"migrate-updated-at", {"-h"}, {SK::native, "migrate-updated-at"}},
           {"decide", {"subject", "--decision", "d"}, {SK::native, "decide"}},
           {"decide-reindex", {"ignored"}, {SK::native, "decide-reindex"}},
           {"decide-retract", {"x"}, {SK::native, "decide-retract"}},
           {"add", {"title", "--difficulty", "low"}, {SK::native, "add"}},
           {"add", {"--help"}, {SK::native, "add"}},
           {"idea", {"title", "--difficulty", "low"}, {SK::native, "idea"}},
           {"idea", {"--help"}, {SK::native, "idea"}},
           {"birth-hook", {"--graph", "g", "--node-id", "ab-1"}, {SK::native, "birth-hook"}},
           // Both read-before-work verbs are served here for every word, help included.
           {"freshness", {"ab-1", "--plan", "p.md"}, {SK::native, "freshness"}},
           {"freshness", {"--help"}, {SK::native, "freshness"}},
           {"target-binding", {"--stdin", "--env"}, {SK::native, "target-binding"}},
           {"target-binding", {}, {SK::native, "target-binding"}},
           // The reconcile pass is served here for every word; its own parser refuses the bad ones.
           {"reconcile", {}, {SK::native, "reconcile"}},
           {"reconcile", {"--pr-number", "7", "--repo", "o/r"}, {SK::native, "reconcile"}},
           {"reconcile", {"stray", "-h"}, {SK::native, "reconcile"}},
           // `next` is served here for every word; its own parser refuses the bad ones.
           {"next", {}, {SK::native, "next"}},
           {"next", {"--claim"}, {SK::native, "next"}},
           {"worked", {"--json"}, {SK::native, "worked"}},
           {"undispatched", {"stray"}, {SK::native, "undispatched"}},
           {"find", {"login", "--fts"}, {SK::native, "find"}},
           // `note` is native only as the graph door; the rest of it and the other note verbs ride the forward.
           {"note", {"--graph"}, {SK::native, "note"}},
           {"note", {"--graph", "g", "ab-1", "text"}, {SK::native, "note"}},
           {"note", {"ab-1", "--graph", "g"}, {SK::forward, ""}},
           {"note", {}, {SK::forward, ""}},
           {"comment", {"ab-1"}, {SK::native, "comment"}},
           {"comment", {}, {SK::native, "comment"}},
           // `provenance` is native only for its two roads; any other words ride the forward.
           {"provenance", {}, {SK::forward, ""}},
           {"provenance", {"ab-1"}, {SK::forward, ""}},
           {"provenance", {"--apply"}, {SK::forward, ""}},
           {"provenance", {"--backfill"}, {SK::native, "provenance"}},
           {"provenance", {"--backfill="}, {SK::native, "provenance"}},
           {"provenance", {"--backfil=x"}, {SK::forward, ""}},
           {"provenance", {"ab-1", "--stamp-launch"}, {SK::native, "provenance"}},
           {"provenance", {"--backfill", "map.md"}, {SK::native, "provenance"}},
           {"provenance", {"--backfill=m"}, {SK::native, "provenance"}},
           {"decisions", {}, {SK::native, "decisions"}},
           {"decisions", {"auth", "--review-list"}, {SK::native, "decisions"}},
           // Every advance word is the native verb's, the request door and the explain report among them.
           {"advance", {}, {SK::native, "advance"}},
           {"advance", {"--stdin"}, {SK::native, "advance"}},
           {"advance", {"--epic", "ab-1"}, {SK::native, "advance"}},
           {"session", {}, {SK::native, "session"}},
           // The lane planners take every word; their own parsers refuse the bad ones.
           {"lane-fill", {}, {SK::native, "lane-fill"}},
           {"lane-fill", {"--max", "x"}, {SK::native, "lane-fill"}},
           {"schedule-shadow", {"--json"}, {SK::native, "schedule-shadow"}},
           {"dispatch-lanes", {}, {SK::native, "dispatch-lanes"}},
           {"dispatch-lanes", {"ab-1", "--json"}, {SK::native, "dispatch-lanes"}},
           // Every join word is the join verb's, its probes among them.
           {"join", {}, {SK::native, "join"}},
           {"join", {"ab-1", "--workers", "2"}, {SK::native, "join"}},
           {"join", {"width", "plan.md"}, {SK::native, "join"}},
           {"session", {"open", "ab-1"}, {SK::native, "session"}},
           // Every update is native: the graph patch verb's when led by "--graph", else the update verb's.
           {"update", {"--graph"}, {SK::native, "update"}},
           {"update", {"--graph", "g.json", "ab-1", "--set", "title=t"}, {SK::native, "update"}},
           {"update", {"ab-1", "--graph", "g.json"}, {SK::native, "update"}},
           {"update", {"--graph=g.json", "ab-1"}, {SK::native, "update"}},
           {"update", {}, {SK::native, "update"}},
           {"archive", {}, {SK::native, "archive"}},
           {"archive", {"--apply", "--older-than-days", "9"}, {SK::native, "archive"}},
           {"unarchive", {"ab-1"}, {SK::native, "unarchive"}},
           {"groom", {"--check"}, {SK::native, "groom"}},
           // The projections parse their own words; a bad one is the verb's usage error.
           {"board", {"--json", "--frob"}, {SK::native, "board"}},
           {"render-views", {"--graph", "g.json"}, {SK::native, "render-views"}},
           {"view", {}, {SK::native, "view"}},
           {"roadmap", {"--out=x"}, {SK::native, "roadmap"}},
           {"album", {"--limit", "5x"}, {SK::native, "album"}},
           {"bases", {"--out", "d"}, {SK::native, "bases"}},
           {"Archive", {}, {SK::forward, ""}},
           {"Get", {}, {SK::forward, ""}},
           {"get ", {}, {SK::forward, ""}},
           {"", {}, {SK::forward, ""}},
           // Every triage word is the group's own router's; it hands its later verbs on itself.
           {"triage", {}, {SK::native, "triage"}},
           {"triage", {"context", "--deep"}, {SK::native, "triage"}},
           {"triage", {"health", "--check"}, {SK::native, "triage"}},
           {"notes", {}, {SK::native, "notes"}},
           {"notes", {"import", "--journal", "j"}, {SK::native, "notes"}},
       })
    EXPECT_EQ(service_of(c.verb, c.rest), c.service) << c.verb << " " << ::testing::PrintToString(c.rest);
}

// Names each of the seven gated verbs with words that ask for no help, so dropping one from the
// gate's list fails here. The ungated `get` and `done` show that the gate stops nothing beyond
// that list.
TEST(BacklogRoute, GraphOwningVerbsAreRefusedUnderAnotherBackend) {
  struct Case {
    std::optional<std::string> backend;
    std::string verb;
    Args rest;
    SK kind;
  };
  // In `migrate-priorities --apply -h` the help flag comes second and still lifts the gate. The
  // blank and empty settings count as the graph because the settings reader turns them into it;
  // the gate itself only compares with `graph`.
  for (const Case& c : std::vector<Case>{
           {"linear", "archive", {}, SK::refused},
           {"linear", "unarchive", {"ab-1"}, SK::refused},
           {"linear", "maintain", {}, SK::refused},
           {"linear", "migrate-difficulty", {"--apply"}, SK::refused},
           {"linear", "migrate-priorities", {}, SK::refused},
           {"linear", "migrate-updated-at", {}, SK::refused},
           {"linear", "advance", {"--closed", "ab-1"}, SK::refused},
           {"linear", "advance", {"-h"}, SK::native},
           // Help still works under any backend.
           {"linear", "archive", {"--help"}, SK::native},
           {"linear", "unarchive", {"ab-1", "-h"}, SK::native},
           {"linear", "migrate-priorities", {"--apply", "-h"}, SK::native},
           // Blank is the graph; the other verbs are not gated.
           {"  ", "archive", {}, SK::native},
           {"", "migrate-updated-at", {}, SK::native},
           {"graph", "maintain", {}, SK::native},
           {"linear", "get", {}, SK::native},
           // `done` is served here and hands another backend's closes on itself.
           {"linear", "done", {"ab-1"}, SK::native},
       }) {
    // Lives for one pass of the loop, so each case gets its own backend setting.
    testing::EnvScope env("JIV_TRACKER_BACKEND", c.backend);
    EXPECT_EQ(service_of(c.verb, c.rest).kind, c.kind) << c.backend.value_or("-") << " " << c.verb;
  }
}

// What one call of the router left behind. `run_router` fills it by position, so the order of the
// fields must stay as it is.
struct Ran {
  int code;
  std::string out, err;
};

// Works only for calls that come back. A successful exec would replace the test process itself, so
// the callers use help, refusals, native verbs or a program that cannot be started.
Ran run_router(const Args& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(args);
  // Ending the capture also restores the stream. Both captures must be ended before the next call,
  // because the test library allows only one at a time for each stream.
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Written out in full instead of being built from the catalog, so that a changed word, order or
// column width shows up as a difference. The `note` line has a single blank before its actions,
// because its summary overruns the column.
const char* const kHelp =
    "jiv backlog <group> <action> [args...]\n"
    "       jiv backlog <legacy-command> [args...]  (compatibility spelling)\n"
    "\n"
    "  add      Create or import a node          node|idea|scoped|plan\n"
    "  get      Read one node and its provenance node|status|provenance|project-root|version\n"
    "  find     Search node text                 text\n"
    "  list     Read saved node sets; bare `list <query>` is the native grammar door "
    "next|ready|queued|worked|lanes|undispatched|stuck-epics\n"
    "  update   Change node fields               node|rank|priority\n"
    "  note     Append a comment to the node thread (older comments stay) comment|state\n"
    "  move     Change lifecycle or queue state  done|reopen|defer|undefer|queue|unqueue|requeue|unclaim|retract\n"
    "  link     Change node relationships        "
    "contain|decompose|relatedness|collisions|supersede|unsupersede|carveout|epic\n"
    "  board    Show work and demand             summary|open|roadmap|album|bases|demand|cost\n"
    "  triage   Analyze and order work           run|groom|discover|pick|encounter\n"
    "  admin    Operate storage and automation   "
    "advance|archive|archive-dedupe-ids|backfill-deferred-kind|batch|capture|decide|decide-reindex|decide-retract|"
    "decisions|dispatch-lanes|join|lane-fill|maintain|migrate-difficulty|migrate-priorities|migrate-updated-at|"
    "reconcile|reconcile-findings|remove|render-views|retro|session|task|unarchive\n"
    "\n"
    "Actions not yet native forward to the Python surface until their port lands; retired and unknown names ride the "
    "same forward, where the retirement tombstones live.\n"
    "\n";

// Checks the text once directly and then through `run`, where no words, `-h` and `--help` must
// give the same bytes on stdout and nothing on stderr.
TEST(BacklogRun, HelpByteForByte) {
  EXPECT_EQ(help_text(), kHelp);
  for (const Args& a : {Args{}, Args{"-h"}, Args{"--help"}}) {
    Ran r = run_router(a);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err, "");
  }
}

// Shows three ends of the router: a refusal by the gate, help that gets past the gate, and words
// that reach their native verb.
TEST(BacklogRun, RefusalsAndNotBuiltVerbs) {
  {
    // Limited to the inner block, so the calls after it run without this setting.
    testing::EnvScope env("JIV_TRACKER_BACKEND", std::string("linear"));
    Ran r = run_router({"admin", "archive", "ab-1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The message says `archive` although the command was `admin archive`, since the router has
    // already reduced it to the legacy word. The argument `ab-1` plays no part in the refusal.
    EXPECT_EQ(r.err,
              "jiv backlog archive: this verb owns graph state; under the linear tracker backend it is refused. "
              "Track the item in the tracker by its id.\n");
    // The migration's own help under the same backend.
    Ran help = run_router({"migrate-difficulty", "--help"});
    EXPECT_EQ(help.code, 0);
    // `rfind` from position 0 can match only at the very start, which makes this a prefix test;
    // the rest of the help may change freely.
    EXPECT_EQ(help.out.rfind("Usage: jiv backlog migrate-difficulty [OPTIONS]\n", 0), 0u) << help.out;
  }
  // The decide door's words reach the door, in either spelling, under any backend.
  for (const Args& a : {Args{"decide", "s"}, Args{"admin", "decide"}}) {
    Ran r = run_router(a);
    // A refused verb also exits with 1, so it is the message on the next line that proves the
    // decide verb itself was reached.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "decide: subject and decision are required to record\n");
  }
  // Points the repository root into the test's own tree, so that the zero counts below do not
  // depend on where the tests are started.
  testing::EnvScope repo("JIV_REPO_ROOT", (testing::tree() / "repo").string());
  Ran reindex = run_router({"decide-reindex", "ignored"});
  // The stray word `ignored` does not stop the verb. If it does fail, its error text is printed
  // with the failure.
  EXPECT_EQ(reindex.code, 0) << reindex.err;
  EXPECT_EQ(reindex.out, "{\"added\":0,\"already\":0,\"repaired\":0,\"invalid\":0,\"unusable\":0,\"total\":0}\n");
}

// Checks what `decide_retract_run` passes on: the label that starts the error line and the usage
// that follows it.
TEST(BacklogRun, DecideRetractReachesTheRetractionInDecideMode) {
  const std::string usage =
      "usage: jiv backlog decide-retract <subject-or-decision-id> --reason <why> [-R] [--authority "
      "operator|team|agent|beastmode]\n";
  for (const Args& a : {Args{"decide-retract"}, Args{"admin", "decide-retract"}}) {
    Ran r = run_router(a);
    // With no subject the retraction reports the error itself: 2, with the message and usage on
    // stderr and stdout left empty.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "jiv backlog decide-retract: a subject or decision id is required\n" + usage);
  }
  // A subject stands before the help flag here, yet the usage goes to stdout with 0, as the whole
  // list is searched for help before the retraction is called.
  Ran help = run_router({"decide-retract", "x", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage);
}

// Uses a word that the pass does not accept, so the call ends in its usage error before there is
// any work to do.
TEST(BacklogRun, ReconcileInBothSpellingsReachesThePass) {
  for (const Args& a : {Args{"reconcile", "--node=ab-1"}, Args{"admin", "reconcile", "--node=ab-1"}}) {
    Ran r = run_router(a);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // `--node=ab-1` is one word and the usage lists `--node ID` as two. The router hands the word
    // over unchanged, so both spellings must end in the same text.
    EXPECT_EQ(r.err,
              "usage: jiv-agents backlog reconcile [--dry-run|-N] [--node ID] [--json|-J] [--pr-number N] "
              "[--repo owner/repo]\n");
  }
  // Help wins over the unknown `--bogus` in front of it. `reconcile` is not a gated verb, so the
  // router never looks for help here and the pass decides this itself.
  Ran help = run_router({"admin", "reconcile", "--bogus", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("jiv-agents backlog reconcile\nClose open backlog nodes whose PR has merged outside the ship "
                           "gate.\n",
                           0),
            0u)
      << help.out;
}

// Brings the reorder of leading flags together with a real verb, where `BacklogRoute.Cases` checks
// only the routed value.
TEST(BacklogRun, JoinWordsReachTheJoinVerb) {
  // The leading flag goes behind the node and the verb's own parser refuses it.
  for (const Args& a : {Args{"--json", "join", "ab-1"}, Args{"admin", "join", "ab-1", "--json"}}) {
    // `--json join ab-1` and `admin join ab-1 --json` both reduce to the verb `join` with the
    // words `ab-1 --json`, so code and message must be equal.
    Ran r = run_router(a);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "join: unexpected argument --json\n");
  }
  // With no words left the verb reports the missing node, which shows that the router adds nothing
  // of its own.
  Ran bare = run_router({"join"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "join: NODE is required\n");
}

// `triage` is both a group word and a legacy word, so the plain and the grouped form take
// different steps in `route` and must still arrive at the same verb.
TEST(BacklogRun, TriageWordsReachTheTriageRouter) {
  const std::string usage =
      "usage: jiv backlog triage <context|propose|consistency|rank|validate|apply|projects|health|trend> [args]\n";
  // The same usage text is an error here, on stderr with 2, and an answer below, on stdout with 0.
  Ran bare = run_router({"triage"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, usage);
  // The grouped spelling reaches the same router.
  Ran help = run_router({"triage", "run", "help", "x"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage);
}

// Uses only programs that cannot be started, because a successful exec would end the test process.
TEST(BacklogRun, ExecFailureNamesTheRemediesAndExitsTwo) {
  const auto plain = testing::tree() / "jiv-py-plain";
  // The content is a working script, so the missing execute permission is the one thing that can
  // make the exec fail.
  testing::write_file(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    Args args;
    std::string reason;
  };
  // The cases cover both ways to the front end. `--lone-flag` is forwarded whole and gets the
  // fixed 2 from `run`; the others go through `forward_to_python`, which must give the same code.
  // Even the empty word is forwarded as a verb.
  for (const Case& c : std::vector<Case>{
           {(testing::tree() / "missing" / "jiv-py").string(), {"frobnicate", "x"}, "No such file or directory"},
           {plain.string(), {"list", "A title"}, "Permission denied"},
           {plain.string(), {"--lone-flag"}, "Permission denied"},
           {plain.string(), {""}, "Permission denied"},
       }) {
    // Names the program to start in place of the usual front end, for this case only.
    testing::EnvScope env("JIV_PY", c.program);
    Ran r = run_router(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // The reason in the middle is the system's own text for the failed exec: a missing folder
    // gives the first one, a file without execute permission the second.
    EXPECT_EQ(r.err, "jiv-agents backlog: the Python CLI could not be exec'd: " + c.reason +
                         "\n       reinstall jiv, run `jiv doctor update --rust` to install the native runtime, or set "
                         "JIV_PY.\n");
  }
}

}  // namespace
}  // namespace jiv::backlog::cli
