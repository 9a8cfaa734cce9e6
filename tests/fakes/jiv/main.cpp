// Stand-in for the `jiv` program, for the child commands the system runs through
// JIV_BIN. Every call is logged (argv and pid), so a test counts how often a
// command really ran.
//   agents discovered-json [--cwd D] [--harness H]
//                         prints <fake_dir>/answers/discovered-json when it exists,
//                         else {"discovered_sessions":[]}
//   mux workspace prune ...
//                         prints <fake_dir>/answers/mux-prune when it exists, else
//                         a receipt that closed nothing; the shared failure knobs
//                         under FAKE_JIV_PRUNE script its delay, exit, stderr,
//                         garbage and death by a signal
//   mux retire-session S --harness H --session-id ID --json
//                         prints <fake_dir>/answers/mux-retire when it exists (a
//                         `retired` count, or any text a test writes), else
//                         {"retired":0}; the shared failure knobs under
//                         FAKE_JIV_RETIRE script its exit, stderr and delay
//   mux workspace restore --session S --member-session M --json
//                         prints <fake_dir>/answers/mux-restore when it exists (the
//                         members with the outcomes a test chooses, or text that is
//                         not JSON), else a restore of no member; the shared failure
//                         knobs under FAKE_JIV_RESTORE script its exit and stderr
//   inbox notify <title> <body>, do target review-invocation ...
//                         print <fake_dir>/answers/<first two words joined by "-"> when
//                         it exists, else nothing, exit 0
//   inbox outstanding ask <question> --ask <note> [--node <id>]
//                         prints <fake_dir>/answers/outstanding-ask when it exists, else
//                         nothing, exit 0 (the call log shows what was filed)
//   backlog idea ... -J    prints <fake_dir>/answers/backlog-idea (the filed node as JSON)
//                         when it exists, else nothing, exit 0
//   inbox outstanding --json
//                         prints <fake_dir>/answers/inbox-outstanding, else {"questions":[]}
//   agents claim release <key> --holder <h> --stamp-do
//                         prints <fake_dir>/answers/claim-release when it exists, else
//                         nothing, exit 0
//   do plan path --slug S
//                         prints <fake_dir>/answers/plan-path as it stands (a plan's
//                         path, with any notice lines a test puts before it), else
//                         fails as a jiv without plans does (exit 1); the shared
//                         failure knobs under FAKE_JIV_PLAN_PATH (_DELAY_MS holds the answer)
//   do delivery evaluate --json --plan-path P --events E
//                         the outside delivery evaluator: prints
//                         <fake_dir>/answers/delivery/<file name of P> as it stands (an
//                         answer of any shape a test writes), else fails as a jiv with no
//                         answer for the plan (exit 1); the shared failure knobs under
//                         FAKE_JIV_DELIVERY (_GARBAGE prints a knob's text, _EXIT with
//                         _STDERR, _DELAY_MS holds the answer, so a bounded caller kills it)
//   do plan fidelity <plan> --json, plan fidelity <plan> --json
//                         prints <fake_dir>/answers/plan-fidelity, else {"refused":false};
//                         the second form also takes the shared failure knobs under
//                         FAKE_JIV_FIDELITY
//   do pr coverage-check N --recompute
//                         the review-coverage verb: exit 0 (covered) and no output, or
//                         as the shared failure knobs under FAKE_JIV_COVERAGE_N (the
//                         PR's own) or else FAKE_JIV_COVERAGE script it (exit 3
//                         uncovered, 5 impossible, an "override: REASON" stdout line);
//                         FAKE_JIV_HANG makes it never exit
//   backlog decisions ... --json
//                         prints <fake_dir>/answers/backlog-decisions, else []
//   doctor event gate-escape REASON [--pr-number N | --pr N] --detail D [--events PATH --node ID]
//                         logged; exits 0, or as the shared failure knobs under
//                         FAKE_JIV_GATE_ESCAPE say (_EXIT with _STDERR, _DELAY_MS holds it)
//   doctor event push-parent ...
//                         prints <fake_dir>/answers/push-parent when it exists, else
//                         nothing, exit 0
//   agents list --json    prints <fake_dir>/answers/agents-list, else []; the shared
//                         failure knobs under FAKE_JIV_LIST
//   agents lead escalate ..., agents org escalate ...
//                         prints <fake_dir>/answers/escalate, else "operator: inbox"
//   config accounts combos list -J | config accounts list -J | config accounts list
//                         the connections overlay's listings: the fixtures accounts-combos,
//                         accounts-list-json ([] by default) and accounts-list (empty), with
//                         the knobs FAKE_JIV_COMBOS, FAKE_JIV_ACCOUNT_LIST, FAKE_JIV_IDENTITIES
//   config accounts <verb> ...
//                         any other account verb: the fixture accounts-verb, else nothing,
//                         exit 0 (knobs FAKE_JIV_ACCOUNT_VERB); "add" reads stdin into the log
//   agents mcp send --session-id ID, agents mail send ..., agents mail team ...
//                         read standard input (logged with the call) and exit 0;
//                         mail team prints <fake_dir>/answers/mail-team when it exists;
//                         mail send prints <fake_dir>/answers/mail-send when it
//                         exists ("delivered (hosted)" or "durable" for a wake);
//                         the shared failure knobs script the exit and stderr, and
//                         FAKE_JIV_HANG makes the call never exit
//   mux pane send ...     reads standard input (logged with the call) and exits 0
//   backlog note <node> --blocking <text> --block-excerpt-file -
//                         reads standard input (logged with the call) and exits 0,
//                         or as the shared failure knobs say
//   backlog note <node> --body-file - [--quiet]
//                         reads the note body from standard input (logged with the
//                         call) and exits with FAKE_JIV_NOTE_EXIT, or for a --quiet
//                         call FAKE_JIV_NOTE_QUIET_EXIT (0 when unset), so a test
//                         scripts "written" (0, 4), "ask again quietly" (3) or a failure
//   agents resume <session> ..., agents truth <name>, agents stop <id|name>
//                         print <fake_dir>/answers/resume, truth or stop when it exists,
//                         else nothing, exit 0 (a caller that wants output sees none);
//                         `agents truth` also takes the shared failure knobs under
//                         FAKE_JIV_TRUTH
//   config accounts use SLOT --scope global
//                         (without a scope, `use` is answered as the other account verbs)
//                         moves the shared Claude login to SLOT as the front end
//                         does: writes SLOT to $JIV_STATE_DIR/providers/.active-claude
//                         (the login's proven owner) and prints one line; with the
//                         knob FAKE_JIV_USE_STAYS it prints the line and moves nothing,
//                         and FAKE_JIV_USE_EXIT makes it fail with that status
//   config accounts usage --refresh --json
//                         prints <fake_dir>/answers/usage-refresh when it exists
//                         (an object keyed by account), else {}
//   do pr status N        prints <fake_dir>/answers/pr-status-N, else answers/pr-status
//                         (the verb's progress and its JSON last line) when it
//                         exists, else nothing, exit 0;
//                         FAKE_JIV_HANG makes it never exit
//   do pr graphql-exec --purpose discretionary -- WORDS...
//                         runs `gh WORDS...` (the gh stand-in on the search path) in
//                         the same directory, as the front end does: its output and
//                         exit status are the call's
//   do pr hold-check N    the hold check: exit 0 (clear) and no output, or as the
//                         shared failure knobs FAKE_JIV_HOLD_* script it (exit 3 with
//                         the reason on stdout: held); FAKE_JIV_HANG never exits
//   do pr review-hold check N
//                         whether a review runs on the PR: exit 0 and no output, or as
//                         the shared failure knobs FAKE_JIV_REVIEW_HOLD_* script it
//                         (exit 3: a review is in flight)
//   mux ls --json         prints <fake_dir>/answers/mux-ls (an array of sessions), else []
//   mux pane ls [--server S | --session S] --json
//                         prints <fake_dir>/answers/mux-pane-ls-S when it exists,
//                         else <fake_dir>/answers/mux-pane-ls (an array of panes)
//                         when it exists, else []
//   mux pane kill --server S N
//                         sends SIGKILL to the pid in <fake_dir>/answers/mux-pane-kill-N
//                         and exits 0; without that answer: "no such pane", exit 1
//   mux pane kill --server S N --hand-off-to T
//                         moves the socket named in <fake_dir>/answers/mux-hand-off-from
//                         to T; <fake_dir>/answers/mux-hand-off-refusal refuses (exit 1)
//   mux pane keeper list --json
//                         prints <fake_dir>/answers/mux-keeper-list, else []
//   mux pane read N [--server S] --json, mux pane read --server S --lines L N
//                         prints <fake_dir>/answers/mux-pane-read-N (an object with
//                         "text", or the screen's text for the second form) when it
//                         exists, else fails as for a pane the server does not have;
//                         FAKE_JIV_HANG makes either mux call never exit,
//                         FAKE_JIV_HANG_SERVER=S only those for S
//   mux pane run --server S --cwd D [--worker W] -- COMMAND...
//                         prints <fake_dir>/answers/mux-pane-run as it stands (a pane
//                         id, or whatever a test makes the mux print) and exits 0;
//                         without it the server refuses the pane: exit 1
//   agents name --source kl --verb th <scope> --discriminator w...
//                         prints <fake_dir>/answers/agents-name, else "lead-walk-name"
//   agents org drain <scope>
//                         prints <fake_dir>/answers/org-drain (such as {"undelivered":2});
//                         without it fails with exit 1; FAKE_JIV_DRAIN_HANG makes it
//                         never exit, and the FAKE_JIV_DRAIN_* failure knobs script it
//   doctor footprint --json, agents gate-status, agents org --json
//                         the check-in's views: print <fake_dir>/answers/footprint,
//                         gate-status or org when it exists, else a quiet fleet (a
//                         footprint that passes, a gate that accepts with one
//                         claude lane, an organisation of no teams); each has the
//                         shared failure knobs under its own prefix, FAKE_JIV_FOOTPRINT,
//                         FAKE_JIV_GATE or FAKE_JIV_ORG (<PREFIX>_EXIT with _STDERR
//                         fails it, <PREFIX>_GARBAGE prints garbage), and <PREFIX>_HANG
//                         makes it never exit
//   agents org --nodes    the org payload with its scope folds: prints
//                         <fake_dir>/answers/org-nodes, else a readable organisation of
//                         no teams; the shared failure knobs under FAKE_JIV_ORG_NODES,
//                         FAKE_JIV_ORG_NODES_HANG never exits
//   agents peek <handle> --json -n 40
//                         a worker's last records: prints <fake_dir>/answers/peek
//                         when it exists, else {"text":"RESULT: stand-in report"};
//                         the shared failure knobs under FAKE_JIV_PEEK, and
//                         FAKE_JIV_PEEK_HANG makes it never exit
//   config accounts pick --if-armed --print-env
//                         prints <fake_dir>/answers/accounts-pick (NAME=VALUE lines),
//                         else an empty line
//   mux thread <name>     the thread portal: prints <fake_dir>/answers/mux-thread (the
//                         landing line) and exits 0 when it exists; else answers as a
//                         jiv without the portal does ("mux thread is not built yet",
//                         exit 2); the shared failure knobs under FAKE_JIV_THREAD
//                         script any other status with its stderr and stdout
//   do pr info [N]        prints <fake_dir>/answers/pr-info (the branch's PR as JSON)
//                         when it exists, else fails as for a branch without a PR
//   agents spawn ... --name NAME ... (a directory <fake_dir>/answers/spawn/NAME)
//                         a headless judge's answer keyed by its name: prints the
//                         files stdout and stderr of that directory, exits with the
//                         number in exit (0 when missing); with a file hang it
//                         leaves a grandchild in its group (its pid written to
//                         grandchild.pid there), then never exits, so a caller's
//                         time-out must kill the whole group
//   help --all            prints <fake_dir>/answers/help-all, else a fixed help text
//   agents spawn ... --prompt-file - ...
//                         reads the prompt from standard input (logged with the call),
//                         then FAKE_JIV_SPAWN_MODE answers as a spawn does: "receipt"
//                         prints a placed agent's receipt and exits 0; "recovery" a
//                         receipt asking for recovery; "gate" the spawn gate's refusal
//                         on stderr, exit 75; "boom" writes "boom", exit 2; "row"
//                         writes FAKE_JIV_SPAWN_ROW (a registry row, or a JSON array
//                         of rows) as $JIV_AGENTS_HOME/registry.json, then sleeps
//                         FAKE_JIV_SPAWN_SLEEP_MS (default 10 minutes); "silent"
//                         exits 0 printing nothing; FAKE_JIV_SPAWN_DELAY_MS holds
//                         the answer that long
//   agents spawn ... --node ID ... --name NAME CMD   (no agents-spawn fixture)
//                         a node launch: NAME seen before exits 2 with "jiv agents
//                         spawn: agent NAME already exists", a node already
//                         launched exits 2 with "jiv agents spawn: node dispatch
//                         refused: verdict=already-running" (one file each under
//                         <fake_dir>/spawned); FAKE_JIV_SPAWN_DELAY_MS holds it,
//                         then a "jiv agents spawn: placed ..." line on stderr and,
//                         for --substrate thread, the receipt {"short_id","harness_session_id"};
//                         FAKE_JIV_SPAWN_RECEIPT = none, head8 or a literal line
//   agents spawn ... --name NAME ...   with FAKE_JIV_SPAWN_FAIL_NAME=NAME
//                         that one launch fails: prints FAKE_JIV_SPAWN_FAIL_OUT (else
//                         "boom") on stdout, nothing on stderr, exit 1
//   agents spawn ..., agents heal-token ...
//                         print <fake_dir>/answers/agents-spawn or heal-token when it
//                         exists, else nothing; FAKE_JIV_SPAWN_EXIT or
//                         FAKE_JIV_HEAL_TOKEN_EXIT makes that verb alone exit with
//                         that status (a refused spawn 3, an unresolved token 13)
//   agents retask NAME --node ID --json
//                         prints <fake_dir>/answers/retask.json, else
//                         {"status":"retasked","current_session_id":<uuid>,"registry_name":NAME};
//                         FAKE_JIV_RETASK_GARBAGE prints text that is not JSON
//   agents rm NAME --force
//                         exits FAKE_JIV_RM_EXIT (0 by default)
//   backlog session add ..., backlog update ...
//                         print <fake_dir>/answers/backlog-session or backlog-update
//                         when it exists, else nothing; FAKE_JIV_BACKLOG_EXIT makes
//                         them alone exit with that status
//   config get accounts.records -J | config get model_routing -J
//   agents workspace worktree ensure --repo ROOT --name ID --harness H
//                         a lane's worktree: <fake_dir>/worktrees/ID, made a real git
//                         worktree of ROOT on branch lane/ID when it is not there yet,
//                         its path printed; FAKE_JIV_ENSURE "root" prints ROOT itself
//                         and touches nothing, "fail" exits 3 with "ensure refused" on
//                         stderr, "blank" exits 0 printing only blanks, "hang" never
//                         answers; FAKE_JIV_ENSURE_DELAY_MS first
//                         holds it that long
//   agents workspace worktree policy --repo D
//                         answered from the fixtures accounts-records, model-routing
//                         and worktree-policy (else {"value":null} twice and "auto"), each under
//                         its own knobs FAKE_JIV_ACCOUNTS, FAKE_JIV_ROUTING and
//                         FAKE_JIV_POLICY (_HANG, _DELAY_MS, _EXIT, _STDOUT, _STDERR)
//   config set KEY VALUE [--local]
//                         the client's setting writes: logged, then sleeps FAKE_SLEEP
//                         seconds (fractions allowed) and exits FAKE_EXIT (else 0);
//                         on success, with JIV_CONFIG naming a file and VALUE a JSON
//                         object, the table [KEY] of that file is replaced by the
//                         object's members (other values are only logged)
//   doctor --context-audit --source R --context-host D --context-harness H --context-entry E --json
//                         the harness-native observer: exactly this command line, else
//                         "jiv (stand-in): bad context audit call" on stderr, exit 64;
//                         prints <fake_dir>/answers/context-audit when it exists, else
//                         {"cells":[]}; the shared failure knobs script an exit with
//                         stderr lines, a delay or an answer without cells (_GARBAGE)
//   config status-sinks --json
//                         prints <fake_dir>/answers/status-sinks, else []; the failure
//                         knobs under FAKE_JIV_SINKS (_EXIT, _STDERR, _GARBAGE), and
//                         FAKE_JIV_SINKS_HANG makes it never exit
//   doctor event fanout tick
//                         exits 0 (the call log shows its directory); the failure
//                         knobs under FAKE_JIV_FANOUT, FAKE_JIV_FANOUT_HANG never exits
//   backlog advance (--epic ID --continuation | --loose --project P) --source ab --json,
//   backlog advance --closed ID [--project P]
//                         prints <fake_dir>/answers/advance-<ID or P> when it exists, else
//                         <fake_dir>/answers/advance, else {} (a receipt with no children);
//                         the failure knobs under FAKE_JIV_ADVANCE, FAKE_JIV_ADVANCE_HANG
//                         never exits; JIV_FAKE_LOG_ENV naming JIV_SPAWN_ORIGIN and
//                         JIV_SPAWN_OWNER records the provenance it was given
//   backlog get ID        prints <fake_dir>/answers/node-<ID> (the node's JSON) when it
//                         exists, else "no such node" on stderr, exit 1; knobs FAKE_JIV_GET
//   backlog done ID [--note N], backlog defer ID --reason R
//                         exit 0; the failure knobs under FAKE_JIV_DONE and FAKE_JIV_DEFER
//                         (an exit of 4 or 5 is the close verb's wait for a merge), and
//                         FAKE_JIV_DONE_HANG makes the close never exit
//   backlog reconcile --json
//                         prints <fake_dir>/answers/reconcile (the summary), else a
//                         summary that closed nothing; the failure knobs under
//                         FAKE_JIV_RECONCILE (an exit 4 with _STDOUT, _STDERR lines,
//                         _CRASH for a death by signal), FAKE_JIV_RECONCILE_HANG never exits
//   backlog undispatched --json
//                         prints <fake_dir>/answers/undispatched, else {"status":"ok","rows":[]};
//                         the failure knobs under FAKE_JIV_UNDISPATCHED
//   doctor evals run --tier regression -y
//                         the regression tier: waits while the knob FAKE_JIV_EVALS_HOLD
//                         is set, writes FAKE_JIV_EVALS_STDERR_KB KiB of
//                         filler lines to stderr, appends <fake_dir>/answers/evals-rows
//                         (JSON lines, each "@NOW@" replaced by the current UTC time in
//                         RFC 3339) to the history file FAKE_JIV_EVALS_HISTORY names,
//                         then with FAKE_JIV_EVALS_HANG leaves a grandchild in its
//                         group (its pid written to <fake_dir>/evals-grandchild.pid)
//                         and never exits; else the shared failure knobs under
//                         FAKE_JIV_EVALS (_EXIT with _STDERR), else exit 0
//   board-render          reads the request from standard input (logged with the
//                         call); prints <fake_dir>/answers/board-render when it
//                         exists (a receipt with a failed target, say), else the
//                         receipt {"written":[every target's path],"failed":[]};
//                         a request that is not JSON is refused as the real verb
//                         does (exit 2); the shared failure knobs under
//                         FAKE_JIV_BOARD_RENDER script an exit with its stderr
//                         (an "unknown field" or "No such command" refusal) and
//                         garbage on stdout, and FAKE_JIV_BOARD_RENDER_HANG never exits
// Knobs (environment or knob files):
//   agents org rundown    prints <fake_dir>/answers/org-rundown when it exists (the
//                         "lead ledger: {path}" lines a test chooses), else nothing,
//                         exit 0; the shared failure knobs under FAKE_JIV_RUNDOWN,
//                         FAKE_JIV_RUNDOWN_KILL prints its text on stderr and then
//                         kills the call with SIGKILL, FAKE_JIV_RUNDOWN_HANG never exits
//   FAKE_JIV_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//                         (the delay holds every call, so concurrent callers overlap)
//   FAKE_JIV_GRANDCHILD_MS  leaves a grandchild that holds standard output open
//                         this long before the call goes on
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

namespace {

// A TOML key as written: bare when it may be, else a quoted string.
std::string toml_key(const std::string& k) {
  const bool bare = !k.empty() && k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                                      std::string::npos;
  return bare ? k : nlohmann::json(k).dump();
}

// Replaces the table [key] of the file with the members of a JSON object value,
// as the real verb stores a table; the file's other lines stay as they are.
void store_table(const fs::path& file, const std::string& key, const std::string& value) {
  auto obj = nlohmann::json::parse(value, nullptr, false);
  if (!obj.is_object()) return;
  std::string kept, line;
  {
    std::ifstream in(file);
    bool skipping = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') skipping = line == "[" + key + "]";
      if (!skipping) kept += line + "\n";
    }
  }
  kept += "[" + key + "]\n";
  for (const auto& [k, v] : obj.items()) kept += toml_key(k) + " = " + v.dump() + "\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::trunc) << kept;
}

bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (args.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i)
    if (args[i] != words[i]) return false;
  return true;
}

std::string fixture_text(const std::string& fixture) {
  std::ifstream in(f::fake_dir() / "answers" / fixture, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int answer(const std::string& fixture, const std::string& fallback) {
  std::ifstream in(f::fake_dir() / "answers" / fixture, std::ios::binary);
  if (in) {
    std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) << std::flush;
    return 0;
  }
  std::cout << fallback << "\n" << std::flush;
  return 0;
}

// A composer's spawn: the prompt arrives on standard input, the answer is scripted.
int scripted_spawn(const std::vector<std::string>& args, const std::string& mode) {
  bool prompt_on_stdin = false;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--prompt-file" && args[i + 1] == "-") prompt_on_stdin = true;
  f::log_call("jiv", args, prompt_on_stdin ? std::optional<std::string>(f::read_stdin()) : std::nullopt);
  f::sleep_ms(f::knob_ms("FAKE_JIV_SPAWN_DELAY_MS", 0));
  if (mode == "receipt") {
    std::cout << "spawning\n{\"name\":\"w1\",\"short_id\":\"abcd1234\",\"pane_id\":5,\"seed\":\"submitted\"}\n";
    return 0;
  }
  if (mode == "recovery") {
    std::cout << "{\"status\":\"recovery_required\",\"pane_id\":5}\n";
    return 0;
  }
  if (mode == "gate") {
    std::cerr << "spawn-gate: refused on ram (gate, exit 75): low\n";
    return 75;
  }
  if (mode == "boom") {
    std::cerr << "boom\n";
    return 2;
  }
  if (mode == "row") {
    const std::string rows = f::knob("FAKE_JIV_SPAWN_ROW").value_or("[]");
    const char* home = std::getenv("JIV_AGENTS_HOME");
    if (home != nullptr && *home != '\0') {
      const fs::path path = fs::path(home) / "registry.json";
      const fs::path tmp = path.string() + ".tmp";
      fs::create_directories(path.parent_path());
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << "{\"agents\":" << (!rows.empty() && rows.front() == '[' ? rows : "[" + rows + "]") << "}\n";
      }
      fs::rename(tmp, path);
    }
    f::sleep_ms(f::knob_ms("FAKE_JIV_SPAWN_SLEEP_MS", 600000));
    return 0;
  }
  if (mode == "silent") return 0;
  std::cerr << "jiv (stand-in): unknown spawn mode " << mode << "\n";
  return 2;
}

// The backlog drive's verbs: each answered from a fixture, scripted by its own
// failure knobs, and able to hang so a test sees the drive's bound.
std::optional<int> drive_verbs(const std::vector<std::string>& args) {
  const auto hang = [](const std::string& prefix) {
    if (f::knob(prefix + "_HANG"))
      for (;;) f::sleep_ms(1000);
  };
  struct Verb {
    std::vector<std::string> words;
    const char* prefix;
  };
  static const std::vector<Verb> verbs = {
      {{"config", "status-sinks", "--json"}, "FAKE_JIV_SINKS"}, {{"doctor", "event", "fanout", "tick"}, "FAKE_JIV_FANOUT"},
      {{"backlog", "advance"}, "FAKE_JIV_ADVANCE"},             {{"backlog", "get"}, "FAKE_JIV_GET"},
      {{"backlog", "done"}, "FAKE_JIV_DONE"},                   {{"backlog", "defer"}, "FAKE_JIV_DEFER"},
      {{"backlog", "undispatched", "--json"}, "FAKE_JIV_UNDISPATCHED"},
      {{"backlog", "reconcile", "--json"}, "FAKE_JIV_RECONCILE"},
  };
  for (const auto& v : verbs) {
    if (!starts_with(args, v.words)) continue;
    hang(v.prefix);
    if (auto code = f::apply_failure_knobs(v.prefix)) return *code;
    const std::string& verb = args[1];
    if (verb == "status-sinks") return answer("status-sinks", "[]");
    if (verb == "undispatched") return answer("undispatched", R"({"status":"ok","rows":[]})");
    if (verb == "reconcile") return answer("reconcile", R"({"closed":[],"failures":[]})");
    if (verb == "advance") {
      std::string member;
      for (size_t i = 2; i + 1 < args.size(); ++i)
        if (args[i] == "--epic" || args[i] == "--project") member = args[i + 1];
      if (!member.empty() && fs::exists(f::fake_dir() / "answers" / ("advance-" + member)))
        return answer("advance-" + member, "{}");
      return answer("advance", "{}");
    }
    if (verb == "get") {
      if (args.size() > 2 && fs::exists(f::fake_dir() / "answers" / ("node-" + args[2])))
        return answer("node-" + args[2], "{}");
      std::cerr << "no such node\n";
      return 1;
    }
    return 0;  // fanout tick, done, defer
  }
  return std::nullopt;
}

}  // namespace

// A node launch as the advance engine spells it (--node and --name): one agent
// per name and one running dispatch per node, kept as files under
// <fake_dir>/spawned, taken with O_EXCL so two launches of one node at once
// cannot both pass; then progress on stderr and, for a thread, the receipt.
static std::optional<int> node_spawn(const std::vector<std::string>& args) {
  auto value = [&](const std::string& flag) -> std::optional<std::string> {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return std::nullopt;
  };
  const auto node = value("--node"), name = value("--name");
  if (!node || !name) return std::nullopt;
  const fs::path dir = f::fake_dir() / "spawned";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto take = [&](const std::string& file) {
    int fd = ::open((dir / file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  if (!take("name-" + *name)) {
    std::cerr << "jiv agents spawn: agent " << *name << " already exists\n";
    return 2;
  }
  if (!take("node-" + *node)) {
    std::cerr << "jiv agents spawn: node dispatch refused: verdict=already-running\n";
    return 2;
  }
  if (long delay = f::knob_ms("FAKE_JIV_SPAWN_DELAY_MS", 0); delay > 0) f::sleep_ms(delay);
  std::cerr << "jiv agents spawn: placed " << *name << " on " << *node << "\n";
  if (value("--substrate") != "thread") return 0;
  const auto receipt = f::knob("FAKE_JIV_SPAWN_RECEIPT");
  if (receipt == "none") return 0;
  if (receipt == "head8") {
    std::cout << "{\"short_id\":\"0a1b2c3d\"}\n";
  } else if (receipt) {
    std::cout << *receipt << "\n";
  } else {
    char hex[7];
    std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(::getpid()) & 0xffffffu);
    std::cout << "{\"short_id\":\"" << hex << "\",\"harness_session_id\":\"00000000-0000-4000-8000-" << std::string(6, '0')
              << hex << "\"}\n";
  }
  return 0;
}

// A headless judge run answered from the directory named after its --name word.
static std::optional<int> named_spawn(const std::vector<std::string>& args) {
  std::optional<std::string> name;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--name") name = args[i + 1];
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  const fs::path dir = f::fake_dir() / "answers" / "spawn" / *name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  auto slurp = [&](const char* file) {
    std::ifstream in(dir / file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::cout << slurp("stdout") << std::flush;
  std::cerr << slurp("stderr") << std::flush;
  if (fs::exists(dir / "hang", ec)) {
    if (pid_t kid = ::fork(); kid == 0) {
      for (;;) ::pause();
    } else if (kid > 0) {
      std::ofstream(dir / "grandchild.pid") << kid << "\n";
    }
    for (;;) ::pause();
  }
  const std::string code = slurp("exit");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

// A lane's worktree, as the umbrella program's ensure verb prepares one.
int worktree_ensure(const std::vector<std::string>& args) {
  auto value = [&](const std::string& flag) -> std::string {
    for (size_t i = 4; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return "";
  };
  const std::string repo = value("--repo"), name = value("--name");
  if (repo.empty() || name.empty() || value("--harness").empty()) {
    std::cerr << "jiv (stand-in): ensure needs --repo, --name and --harness\n";
    return 64;
  }
  if (long hold = f::knob_ms("FAKE_JIV_ENSURE_DELAY_MS", 0); hold > 0) f::sleep_ms(hold);
  const std::string mode = f::knob("FAKE_JIV_ENSURE").value_or("");
  if (mode == "hang")
    for (;;) f::sleep_ms(1000);
  if (mode == "fail") {
    std::cerr << "ensure refused\n";
    return 3;
  }
  if (mode == "root") {
    std::cout << repo << "\n";
    return 0;
  }
  if (mode == "blank") {
    std::cout << "  \n";
    return 0;
  }
  const fs::path tree = f::fake_dir() / "worktrees" / name;
  std::error_code ec;
  if (!fs::exists(tree, ec)) {
    fs::create_directories(tree.parent_path(), ec);
    const std::string cmd = "git -C '" + repo + "' worktree add -q -b 'lane/" + name + "' '" + tree.string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "jiv (stand-in): git worktree add failed\n";
      return 5;
    }
  }
  std::cout << "  " << tree.string() << "\n";
  return 0;
}

// The regression tier of the eval runner, as far as its scheduler sees it:
// stderr, the rows it appends to the history, its exit, or a hang.
int evals_run() {
  while (f::knob("FAKE_JIV_EVALS_HOLD")) f::sleep_ms(20);
  if (long kb = f::knob_ms("FAKE_JIV_EVALS_STDERR_KB", 0); kb > 0) {
    const std::string line(1023, 'x');
    for (long i = 0; i < kb; ++i) std::cerr << line << "\n";
    std::cerr << std::flush;
  }
  const fs::path rows = f::fake_dir() / "answers" / "evals-rows";
  if (auto history = f::knob("FAKE_JIV_EVALS_HISTORY"); history && fs::exists(rows)) {
    std::ifstream in(rows, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char now[64];
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    ::gmtime_r(&ts.tv_sec, &utc);
    const std::size_t n = std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(now + n, sizeof now - n, ".%03ldZ", ts.tv_nsec / 1000000);
    for (std::size_t at; (at = text.find("@NOW@")) != std::string::npos;) text.replace(at, 5, now);
    std::ofstream out(*history, std::ios::binary | std::ios::app);
    out << text << std::flush;
  }
  if (f::knob("FAKE_JIV_EVALS_HANG")) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0)
      for (;;) f::sleep_ms(1000);
    std::ofstream(f::fake_dir() / "evals-grandchild.pid") << grandchild << "\n";
    for (;;) f::sleep_ms(1000);
  }
  if (auto code = f::apply_failure_knobs("FAKE_JIV_EVALS")) return *code;
  return 0;
}

// The board renderer: the request is read whole before any knob answers, as
// the real verb reads it before it renders.
static int board_render(const std::vector<std::string>& args) {
  const std::string request = f::read_stdin();
  f::log_call("jiv", args, request);
  if (f::knob("FAKE_JIV_BOARD_RENDER_HANG"))
    for (;;) f::sleep_ms(1000);
  if (auto code = f::apply_failure_knobs("FAKE_JIV_BOARD_RENDER")) return *code;
  const auto doc = nlohmann::json::parse(request, nullptr, false);
  if (doc.is_discarded()) {
    std::cerr << "board-render: bad request JSON: not a JSON document\n";
    return 2;
  }
  if (fs::exists(f::fake_dir() / "answers" / "board-render")) return answer("board-render", "");
  nlohmann::json written = nlohmann::json::array();
  if (doc.is_object() && doc.contains("targets") && doc["targets"].is_array())
    for (const auto& t : doc["targets"])
      if (t.is_object() && t.contains("path")) written.push_back(t["path"]);
  std::cout << nlohmann::json{{"written", written}, {"failed", nlohmann::json::array()}}.dump() << "\n" << std::flush;
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "board-render") return board_render(args);
  if (starts_with(args, {"agents", "spawn"}))
    if (auto mode = f::knob("FAKE_JIV_SPAWN_MODE")) return scripted_spawn(args, *mode);
  // An account added with an API key reads the key from stdin; the log shows what came.
  const bool key_on_stdin = starts_with(args, {"config", "accounts", "add"});
  const bool sends = key_on_stdin || starts_with(args, {"agents", "mcp", "send"}) || starts_with(args, {"agents", "mail", "send"}) ||
                     starts_with(args, {"agents", "mail", "team"}) || starts_with(args, {"mux", "pane", "send"}) ||
                     starts_with(args, {"backlog", "note"});
  f::log_call("jiv", args, sends ? std::optional<std::string>(f::read_stdin()) : std::nullopt);
  if (long hold = f::knob_ms("FAKE_JIV_GRANDCHILD_MS", 0); hold > 0 && ::fork() == 0) {
    f::sleep_ms(hold);
    ::_exit(0);
  }
  if (auto code = f::apply_failure_knobs("FAKE_JIV")) return *code;
  if (starts_with(args, {"agents", "workspace", "worktree", "ensure"})) return worktree_ensure(args);
  if (args == std::vector<std::string>{"doctor", "evals", "run", "--tier", "regression", "-y"}) return evals_run();
  if (auto code = drive_verbs(args)) return *code;
  if (starts_with(args, {"doctor", "--context-audit"})) {
    const bool shaped = args.size() == 11 && args[2] == "--source" && args[4] == "--context-host" &&
                        args[6] == "--context-harness" && args[8] == "--context-entry" && args[10] == "--json";
    if (!shaped) {
      std::cerr << "jiv (stand-in): bad context audit call\n";
      return 64;
    }
    return answer("context-audit", "{\"cells\":[]}");
  }
  const bool pane_reads = starts_with(args, {"mux", "pane", "ls"}) || starts_with(args, {"mux", "pane", "read"});
  if ((sends || pane_reads) && f::knob("FAKE_JIV_HANG"))
    for (;;) f::sleep_ms(1000);
  const auto server = [&]() -> std::optional<std::string> {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--server") return args[i + 1];
    return std::nullopt;
  }();
  if (pane_reads && server && f::knob("FAKE_JIV_HANG_SERVER") == server)
    for (;;) f::sleep_ms(1000);
  if (starts_with(args, {"agents", "mail", "send"}) && fs::exists(f::fake_dir() / "answers" / "mail-send"))
    return answer("mail-send", "");
  if (starts_with(args, {"agents", "mail", "team"}) && fs::exists(f::fake_dir() / "answers" / "mail-team"))
    return answer("mail-team", "");
  if (starts_with(args, {"backlog", "note"}) && args.size() >= 5 && args[3] == "--body-file") {
    const bool quiet = args.size() >= 6 && args[5] == "--quiet";
    auto code = f::knob(quiet ? "FAKE_JIV_NOTE_QUIET_EXIT" : "FAKE_JIV_NOTE_EXIT");
    return code ? std::atoi(code->c_str()) : 0;
  }
  if (sends) return 0;
  // The check-in's views, each scripted on its own so one beat can see one view
  // fail while the others answer.
  struct View {
    std::vector<std::string> words;
    const char* prefix;
    const char* fixture;
    const char* fallback;
  };
  static const std::vector<View> views = {
      {{"doctor", "footprint", "--json"},
       "FAKE_JIV_FOOTPRINT",
       "footprint",
       R"({"admission":{"verdict":"pass"},"unparsed_lines":0})"},
      {{"agents", "gate-status"},
       "FAKE_JIV_GATE",
       "gate-status",
       R"({"verdict":"accepted","rows":[{"name":"cpu-share","verdict":"admit"}],)"
       R"("lanes":{"quota_source":"none","claude":{"live":0,"cap":4,"quota":"ok"}}})"},
      {{"agents", "org", "--json"},
       "FAKE_JIV_ORG",
       "org",
       R"({"summary":{"total":0,"splits":0,"disagreements":0},"teams":[]})"},
      {{"agents", "org", "--nodes"},
       "FAKE_JIV_ORG_NODES",
       "org-nodes",
       R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[]})"},
      {{"agents", "org", "drain"}, "FAKE_JIV_DRAIN", "org-drain", nullptr},
      {{"agents", "peek"}, "FAKE_JIV_PEEK", "peek", R"({"text":"RESULT: stand-in report"})"},
      // The agent roster the rundown's worker rows read.
      {{"agents", "list", "--json"}, "FAKE_JIV_LIST", "agents-list", "[]"},
      // The new-agent composer's catalog reads: account records, model routing and
      // a directory's worktree policy, each with its own knobs (blank output is
      // <PREFIX>_EXIT=0 with a blank _STDOUT; slowness is _DELAY_MS; _HANG never exits).
      {{"config", "get", "accounts.records", "-J"}, "FAKE_JIV_ACCOUNTS", "accounts-records", R"({"value":null})"},
      {{"config", "get", "model_routing", "-J"}, "FAKE_JIV_ROUTING", "model-routing", R"({"value":null})"},
      {{"agents", "workspace", "worktree", "policy"}, "FAKE_JIV_POLICY", "worktree-policy", "auto"},
      // The connections overlay's listings and account verbs, each with its own knobs.
      {{"config", "accounts", "combos", "list", "-J"}, "FAKE_JIV_COMBOS", "accounts-combos", "[]"},
      {{"config", "accounts", "list", "-J"}, "FAKE_JIV_ACCOUNT_LIST", "accounts-list-json", "[]"},
      {{"config", "accounts", "list"}, "FAKE_JIV_IDENTITIES", "accounts-list", ""},
  };
  for (const auto& view : views) {
    if (!starts_with(args, view.words)) continue;
    const std::string prefix = view.prefix;
    if (f::knob(prefix + "_HANG"))
      for (;;) f::sleep_ms(1000);
    if (auto code = f::apply_failure_knobs(prefix)) return *code;
    if (view.fallback != nullptr) return answer(view.fixture, view.fallback);
    break;
  }
  if (starts_with(args, {"agents", "org", "rundown"})) {
    if (f::knob("FAKE_JIV_RUNDOWN_HANG"))
      for (;;) f::sleep_ms(1000);
    if (auto text = f::knob("FAKE_JIV_RUNDOWN_KILL")) {
      std::cerr << *text << std::flush;
      ::raise(SIGKILL);
    }
    if (auto code = f::apply_failure_knobs("FAKE_JIV_RUNDOWN")) return *code;
    return answer("org-rundown", "");
  }
  if (starts_with(args, {"agents", "org", "drain"})) {
    if (!fs::exists(f::fake_dir() / "answers" / "org-drain")) {
      std::cerr << "jiv (stand-in): no drain for this scope\n";
      return 1;
    }
    return answer("org-drain", "");
  }
  if (starts_with(args, {"config", "set"})) {
    if (auto secs = f::knob("FAKE_SLEEP")) f::sleep_ms(static_cast<long>(std::atof(secs->c_str()) * 1000));
    auto code = f::knob("FAKE_EXIT");
    const int rc = code ? std::atoi(code->c_str()) : 0;
    const char* pinned = std::getenv("JIV_CONFIG");
    if (rc == 0 && pinned && *pinned && args.size() >= 4) store_table(pinned, args[2], args[3]);
    return rc;
  }
  if (starts_with(args, {"mux", "pane", "ls"})) {
    std::optional<std::string> scope = server;
    for (size_t i = 0; !scope && i + 1 < args.size(); ++i)
      if (args[i] == "--session") scope = args[i + 1];
    if (scope && fs::exists(f::fake_dir() / "answers" / ("mux-pane-ls-" + *scope)))
      return answer("mux-pane-ls-" + *scope, "");
    return answer("mux-pane-ls", "[]");
  }
  // The keeper hand-off: the socket named by answers/mux-hand-off-from moves to
  // the target (its directory made) and the pane goes; answers/mux-hand-off-refusal
  // makes the mux refuse with that text instead.
  if (starts_with(args, {"mux", "pane", "kill"}) && args.size() > 7 && args[args.size() - 2] == "--hand-off-to") {
    const fs::path answers = f::fake_dir() / "answers";
    if (fs::exists(answers / "mux-hand-off-refusal")) {
      std::cerr << fixture_text("mux-hand-off-refusal");
      return 1;
    }
    const fs::path target = args.back();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::rename(fixture_text("mux-hand-off-from"), target, ec);
    if (ec) {
      std::cerr << "jiv (stand-in): no keeper socket to hand off: " << ec.message() << "\n";
      return 1;
    }
    return 0;
  }
  // A pane kill ends the pane's child: the pid in answers/mux-pane-kill-N gets
  // SIGKILL; a pane with no such answer is one the server does not have.
  if (starts_with(args, {"mux", "pane", "kill", "--server"}) && args.size() == 6) {
    if (!fs::exists(f::fake_dir() / "answers" / ("mux-pane-kill-" + args[5]))) {
      std::cerr << "jiv (stand-in): no such pane " << args[5] << "\n";
      return 1;
    }
    ::kill(static_cast<pid_t>(std::atol(fixture_text("mux-pane-kill-" + args[5]).c_str())), SIGKILL);
    return 0;
  }
  if (starts_with(args, {"mux", "pane", "read"}) && args.size() > 3) {
    // The pane is the first word, or the last after the --server form's options.
    const std::string pane = args[3] == "--server" ? args.back() : args[3];
    if (!fs::exists(f::fake_dir() / "answers" / ("mux-pane-read-" + pane))) {
      std::cerr << "jiv (stand-in): no pane " << pane << "\n";
      return 1;
    }
    return answer("mux-pane-read-" + pane, "");
  }
  if (starts_with(args, {"mux", "pane", "run"})) {
    if (!fs::exists(f::fake_dir() / "answers" / "mux-pane-run")) {
      std::cerr << "jiv (stand-in): the server refused the pane\n";
      return 1;
    }
    std::cout << fixture_text("mux-pane-run") << std::flush;
    return 0;
  }
  if (starts_with(args, {"do", "pr", "status"})) {
    if (f::knob("FAKE_JIV_HANG"))
      for (;;) f::sleep_ms(1000);
    if (args.size() > 3 && fs::exists(f::fake_dir() / "answers" / ("pr-status-" + args[3])))
      return answer("pr-status-" + args[3], "");
    return answer("pr-status", "");
  }
  if (starts_with(args, {"do", "pr", "graphql-exec", "--purpose", "discretionary", "--"})) {
    std::vector<char*> argv_gh;
    argv_gh.push_back(const_cast<char*>("gh"));
    for (std::size_t i = 6; i < args.size(); ++i) argv_gh.push_back(args[i].data());
    argv_gh.push_back(nullptr);
    ::execvp("gh", argv_gh.data());
    std::cerr << "jiv (stand-in): cannot run gh\n";
    return 127;
  }
  if (starts_with(args, {"do", "pr", "hold-check"})) {
    if (f::knob("FAKE_JIV_HANG"))
      for (;;) f::sleep_ms(1000);
    if (auto code = f::apply_failure_knobs("FAKE_JIV_HOLD")) return *code;
    return 0;
  }
  if (starts_with(args, {"do", "pr", "coverage-check"})) {
    if (f::knob("FAKE_JIV_HANG"))
      for (;;) f::sleep_ms(1000);
    if (args.size() > 3)
      if (auto code = f::apply_failure_knobs("FAKE_JIV_COVERAGE_" + args[3])) return *code;
    if (auto code = f::apply_failure_knobs("FAKE_JIV_COVERAGE")) return *code;
    return 0;
  }
  if (starts_with(args, {"plan", "fidelity"}))
    if (auto code = f::apply_failure_knobs("FAKE_JIV_FIDELITY")) return *code;
  if (starts_with(args, {"do", "pr", "review-hold", "check"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_REVIEW_HOLD")) return *code;
    return 0;
  }
  if (starts_with(args, {"mux", "thread"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_THREAD")) return *code;
    if (!fs::exists(f::fake_dir() / "answers" / "mux-thread")) {
      std::cerr << "jiv: mux thread is not built yet\n";
      return 2;
    }
    return answer("mux-thread", "");
  }
  if (starts_with(args, {"do", "delivery", "evaluate", "--json", "--plan-path"}) && args.size() == 8 &&
      args[6] == "--events") {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_DELIVERY")) return *code;
    const std::string name = "delivery/" + fs::path(args[5]).filename().string();
    if (!fs::exists(f::fake_dir() / "answers" / name)) {
      std::cerr << "jiv (stand-in): no delivery answer for " << args[5] << "\n";
      return 1;
    }
    std::cout << fixture_text(name) << std::flush;
    return 0;
  }
  if (starts_with(args, {"do", "plan", "path"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_PLAN_PATH")) return *code;
    if (!fs::exists(f::fake_dir() / "answers" / "plan-path")) {
      std::cerr << "jiv (stand-in): no plans directory\n";
      return 1;
    }
    std::cout << fixture_text("plan-path") << std::flush;
    return 0;
  }
  if (starts_with(args, {"do", "pr", "info"})) {
    if (!fs::exists(f::fake_dir() / "answers" / "pr-info")) {
      std::cerr << "jiv (stand-in): no pull request for this branch\n";
      return 1;
    }
    return answer("pr-info", "");
  }
  // With a scope, `use` moves the shared login; without one it is an account
  // verb like the others (answered below).
  if (starts_with(args, {"config", "accounts", "use"}) && args.size() > 4 && args[4] == "--scope") {
    if (args.size() != 6 || args[5] != "global") {
      std::cerr << "jiv (stand-in): usage: config accounts use SLOT --scope global\n";
      return 2;
    }
    if (auto code = f::knob("FAKE_JIV_USE_EXIT")) return std::atoi(code->c_str());
    if (!f::knob("FAKE_JIV_USE_STAYS")) {
      const char* state = std::getenv("JIV_STATE_DIR");
      if (!state || !*state) {
        std::cerr << "jiv (stand-in): config accounts use needs JIV_STATE_DIR\n";
        return 1;
      }
      const fs::path providers = fs::path(state) / "providers";
      fs::create_directories(providers);
      std::ofstream(providers / ".active-claude") << args[3] << "\n";
    }
    std::cout << "shared Claude login now on " << args[3] << "\n";
    return 0;
  }
  if (starts_with(args, {"backlog", "session", "add"}) || starts_with(args, {"backlog", "update"}))
    if (auto code = f::knob("FAKE_JIV_BACKLOG_EXIT")) return std::atoi(code->c_str());
  // A finished planner moved onto another node: the fixture's answer, else a
  // success naming the planner; FAKE_JIV_RETASK_GARBAGE answers with no JSON.
  if (starts_with(args, {"agents", "retask"}) && args.size() >= 3) {
    if (f::knob("FAKE_JIV_RETASK_GARBAGE")) {
      std::cout << "retask: not json\n";
      return 0;
    }
    nlohmann::json fallback{{"status", "retasked"},
                            {"current_session_id", "5f0c1d2e-0000-4000-8000-00000000a11c"},
                            {"registry_name", args[2]}};
    return answer("retask.json", fallback.dump());
  }
  if (starts_with(args, {"doctor", "event", "gate-escape"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_GATE_ESCAPE")) return *code;
    return 0;
  }
  if (starts_with(args, {"agents", "rm"})) {
    auto code = f::knob("FAKE_JIV_RM_EXIT");
    return code ? std::atoi(code->c_str()) : 0;
  }
  if (starts_with(args, {"agents", "truth"}))
    if (auto code = f::apply_failure_knobs("FAKE_JIV_TRUTH")) return *code;
  if (starts_with(args, {"agents", "spawn"}))
    if (auto failing = f::knob("FAKE_JIV_SPAWN_FAIL_NAME"))
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--name" && args[i + 1] == *failing) {
          std::cout << f::knob("FAKE_JIV_SPAWN_FAIL_OUT").value_or("boom") << "\n";
          return 1;
        }
  if (starts_with(args, {"agents", "spawn"}))
    if (auto code = named_spawn(args)) return *code;
  if (starts_with(args, {"agents", "spawn"}))
    if (auto code = f::knob("FAKE_JIV_SPAWN_EXIT")) return std::atoi(code->c_str());
  if (starts_with(args, {"agents", "spawn"}) && !fs::exists(f::fake_dir() / "answers" / "agents-spawn"))
    if (auto code = node_spawn(args)) return *code;
  if (starts_with(args, {"agents", "heal-token"}))
    if (auto code = f::knob("FAKE_JIV_HEAL_TOKEN_EXIT")) return std::atoi(code->c_str());
  // Verbs answered from a fixture file when the test wrote one, else a fallback;
  // one row each, the longest prefix first where two share words.
  struct Row {
    std::vector<std::string> words;
    const char* fixture;
    const char* fallback;
  };
  static const std::vector<Row> rows = {
      {{"config", "accounts", "usage", "--refresh", "--json"}, "usage-refresh", "{}"},
      {{"agents", "discovered-json"}, "discovered-json", R"({"discovered_sessions":[]})"},
      {{"mux", "workspace", "prune"},
       "mux-prune",
       R"({"tabs_closed":0,"tabs_would_close":0,"tabs_close_named":[],"sessions_unreachable":[]})"},
      {{"inbox", "notify"}, "inbox-notify", ""},
      {{"inbox", "outstanding", "ask"}, "outstanding-ask", ""},
      {{"inbox", "outstanding", "--json"}, "inbox-outstanding", R"({"questions":[]})"},
      {{"agents", "claim", "release"}, "claim-release", ""},
      {{"do", "target", "review-invocation"}, "review-invocation", ""},
      {{"do", "plan", "fidelity"}, "plan-fidelity", R"({"refused":false})"},
      {{"plan", "fidelity"}, "plan-fidelity", R"({"refused":false})"},
      {{"backlog", "decisions"}, "backlog-decisions", "[]"},
      {{"backlog", "session", "add"}, "backlog-session", ""},
      {{"backlog", "update"}, "backlog-update", ""},
      {{"backlog", "idea"}, "backlog-idea", ""},
      {{"agents", "lead", "escalate"}, "escalate", "operator: inbox"},
      {{"agents", "org", "escalate"}, "escalate", "operator: inbox"},
      {{"agents", "resume"}, "resume", ""},
      {{"agents", "truth"}, "truth", ""},
      {{"agents", "stop"}, "stop", ""},
      {{"agents", "spawn"}, "agents-spawn", ""},
      {{"agents", "heal-token"}, "heal-token", ""},
      {{"agents", "name", "--source", "kl", "--verb", "th"}, "agents-name", "lead-walk-name"},
      {{"config", "accounts", "pick", "--if-armed", "--print-env"}, "accounts-pick", ""},
      {{"doctor", "event", "push-parent"}, "push-parent", ""},
      // The pane keepers the mux knows: an array of keeper records.
      {{"mux", "pane", "keeper", "list", "--json"}, "mux-keeper-list", "[]"},
      {{"mux", "ls", "--json"}, "mux-ls", "[]"},
      {{"help", "--all"}, "help-all", "jiv: the umbrella command\n  agents   the agent fleet\n  backlog  the work graph"},
  };
  if (starts_with(args, {"mux", "workspace", "prune"}))
    if (auto code = f::apply_failure_knobs("FAKE_JIV_PRUNE")) return *code;
  if (starts_with(args, {"mux", "retire-session"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_RETIRE")) return *code;
    return answer("mux-retire", R"({"retired":0})");
  }
  if (starts_with(args, {"mux", "workspace", "restore"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_RESTORE")) return *code;
    return answer("mux-restore", R"({"members":[]})");
  }
  for (const auto& row : rows)
    if (starts_with(args, row.words)) return answer(row.fixture, row.fallback);
  if (starts_with(args, {"config", "accounts"})) {
    if (auto code = f::apply_failure_knobs("FAKE_JIV_ACCOUNT_VERB")) return *code;
    return answer("accounts-verb", "");
  }
  if (starts_with(args, {"mux", "pane", "send"}) || starts_with(args, {"backlog", "note"})) return 0;
  std::cerr << "jiv (stand-in): unsupported verb\n";
  return 2;
}
