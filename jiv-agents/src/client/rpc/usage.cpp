/*
 * Holds the command-line help of jiv-agents as constant text and answers questions about it: the
 * whole verb table as JSON, the usage line of one verb, the pointer for a retired verb, and the
 * process exit code for a protocol error. The help listing and the per-verb lookup read the same
 * table, so one edit there changes both. Lookups return views into string literals, which stay
 * valid for the whole run and need no copy. A lookup that finds nothing returns an empty optional
 * and prints nothing, leaving the next step to the caller.
 */
#include "client/rpc/usage.h"

#include <cstdio>
#include <iterator>

#include "base/json_text/json_text.h"

namespace jiv::usage {

namespace {

// Constant data: no run pays to build the table before it asks for a usage line.
constexpr std::string_view kLines[] = {
    "spawn <name> --provider <p> [--substrate pane|thread|headless] [-s <squad>] [-x left|right|up|down] [--cwd "
    "<dir>|--fresh|--here] [--force] [--no-wait] --argv -- <cmd...>",
    "ask <name> <message> [--cwd <dir>|--fresh|--here]",
    "list [--all] [--status <live|orphaned|unknown>] [--progress <advancing|awaiting-operator|parked|refused|unknown>]",
    "status",
    "restart [--force]  # --force: break-glass SIGKILL of the lockfile holder; plain restart is graceful",
    "reap [--json] [--dry-run]",
    "rename <name> --name <new-label>   -- renames the registry label and, for a teamed session, its team name "
    "(generation restarts at 1); old label stays an alias; harness session is untouched",
    "rename --from-journal [--apply]    -- plan registry label rebuilds from the agents journal; --apply renames",
    "stop <name> [--force] [--cross-project]   --cross-project lets the store heal resolve a session whose cwd sits "
    "outside this project (the store-scan refusal prescribes it)",
    "rm <name> [--force] [--cross-project]   --force drops the registry row even when the row is LIVE or harness "
    "teardown fails; a live pane worker that cannot be stopped is still refused; a claude row's harness session is "
    "removed too (claude rm <short_id>), and claude removes that session's WORKTREE under its own guards - it keeps a "
    "worktree with uncommitted changes and refuses one holding commits it cannot confirm are saved elsewhere; a "
    "non-claude bg or headless process survives, a mux-hosted pane is killed with it; --cross-project lets the store "
    "heal resolve a session whose cwd sits outside this project (the store-scan refusal prescribes it)",
    "loop-check --state <target-state.md> --transcript <transcript.jsonl> --cwd <project-root> [--events "
    "<events.jsonl>] [--global-events <global.jsonl>] [--settings <config.toml>] [--ledger <ledger.json>] [--now "
    "<rfc3339>] [--gh-bin <path>] [--git-bin <path>]",
    "finalize --state <target-state.md> --cwd <project-root> --reason <TerminationReason> [--transcript "
    "<transcript.jsonl>]",
    "reconcile",
    "drive-authority [--json]",
    "trace [options]",
    "registry-json",
    "ping",
    "resume <name> [--print-command] [--message/-m <text>] [--cross-project] [--cwd <existing-checkout>] [--account "
    "<id>] [--substrate thread] [--dry-run] [--allow-new-id]   # --substrate thread converts a live pane into a "
    "persistent thread, keeping the session id, node, claims and team; --dry-run prints the plan and moves nothing; "
    "--allow-new-id accepts a relaunch that minted a different session id (refused on a teamed row). Both need "
    "--substrate thread. A claude session that has exited relaunches itself on a thread under its original name. Exit "
    "codes: 0 done; 13 refused (stderr names why); 16 no live process and jiv could not relaunch it (stderr names the "
    "cause and the hand-run relaunch)",
    "adopt <session-id> [--cross-project]",
    "attach <name>",
    "logs <name> [--follow] [options]",
    "loop run --driver target [options]",
    "report --session-id <uuid> --seq <n> --state working|blocked|done [--reason <text>] [--ttl-ms <n>]",
    "wait --agent <name> --state idle|blocked|done [--timeout-ms <n>] [--json]",
    "subscribe [--agent <name>] [--kinds state,exit] [--json]",
    "digest --session <s> [--since <ts> | --since-epoch <secs>] [--json]",
    "needs [--since-epoch <secs>] [--fires-floor <n>] [--json]",
    "feed [--since-epoch <secs>] [--until-epoch <secs>] [--limit <n>] [--before <cursor>] [--after <cursor>] [--node "
    "<ids>] [--session <id>] [--kind <prefix>] [--area <names>] [--agent <name>] [--harness <names>] [--lead <name>] "
    "[--json]",
};

// The long help for loop-check, kept apart from its one-line entry in the verb table. The flags in
// that short entry are repeated here, so a change to one of them has to be made in both texts.
constexpr std::string_view kLoopCheckUsage =
    "usage: jiv-agents loop-check --state <manifest> --transcript <transcript.jsonl> --cwd <project-root>\n"
    "       [--driver target|lead] [--events <p>] [--global-events <p>] [--settings <p>]\n"
    "       [--global-settings <p>] [--ledger <p>] [--gh-budget-ledger <p>] [--now <rfc3339>]\n"
    "       [--author-harness <h>] [--hook-input-stdin] [--gh-bin <p>] [--git-bin <p>]\n"
    "       [--jiv-bin <p>] [--read-timeout-ms <n>] [--harness <h>] [--harness-session <id>]\n"
    "\n"
    "The stop-hook decision verb: it decides whether a driven session may stop,\n"
    "and every verdict comes from external truth read fresh on each fire - PR\n"
    "existence, CI, required-bot review, plan done_probes, budget. The\n"
    "session's own claim of done is not an input.\n"
    "\n"
    "--driver selects the arm and the manifest kind --state points at. target\n"
    "(the default) reads a target manifest (target-state.md) and asks whether\n"
    "its one deliverable shipped. lead reads a lead manifest (frontmatter\n"
    "scope) and asks whether the team scope drained. The arm is chosen by the\n"
    "flag, never by sniffing the file, and any other value is refused.\n"
    "\n"
    "--harness and --harness-session name the harness and harness session id\n"
    "of the caller that asked this target to stop. With both set, the\n"
    "registry answers who may drive this target before any progress logic\n"
    "runs. With either absent, the engine answers exactly as it always has.\n"
    "\n"
    "Required: --state, --transcript, --cwd. Unknown flags are tolerated for\n"
    "shim forward-compat. stdout is one JSON decision; exit 0 = a decision\n"
    "(verdict allow or block), 2 = bad arguments.\n";

// A verb word that no longer runs, paired with the full sentence that tells the user what to use
// instead.
struct Retired {
  std::string_view word;
  std::string_view pointer;
};

// These words have no entry in the verb table, so a usage lookup for one of them finds nothing and
// only the retired lookup knows it.
constexpr Retired kRetired[] = {
    {"grid",
     "jiv agents grid was retired at G4: agent panes now live in the mux. Open `jiv mux`, or script panes with `jiv "
     "mux pane ls|read|run|send|wait|kill`."},
    {"host",
     "jiv agents host was retired at G4: spawn a mux-hosted agent pane with `jiv agents spawn --name <n> --substrate "
     "pane`."},
    {"drive",
     "jiv agents drive was retired at G4: drive an agent pane in the mux. Use `jiv mux pane send <pane> --raw ...` for "
     "keystrokes (without --raw the payload is wrapped in an <jiv_mail> envelope), or open `jiv mux` and type into the "
     "pane."},
    {"promote",
     "jiv agents promote is now jiv agents org promote <session> --scope <scope>; the old pane verb was retired at G4 "
     "(spawn with `jiv agents spawn --name <n> --substrate pane`)."},
};

}  // namespace

// The vector is built on the first call and then shared, so the returned reference stays good for
// later calls. It holds views, not copies of the text. The other functions here walk the constant
// table directly and never cause it to be built.
const std::vector<std::string_view>& lines() {
  static const std::vector<std::string_view> all(std::begin(kLines), std::end(kLines));
  return all;
}

// Writes one line of compact JSON with the verbs in table order. Entries are whole usage lines,
// not bare verb words, and a verb with two forms, such as rename, appears twice.
void print_help() {
  json_text::Json verbs = json_text::Json::array();
  for (auto l : kLines) verbs.push_back(std::string(l));
  json_text::Json j = json_text::Json::object();
  j["binary"] = "jiv-agents";
  j["verbs"] = std::move(verbs);
  std::string out = json_text::compact_dumps(j) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Tells whether the words after the verb ask for help. Words are compared whole and without regard
// to position, so a help flag counts even where an option's value would stand.
bool is_help_request(std::span<const std::string> rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto& w = rest[i];
    // What follows either marker belongs to the command being launched. With the words w --argv --
    // tool --help the scan stops at --argv and answers false, so --help reaches the tool instead
    // of printing usage.
    if (w == "--" || w == "--argv") return false;
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

// Finds a table line by its first word, which therefore has to be the verb itself. The first match
// wins: rename yields the --name form, not the --from-journal one.
std::optional<std::string_view> verb_usage(std::string_view verb) {
  for (auto line : kLines) {
    // A line with no blank, such as status, gives npos here, and substr then takes the whole line
    // as the verb. Comparing the complete word keeps loop from matching the loop-check line.
    auto end = line.find_first_of(" \t");
    if (line.substr(0, end) == verb) return line;
  }
  return std::nullopt;
}

std::string_view loop_check_usage() { return kLoopCheckUsage; }

// Returns 0 once usage has been printed. An empty result means either that no help was asked for
// or that the verb has no usage line; nothing has been written in both cases.
std::optional<int> maybe_print_usage(std::string_view verb, std::span<const std::string> rest) {
  if (!is_help_request(rest)) return std::nullopt;
  // Has to come before the table lookup, which would also find loop-check and print only its short
  // line.
  if (verb == "loop-check") {
    std::fwrite(kLoopCheckUsage.data(), 1, kLoopCheckUsage.size(), stdout);
    // The long text already ends in a line feed, so this one leaves an empty line after it.
    std::fputc('\n', stdout);
    return 0;
  }
  if (auto line = verb_usage(verb)) {
    std::fputs("usage: jiv-agents ", stdout);
    // Written by length, because a string_view does not promise a terminating NUL.
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  return std::nullopt;
}

// Only looks the text up; printing it and choosing an exit code are left to the caller.
std::optional<std::string_view> retired_verb_pointer(std::string_view verb) {
  for (const auto& r : kRetired)
    if (r.word == verb) return r.pointer;
  return std::nullopt;
}

// Several errors share a code, so a script can tell the group but not the exact cause:
// agent_not_found and agent_exists both give 13. That differs from the 16 with which the ask
// routing answers a name it cannot find in the registry.
int exit_code_for(protocol::ErrorCode code) {
  using C = protocol::ErrorCode;
  // Without a default label, a compiler that checks enum switches can point out a newly added
  // error code that has no case here.
  switch (code) {
    case C::malformed_frame:
    case C::unknown_method:
    case C::invalid_params:
      return 2;
    case C::agent_not_found:
    case C::agent_exists:
    case C::invalid_status:
    case C::channel_unknown:
      return 13;
    case C::busy:
      return 18;
    case C::lock_timeout:
      return 15;
    case C::spawn_failed:
      return 14;
    case C::schema_mismatch:
      return 20;
    case C::internal:
      return 1;
    case C::shutting_down:
      return 19;
  }
  // Reached only by a value outside the listed cases, which then exits like an internal error.
  return 1;
}

}  // namespace jiv::usage
