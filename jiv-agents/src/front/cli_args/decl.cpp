// The declarations of the tree: every verb, option and about text as the
// operator's help shows it, as constant data.
#include "front/cli_args/cli_args.h"

namespace jiv::front::cli_args {

namespace {

// Shown below the tables in the pane group's help and also returned by pane_group_help(). The verb
// list in it is plain text, not derived from kPaneOps, so a new verb has to be added in both
// places. It names keeper, which the Commands table leaves out because that node is hidden.
constexpr std::string_view kPaneGroupHelp =
    "pane refs are <pane-id> or <session>:<pane-id>; --session overrides the prefix"
    "; verbs: "
    "ls|read|run|send|wait|kill|claim|release|split|break|focus|keeper"
    "\n"
    "pane send wraps the text in an <jiv_mail> envelope by default, so a worker can tell a peer's message from its "
    "operator's, and refuses a pane showing an option prompt. The enveloped body passes the same style gate as "
    "mail; --style-exception <reason> excepts one reasoned send. --raw types the bytes verbatim for genuine "
    "keystrokes: `jiv mux pane send 45 --text 1 --raw --submit` answers a prompt with a digit. Every send writes "
    "one audit row to ~/.jiv/agents/events.jsonl naming the pane, the recipient and the caller; --source <label> "
    "declares that provenance (the mail lane declares mail; a bare invocation reads unattributed:<pid>)."
    "\n"
    "pane run --worker <registry-name> records the pane as a squad member joined to that registry row: after a mux "
    "restart the member stays as an idle row in the agent panel, and selecting it resumes the session through its "
    "own harness. Every pane now runs keeper-hosted, so any pane outlives its server and a fresh server re-adopts "
    "it in place (`jiv mux pane keeper list` reads them); a keeper that cannot start falls back to an inline pane "
    "marked unkept, and `jiv mux kill-server` refuses while one is live. A run without --worker records no "
    "member. pane run --size 144x40 sets the pane's columns and rows; a client that views its tab later fits it "
    "to that screen."
    "\n"
    "pane ls jiv_id answers identity, not idleness: `-` means no jiv evidence at all; "
    "`unresolved:spawned-name` / `unresolved:name-as-id` mean an jiv pane whose session id never resolved. Whether "
    "a pane is idle or reusable is `jiv mux pane wait --quiet-ms <n>` (or the `pristine_idle_shell` field in "
    "--json), never this column.";

// Shown below the tables in the thread help and returned by thread_help(). The only declared
// operation, reseat, is hidden, so that help has no Commands table and the way to call reseat has
// to be told in prose.
constexpr std::string_view kThreadHelp =
    "The addressing door onto a live thread row. An explicit placement flag creates a portal from any verb, human "
    "or agent: `--portal new`, or `--portal N` when N is not open, and a `--split DIR` halves the caller's own "
    "pane unless `--from portal N|worker|current` names another cell. No flag tunes: the reach focuses the row's "
    "open portal, and with none open the door's own portal 0 opens for it. A default never creates: a bare `jiv "
    "agents spawn` is a paneless thread. The key matches one live row exactly, not by the prefix or substring "
    "tiers `jiv mux view` uses; zero matches, or several rows answering the same key, refuse and spawn no worker."
    "\n\n"
    "  jiv mux thread w2\n"
    "  jiv mux thread w2 --portal new --split right --from portal 0\n"
    "  jiv agents whoami prints both values: `name` for either harness, the full `session` id for Codex, and the "
    "`short_id` job id for Claude - a full Claude transcript UUID is not accepted here."
    "\n\n"
    "Move a live pane-hosted worker into a portal, keeping its terminal:\n"
    "  jiv mux thread reseat <name> --portal N";

// Shared by the verbs whose only option is --json; kKillOpts copies element 0, so a change here
// reaches that verb too.
constexpr Opt kJsonOnly[] = {switch_opt("json", "Emit machine-readable JSON on stdout", 'J')};

// The last two fields are required and tail. A tail has to be the last positional of its node,
// because the parser looks for one only there and it swallows every word that is left.
constexpr Pos kTail[] = {{"tail", "TAIL", "The family's own argv, byte-verbatim", false, true}};
// Same positional, but with no words after the verb the parser refuses and names <TAIL>... as
// missing, so the family's own code is not reached with an empty argv.
constexpr Pos kTailRequired[] = {
    {"tail", "TAIL", "The family's own argv, byte-verbatim (at least one token)", true, true}};

// Starting point for the helpers below, which take a node by value and return a changed copy. They
// nest freely inside constant expressions, and the order of nesting matters only when two of them
// set the same field.
constexpr Node node(const char* name, const char* about) { return Node{.name = name, .about = about}; }

// Declares a verb that parses its own flags. With no options and no subcommands beside the tail,
// the parser copies every following word unread, including "--" and anything that looks like an
// option. Adding options to such a node would end that: known options would then be taken out
// ahead of the tail.
constexpr Node tail_node(const char* name, const char* about, bool required = false) {
  Node n = node(name, about);
  n.pos = required ? std::span<const Pos>(kTailRequired) : std::span<const Pos>(kTail);
  return n;
}

// Hiding affects listings only: help and completion skip the node, while the parser still finds it
// by name and runs its checks as usual.
constexpr Node hide(Node n) {
  n.hidden = true;
  return n;
}

// Makes a node that needs an operation word: when none follows, the parse fails with the node's
// help text. The span is not copied, so the array behind it must outlive the node, which the
// namespace-scope arrays here do.
constexpr Node group(Node n, std::span<const Node> subs) {
  n.subs = subs;
  n.sub_required = true;
  return n;
}

// Replaces the options rather than adding to them, so a second call on the same node would drop
// the first set.
constexpr Node with_opts(Node n, std::span<const Opt> opts) {
  n.opts = opts;
  return n;
}

// Positionals are filled in array order, and like the options they replace what the node had.
constexpr Node with_pos(Node n, std::span<const Pos> pos) {
  n.pos = pos;
  return n;
}

// The old spelling --session is an option of its own, not an alias of --server. Its value is
// stored under "session", so code reading the result has to look up both names.
constexpr Opt kMuxCommonOpts[] = {value_opt("server", "NAME", "Server (socket session) this verb addresses"),
                                  hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns)")),
                                  switch_opt("json", "Emit machine-readable JSON on stdout")};

// mux pane
constexpr Node kKeeperOps[] = {tail_node("list", "List the keeper sockets directly (survives the server's death)")};
// Each verb here except keeper is a bare tail, so flags such as --lines or --direction are not
// known to this tree: a misspelled one passes the parser and shows up only in the verb's own
// reading of its words. The array order is the order of the Commands table.
constexpr Node kPaneOps[] = {
    tail_node("ls", "List panes (`--jiv-id <id>` filters by session id)"),
    tail_node("read", "Print a pane's screen (all of it, or --lines / --block)"),
    tail_node("run", "Run a command in a new pane (the payload after -- is the command's own)"),
    tail_node("send", "Send text or keys to a pane"),
    tail_node("wait", "Wait until a pane is idle, matches a pattern, or times out"),
    tail_node("kill", "Kill a pane"),
    tail_node("claim", "Claim a pane's writer lock"),
    tail_node("release", "Release a pane's writer lock"),
    tail_node("split", "Split a pane (--direction is required)"),
    tail_node("break", "Break a pane out into its own named tab"),
    tail_node("focus", "Focus a pane, a registry selector, or --fzf for the picker"),
    hide(group(node("keeper", "Keeper-survival reads (direct socket scan, no server)"), kKeeperOps)),
};
// A function because after_help has no helper of its own and must be set on a local copy before
// the node goes into the constant array.
constexpr Node pane_node() {
  Node pane = group(
      node("pane", "`mux pane <verb> ...`: the v4 pane script API (nothing under `mux pane` ever forwards to Python)"),
      kPaneOps);
  pane.after_help = kPaneGroupHelp;
  return pane;
}

// mux command
constexpr std::string_view kProofChoices[] = {"compact", "goal-active", "screen"};
// Marks an option built by a helper as mandatory. The parser reports all absent ones together
// after the words are read, so their order on the command line is free.
constexpr Opt required(Opt o) {
  o.required = true;
  return o;
}
// The parser enforces choices and unsigned_value: `--proof idle` is refused with the three allowed
// names, and `--timeout-seconds=+5` is refused for its sign. The default "30" is only printed in
// the help. The parser stores nothing for an absent option, so looking up timeout-seconds then
// gives no value and the reader must supply the 30 itself.
constexpr Opt kCommandOpts[] = {
    required(value_opt("text", "TEXT", "Native command to execute, for example `/compact` or `/rc`")),
    Opt{.name = "proof",
        .value_name = "PROOF",
        .help = "Postcondition recipe: compact, goal-active, or screen",
        .required = true,
        .choices = kProofChoices},
    value_opt("expect", "EXPECT", "Optional bounded screen assertion for the screen recipe"),
    value_opt("empty-composer", "EMPTY_COMPOSER", "Regex that must positively identify an empty composer before typing"),
    Opt{.name = "timeout-seconds",
        .value_name = "TIMEOUT_SECONDS",
        .help = "Maximum seconds spent waiting for the command-specific proof",
        .unsigned_value = true,
        .default_value = "30"},
    value_opt("request-id", "REQUEST_ID", "Stable id used to make retries idempotent")};
// Required and not a tail: exactly one word is taken, and a second loose word is an error. Options
// may stand before or after it.
constexpr Pos kCommandPos[] = {{"selector", "SELECTOR", "Agent name, node id, or full harness session id", true, false}};

// mux server, attach, kill-server, shell-init
constexpr Opt kServerOpts[] = {Opt{.name = "server", .value_name = "NAME", .help = "Session name to serve", .conflicts = "session"},
                               hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns)"))};
// With an empty help text the Arguments table prints just <NAME>, without padding after it.
constexpr Pos kAttachPos[] = {{"name", "NAME", "", true, false}};
// Optional, so the usage line shows it as [<NAME>] and leaving it out is no error at this level.
constexpr Pos kKillPos[] = {{"name", "NAME", "Optional server name (default resolution: flag > env > default)", false, false}};
// The first entry is a copy of the shared --json, which keeps its spelling and help equal to the
// other verbs that use it. The remaining switches are stored by name, and whether one was given is
// read through Parsed::flag().
constexpr Opt kKillOpts[] = {kJsonOnly[0],
                             switch_opt("end-unkept", "End live panes no keeper holds (otherwise a kill refuses)"),
                             switch_opt("stale-idle", "Kill every live stale-wire session hosting no live pane"),
                             switch_opt("all", "Kill every live session")};
// A positional has no choices field in use here and the parser checks it for valid UTF-8 alone, so
// an unknown shell name gets through and must be turned down by the verb.
constexpr Pos kShellPos[] = {{"shell", "SHELL", "Shell to print the snippet for (the verb validates the spelling)", false, false}};

// mux web, block, tab, layout, thread, workspace
constexpr Node kWebOps[] = {tail_node("reap", "`mux web reap [--json]`: remove every bridge marker whose port refuses")};
// Both are tails, so the block group itself settles only which operation was named and hands the
// remaining words on untouched.
constexpr Node kBlockOps[] = {tail_node("pipe", "`mux block pipe`: pipe a completed block into another pane's input"),
                              tail_node("annotate", "`mux block annotate`: record a completed block as an operator finding")};
// The tails are optional throughout, so `mux tab rename` with nothing after it still parses, and
// what the operation needs is for its own code to check.
constexpr Node kTabOps[] = {tail_node("ls", "List tabs"),       tail_node("create", "Create a tab"),
                            tail_node("rename", "Rename a tab"), tail_node("join", "Join a tab to another tab"),
                            tail_node("move", "Move a tab to a new position"), tail_node("close", "Close a tab")};
// These operations take every word after their name, so a common flag is seen by the layout node
// only when it comes before the operation: `layout --json apply x` stores json on the layout
// level, while `layout apply --json x` leaves --json in the tail.
constexpr Node kLayoutOps[] = {tail_node("get", "Dump the nested layout tree + geometry (the default read)"),
                               tail_node("apply", "Apply a layout spec (--template/--slot or a .toml spec file)"),
                               tail_node("graft", "Graft a spec onto a fresh tab anchored at a pane")};
// The name is matched before the free-form thread key is tried, so the word "reseat" in first
// place always means this operation and cannot address a thread row.
constexpr Node kThreadOps[] = {hide(tail_node("reseat",
                                              "`mux thread reseat <agent-name|pane-id> [--portal N]`: move a live "
                                              "pane-hosted worker into a portal seat, keeping its PTY",
                                              true))};
// Plain tails under a group: the operation word is required, the words after it are not.
constexpr Node kWorkspaceOps[] = {tail_node("prune", "Reap dead-origin residue from the workspace store"),
                                  tail_node("restore", "Bring the stored workspaces' worker members back")};
// Combines a group with free-form words. `thread w2 --portal new` matches no subcommand, so all
// three words are kept in the level's external list, while `thread reseat w2` descends into the
// operation. A bare `thread` still gives the help. The key has to come first: this node declares
// no options, so a leading --portal is refused as unexpected.
constexpr Node thread_node() {
  Node thread = hide(group(node("thread",
                                "`mux thread <name> [--portal N]` (hidden): show a thread row through a portal; `mux "
                                "thread reseat` (v72) moves a live pane-hosted worker into a portal seat instead"),
                           kThreadOps));
  thread.external = true;
  thread.after_help = kThreadHelp;
  return thread;
}

// The verbs come in two kinds. Those with declared options and positionals are checked by the
// parser, and those made by tail_node get their words verbatim. A tail_node with a final true,
// such as where or view, is refused when no word follows. The arrays used here must be defined
// above, since a constant expression cannot use a later one.
constexpr Node kMuxVerbs[] = {
    with_opts(node("server", "`mux server [--server <n>] [--session <n>]`"), kServerOpts),
    with_pos(node("attach", "`mux attach <name>`"), kAttachPos),
    with_opts(node("ls", "`mux ls [--json]`"), kJsonOnly),
    with_opts(node("doctor", "`mux doctor [--json]`"), kJsonOnly),
    hide(with_opts(node("stats", "`mux stats [--json]` (hidden, read-only)"), kJsonOnly)),
    with_opts(with_pos(node("kill-server",
                            "`mux kill-server [<name>] [--end-unkept | --stale-idle | --all] [--json]`"),
                       kKillPos),
              kKillOpts),
    with_opts(with_pos(node("shell-init", "`mux shell-init [<shell>] [--json]`"), kShellPos), kJsonOnly),
    with_opts(with_pos(node("command", "`mux command <selector> --text <native-command> --proof <kind>`"), kCommandPos),
              kCommandOpts),
    tail_node("serve",
              "`mux serve --web|--stop|--status ...`: the read-only web bridge `--web`, `--stop` or `--status` "
              "is required; the flags are the bridge's own (parse_web_args keeps them exact)"),
    group(node("web",
               "`mux web reap [--json]`: the bridge marker's corpse sweep. A bare `mux web` refuses: the parser "
               "requires the `reap` operation."),
          kWebOps),
    pane_node(),
    group(node("block",
               "`mux block pipe|annotate ...`: the block porcelain. A bare `mux block` refuses: the parser requires "
               "the operation word."),
          kBlockOps),
    group(node("tab", "`mux tab ls|create|rename|join|move|close ...`: the layout-tab script verbs"), kTabOps),
    with_opts(group(node("layout",
                         "`mux layout get|apply|graft ...`: nested layout trees and specs. The [`MuxCommon`] flags "
                         "ride the group too, so a flag before the operation word still resolves it (`mux layout "
                         "--json apply ...`)"),
                    kLayoutOps),
              kMuxCommonOpts),
    hide(tail_node("rows", "`mux rows [--json] ...`: the one row-set receipt (hidden)")),
    tail_node("where",
              "`mux where <jiv_id-or-tab>`: resolve an jiv session id to its location. The selector is "
              "required; a bare `mux where` refuses",
              true),
    thread_node(),
    hide(tail_node("retire-session",
                   "`mux retire-session ...`: the exact-session retirement door (v75, hidden). The selector "
                   "is required",
                   true)),
    tail_node("view",
              "`mux view <selector> [--url] [--fzf] [--json]`: point the operator's view at the pane hosting "
              "an agent. The selector is required; `-h` inside the tail stays the family's",
              true),
    group(node("workspace",
               "`mux workspace prune|restore ...`: workspace-store maintenance. A bare `mux workspace` refuses: "
               "the parser requires the operation word."),
          kWorkspaceOps),
};

// the root
constexpr Opt kRootOpts[] = {
    Opt{.name = "server",
        .value_name = "NAME",
        .help = "Attach to (or spawn) the named server; a value containing `/` names an explicit socket path "
                "(internal role)",
        .conflicts = "session"},
    hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns; alias removed in a future release)"))};
// Declared apart from kJsonOnly, with its own help text and without the 'J' given there.
constexpr Opt kVersionOpts[] = {switch_opt("json", "Emit one JSON object on stdout")};
// All three take no value, so `--yes=1` is an error. None is required: the condition in the help
// of --yes depends on stdin, which the parser does not look at.
constexpr Opt kUninstallOpts[] = {switch_opt("yes", "Remove without asking (required when stdin is not a terminal)"),
                                  switch_opt("dry-run", "List what would be removed and change nothing"),
                                  switch_opt("purge", "Also delete ~/.jiv, after you type the confirmation word")};
// These names win over the root's free-form words, so adding a verb here takes that word away from
// whatever the external list was used for.
constexpr Node kRootVerbs[] = {
    group(node("mux", "The native terminal multiplexer surface"), kMuxVerbs),
    with_opts(node("version", "Print the mux binary's baked-in build rev"), kVersionOpts),
    with_opts(node("uninstall", "Remove the jiv plugins, binaries, launchd agents and harness hooks"), kUninstallOpts),
};
// Built in a lambda because subs are set without group(): sub_required stays unset, so a bare
// `jiv` or `jiv --server x` parses. With external set, `jiv foo bar` is no error either; it
// succeeds with "foo" and "bar" in the external list of level 0.
constexpr Node kRoot = [] {
  Node root = with_opts(node("jiv", "The root declaration set: the leading attach pair plus the subcommands"), kRootOpts);
  root.subs = kRootVerbs;
  root.external = true;
  return root;
}();

}  // namespace

// The reference is to a constant with static storage, so the node pointers kept in a parse result
// stay valid for the whole run.
const Node& front_command() { return kRoot; }

// Gives the same constant that pane_node() attaches, so the text printed alone and the end of the
// group's help cannot drift apart.
std::string pane_group_help() { return std::string(kPaneGroupHelp); }

// Returns a copy of the closing text only; the about line and usage come from rendering the thread
// node.
std::string thread_help() { return std::string(kThreadHelp); }

}  // namespace jiv::front::cli_args
