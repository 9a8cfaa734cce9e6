/*
 * Holds the table of environment variables this system knows and answers two questions about a
 * name: which row describes it, and whether a daemon may inherit it. The rows stay in the order
 * they are written, while a separate index of pointers into them is built during compilation, with
 * exact names apart from prefix families. A lookup tries the exact names by binary search and then
 * the families, longest first. The daemon answer is normally taken from the row found, and a name
 * with no row passes. Nothing here changes at run time, so no lock is needed.
 */
#include "os/env/variables.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace jiv::env {

namespace {

// The short names keep a row's setter to one letter, so a row fits its text on the same line or
// the next. The setter is chosen row by row and not by the heading a row stands under:
// JIV_MUX_SESSION is among the session rows but carries A. Nothing in this file tests the setter;
// `find` hands it on with the row.
constexpr Setter A = Setter::Anyone;
// Both flags are false in every row that carries S, so `passes_to_daemon` answers false for them
// and a long-lived daemon does not take on the session of the client that started it. A new S row
// needs the same. Two S rows stand outside the session block, beside related settings:
// JIV_BOARD_SCOPE and CLAUDE_CODE_STOP_HOOK_BLOCK_CAP.
constexpr Setter S = Setter::Session;
// The notes between the rows show how O is told from A. A variable that would let an agent past a
// guard, redirect tokens or disturb other agents is the operator's; one that grants nothing an
// agent could not do by itself is left to anyone. JIV_CARGO_MAX_HOLD_SECS is O on that ground,
// JIV_CARGO_CLASS is A.
constexpr Setter O = Setter::Operator;
// A name that looks like a test's does not settle the choice between O and T.
// JIV_TEST_DAEMON_TICK_MS is O, and it changes the daemon's own loop, while JIV_TEST_ALONE is T
// and concerns a test program alone. The family JIV_TEST_* is O, so a test-only name under it
// needs its own row to be T.
constexpr Setter T = Setter::TestCode;

// Rows are grouped by subject; `find` keeps its own sorted index. A new variable
// gets its row here before any code reads it (a test reads the sources and fails
// on a read of an unlisted name).
constexpr Variable kRows[] = {
    // The platform and the user's own places.
    {"HOME", A, true, false, "the user's home: the default state root and the harnesses' own stores"},
    {"USERPROFILE", A, false, false, "the user's home where HOME is unset: the review bot's home config.toml"},
    {"PATH", A, true, false, "where programs are found"},
    {"PYTHONPATH", A, true, false, "where Python finds modules: a front-end module run keeps it and adds its sources"},
    {"USER", A, true, false,
     "the login name: the last claimant of a fleet incident before \"unknown\", and a cross-host mail sender's user"},
    {"LOGNAME", A, true, false, "the login name where USER is unset: a cross-host mail sender's user"},
    {"USERNAME", A, true, false, "the login name where USER is unset: the keychain account of the Claude vault"},
    {"ZDOTDIR", A, true, false, "where zsh finds the user's rc files: a mux zsh pane still loads them"},
    {"SHELL", A, true, false, "the user's shell: what a mux pane starts before the fallbacks"},
    {"TERM", A, true, false, "the terminal's type: the mux doctor tells a dumb or missing one"},
    {"COLORTERM", A, true, false, "whether the terminal advertises 24-bit colour (the mux doctor)"},
    {"COLORFGBG", A, true, false, "the terminal's colours: a light ground picks the mux's paper theme"},
    {"REDUCED_MOTION", A, false, false, "\"1\", \"on\", \"yes\" or \"true\" keeps the mux client's spinner still"},
    {"EDITOR", A, true, false, "the operator's editor: the mux client opens the key settings in it"},
    {"VISUAL", A, true, false, "the operator's editor where EDITOR is unset: the mux client's key settings"},
    {"PWD", A, true, false, "the caller's working directory as its shell reports it (holder identity, session place)"},
    {"TZ", A, true, false, "the system time zone: the scoreboards' local weeks and dates"},
    {"TMPDIR", A, true, false, "the temporary directory: throwaway homes and sockets are recognised under it"},
    {"XDG_CACHE_HOME", A, true, false, "the cache directory a Codex worker is granted"},
    {"XDG_RUNTIME_DIR", A, false, false, "the user's runtime directory: where the session-state hook keeps its turn pins"},
    {"UV_CACHE_DIR", A, true, false, "uv's cache, granted to Codex workers"},
    {"UV_PROJECT_ENVIRONMENT", A, true, false,
     "uv's project environment: a launch holds when it points into the canonical checkout"},
    {"CARGO_HOME", A, true, false, "where cargo installs programs (the binary-install guard)"},
    {"CARGO", A, true, false, "the cargo program the managed build directories are resolved with"},
    {"RUSTC_WRAPPER", A, true, false,
     "cargo's compiler wrapper: the update's cargo install keeps the caller's, else hands the checkout's own"},
    {"JIV_SOURCE", A, true, false, "the source checkout the update should install from, as the source pin weighs it"},
    {"CARGO_BUILD_BUILD_DIR", A, true, false,
     "cargo's build directory: left as set, else pointed at the managed build base for cargo children"},
    {"GIT_DIR", A, true, false, "git's own discovery setting: when set, the repository is git's to find"},
    {"GIT_WORK_TREE", A, true, false, "git's own discovery setting: when set, the repository is git's to find"},
    {"GIT_COMMON_DIR", A, true, false, "git's own discovery setting: when set, the repository is git's to find"},
    {"GIT_CEILING_DIRECTORIES", A, true, false,
     "git's own discovery setting: when set, the repository is git's to find"},
    {"GIT_DISCOVERY_ACROSS_FILESYSTEM", A, true, false,
     "git's own discovery setting: when set, the repository is git's to find"},
    // A remote session: the mux client's theme import opens no file dialog there.
    {"SSH_CONNECTION", A, false, false, "set in a remote session: the theme import offers no file picker"},
    {"SSH_TTY", A, false, false, "set in a remote session: the theme import offers no file picker"},

    // Markers of an outside test runner. They only narrow what a process may touch
    // (live stores, the shared registry), so anyone may set them; a daemon serves
    // every client and inherits none.
    {"CARGO_MANIFEST_DIR", A, false, false, "set by cargo for what it runs: live stores are refused"},
    {"PYTEST_CURRENT_TEST", A, false, false, "set by pytest: the shared registry is refused"},

    // The harnesses' own settings: where their stores are, which route and model.
    {"CODEX_HOME", A, true, false, "Codex's home (sessions, configuration)"},
    {"CLAUDE_CONFIG_DIR", A, true, false, "Claude's configuration directory (account, trust, projects)"},
    {"CLAUDE_CLI", A, true, false, "the Claude program a loop's claude-code dispatcher requires"},
    {"CLI", A, true, false, "the harness program a loop's claude-code dispatcher requires, after --cli"},
    {"CLAUDE_DIR_OVERRIDE", A, true, false, "an explicit Claude directory that configuration discovery starts from"},
    {"GROK_HOME", A, true, false, "Grok's store"},
    {"PI_CODING_AGENT_DIR", A, true, false, "pi's store"},
    {"AGY_PLUGIN_HOME", A, true, false, "where the Antigravity CLI keeps its plugins (found and removed by uninstall)"},
    {"OPENCODE_DB", A, true, false, "OpenCode's session database, read by session truth"},
    {"OPENCODE_CONFIG", A, true, false, "an extra OpenCode configuration file, audited for plugin entries"},
    {"OPENCODE_CONFIG_DIR", A, true, false, "OpenCode's configuration directory, where its plugin install goes"},
    {"XDG_CONFIG_HOME", A, true, false, "the user's configuration directory: OpenCode's lies in it when nothing else names one"},
    {"JIV_OPENCODE_BIN", A, true, false, "the OpenCode program the plugin install asks for its version and paths"},
    {"XDG_DATA_HOME", A, true, false, "the user's data directory, where OpenCode keeps its database and the uv tool installer puts the front end"},
    {"PI_CODING_AGENT_SESSION_DIR", A, true, false, "pi's session store"},
    {"GEMINI_SANDBOX", A, true, false, "Gemini's sandbox engine"},
    {"ANTHROPIC_API_KEY", A, true, false, "Claude's route key; a launch on a declared route scrubs it"},
    {"ANTHROPIC_AUTH_TOKEN", A, true, false, "Claude's route token; a launch on a declared route scrubs it"},
    {"ANTHROPIC_BASE_URL", A, true, false, "Claude's route endpoint; a launch on a declared route scrubs it"},
    {"CLAUDE_EFFORT", A, true, false, "Claude's effort level: a creation vote records it"},
    {"ANTHROPIC_MODEL", A, true, false, "Claude's model; a launch that pins a model scrubs it"},
    {"ANTHROPIC_DEFAULT_OPUS_MODEL", A, true, false, "Claude's tier remap; an inherited remap of a tier is refused"},
    {"ANTHROPIC_DEFAULT_SONNET_MODEL", A, true, false, "Claude's tier remap; an inherited remap of a tier is refused"},
    {"ANTHROPIC_DEFAULT_HAIKU_MODEL", A, true, false, "Claude's tier remap; an inherited remap of a tier is refused"},
    {"ANTHROPIC_DEFAULT_FABLE_MODEL", A, true, false, "Claude's tier remap; an inherited remap of a tier is refused"},
    {"CLAUDE_CODE_USE_BEDROCK", A, true, false, "Claude's cloud route: model scrubbing stays off"},
    {"CLAUDE_CODE_USE_VERTEX", A, true, false, "Claude's cloud route: model scrubbing stays off"},
    {"CLAUDE_CODE_ENABLE_TELEMETRY", A, true, false, "the caller's own telemetry settings win over the supervisor's"},
    {"OTEL_EXPORTER_OTLP_ENDPOINT", A, true, false, "the caller's own telemetry settings win over the supervisor's"},
    {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", A, true, false,
     "the caller's own telemetry settings win over the supervisor's"},
    {"OPENAI_API_KEY", A, true, false, "the default key variable of an OpenAI-wire route"},
    {"ZAI_API_KEY", A, true, false, "the default key variable of a Z.ai route"},

    // This system's places.
    {"JIV_AGENTS_HOME", A, true, false, "the agents home (registry, daemon socket, journal)"},
    {"JIV_AGENTS_FIXTURES", A, false, false, "the scratch sweep's control fixtures, one directory of specimens per shape"},
    {"JIV_STATE_DIR", A, true, false, "the state root"},
    {"JIV_HEALTH_HISTORY", A, false, false, "the backlog health history file"},
    {"JIV_GRAPH_JSON", A, true, false, "the backlog graph anchor the agent list reads its nodes' pull requests from, the mux server its finished nodes' sessions, and the activity feed its node rows"},
    {"JIV_SPACES_DIR", A, true, false, "the spaces directory (the shared event store)"},
    {"JIV_CLAIMS_ROOT", A, true, false, "the root of the claim store"},
    {"JIV_HOME", A, true, false, "the jiv home (the legacy graph file, the journal, plugin files)"},
    {"JIV_REPO_ROOT", A, true, false, "the jiv repository a hook or a path value resolves against"},
    {"JIV_CONFIG", A, true, false, "the configuration file"},
    {"HANDOFFS_DIR", A, true, false, "the directory of hand-off notes"},
    {"POSTMORTEMS_DIR", A, true, false, "the directory of session postmortems"},
    {"POSTMORTEM_CORRECTIONS_LOG", A, true, false, "the corrections log a postmortem is listed in"},
    {"JIV_CONFIG_SEARCH_ROOT", A, true, false, "where configuration lookup stops climbing"},
    {"JIV_GLOBAL_SETTINGS_PATH", A, true, false, "the global settings file"},
    {"JIV_PLANS_DIRS_CACHE_DIR", A, true, false, "the directory of the plans directories index's cache"},
    {"JIV_BOARD_SCOPE", S, false, false, "the backlog board's scope a client spawn latched: all, or project ids"},
    {"JIV_NO_CANONICAL_CONFIG", A, true, false, "leaves the canonical configuration file out of lookup"},
    {"JIV_EVENTS_PATH", A, true, false, "the journal hooks and door verbs append to"},
    {"JIV_AUTO_CONTINUE", A, true, false, "switches the backlog's auto-continue on or off over its settings"},
    {"JIV_CONTROL_PLANE_SCHEDULER", A, true, false, "the scheduler word the control-plane ticks carry"},
    {"JIV_RUNTIME_STATE_PATH", A, true, false, "the provider runtime state file the route slot reads capacity from"},
    {"GLOBAL_EVENTS_PATH", A, true, false, "the global journal hooks and the loop check append to"},
    {"JIV_LOOPCHECK_GH_BIN", A, true, false, "the program the loop check reads GitHub through"},
    {"JIV_LOOPCHECK_GIT_BIN", A, true, false, "the program the loop check reads git through"},
    {"JIV_KILLCHECK_GIT_BIN", A, false, false, "the program the kill-criteria check reads git through"},
    {"JIV_VERIFY_GIT_BIN", A, false, false, "the program verify-evidence has-nonclaude finds the repository root through"},
    {"EVENTS_FILE", A, false, false, "the journal verify-evidence child-promise reads when no path is given"},
    {"STATE_FILE", A, false, false, "the session manifest the kill-criteria check reads and warns into"},
    {"JIV_LOOPCHECK_JIV_BIN", A, true, false, "the jiv program the loop check runs its sub-commands with"},
    {"JIV_LOOPCHECK_READ_TIMEOUT_MS", A, true, false, "the loop check's time-out for one outside read"},
    {"JIV_CONTEXT_OBSERVER_TIMEOUT_SECONDS", A, false, false,
     "how long a context-hooks run waits for the harness-native observer (default 3 seconds)"},
    {"JIV_LOOPCHECK_NO_NOTIFY", A, true, false, "\"1\" keeps the loop check from sending operator notices"},
    {"JIV_LOOPCHECK_NO_COMMENT", A, true, false, "\"1\" keeps the loop check from posting review-bot nudges"},
    {"JIV_NUDGE_DISABLED", A, true, false, "set (even empty): a kept-working stop reason carries no unread announcements"},
    {"JIV_LOOPCHECK_MIN_FIRE_GAP_SECS", A, true, false, "the spacing below which unchanged stop fires are thinned"},
    {"JIV_DRIVER_LIB", A, true, false, "set in a driver loop's child session: the stop hook never parks it on a watcher"},
    {"JIV_LEAD_WALK_SESSION_KEY", A, true, false, "the session key a lead's stop decision reads its history by"},
    {"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", S, false, false, "the harness's cap on stop-hook blocks, journaled by the loop check"},
    {"JIV_BUS_DIR", A, true, false, "the mail bus directory"},
    {"JIV_INBOX_ROOT", A, true, false, "the inbox root whose bus the control drain reads"},
    {"JIV_MUX_DIR", A, true, false,
     "the mux directory: where mux sessions keep their sockets (a pane stop lists them)"},
    {"JIV_MUX_SCROLLBACK_LINES", A, false, false, "how many scrollback lines each mux pane keeps (default 100000)"},
    {"JIV_MUX_OPENPTY_TIMEOUT_MS", A, false, false, "how long the mux server waits for openpty before refusing a pane"},
    {"JIV_MUX_SHELL_INTEGRATION", A, false, false, "\"off\" starts mux pane shells without the prompt marks"},
    {"JIV_MUX_MOUSE_TRACE", A, false, false,
     "when present, the attached client logs every mouse report to its own client log"},
    {"JIV_REVIEW_INVOCATION_ID", A, false, false,
     "set (even empty) by a review already on record: a review command typed into a pane journals no second row"},
    {"JIV_RECLAIM_STATE_ROOT", A, true, false,
     "the state root an older layout is migrated from, and where disk reclaim keeps its receipt"},
    {"JIV_RECLAIM_TEMP_ROOT", A, true, false, "the temporary directory disk reclaim looks for leaked test homes in"},
    {"JIV_RECLAIM_BACKUPS_DAYS", A, true, false, "how many days disk reclaim keeps migration backups (0 keeps all)"},
    {"JIV_RECLAIM_BACKUPS_AUDIT", A, true, false, "the audit verdict file that lets disk reclaim reap old backups"},
    {"JIV_STATE_ROOT_INVENTORY_DOC", A, true, false, "the inventory document the state-root drift report reads"},
    {"JIV_CARGO_TARGETS_BASE", A, true, false, "the managed cargo build base (the compiler cache lives under it)"},
    // The cargo admission doors order cooperating agents; an agent that set these
    // could as well leave JIV_AGENT_SELF unset, so they guard nothing.
    {"JIV_CARGO_CLASS", A, false, false, "\"repair\" or \"prepush\": the lane an agent's cargo queues in"},
    {"JIV_CARGO_RUN_PROGRAM", A, false, false, "the program a wrapped cargo asks the run door to run"},
    {"JIV_INSTALL_BUILD", A, false, false, "\"1\" marks the install build, which the cargo doors admit as the user's"},
    {"CI", A, false, false, "set on a CI machine: a frozen build still builds there"},
    {"JIV_SCCACHE", A, true, false, "\"1\" lets the daemon run the shared compiler cache server"},
    {"SCCACHE_DISABLE", A, true, false, "sccache's own switch: \"1\" keeps the daemon from running its server"},
    {"SCCACHE_DIR", A, true, false, "sccache's cache directory; the daemon sets it for its children when unset"},
    {"SCCACHE_IDLE_TIMEOUT", A, true, false, "sccache's idle time-out; the daemon sets \"0\" for its children when unset"},
    {"JIV_PR_STATUS_CACHE_DIR", A, true, false, "the pull-request status cache"},
    {"JIV_NOTIFY_SIGNALS", A, true, false, "the operator notice store (which signals were already notified)"},
    {"JIV_PR_STATUS_TTL", A, true, false, "the seconds a pull-request status row answers before it is recomputed"},
    {"JIV_GH_FACTS_DIR", A, true, false, "the GitHub facts cache (rows of facts read from GitHub)"},
    {"JIV_GH_BUDGET_POINTS_PER_MIN", A, true, false, "the machine-wide GitHub request budget's points per minute"},
    {"JIV_ROUTE_SETTINGS_DIR", A, true, false, "where Claude route settings files are kept"},
    {"JIV_CLAUDE_DAEMON_DIR", A, true, false, "the Claude supervisor's directory"},
    {"JIV_CLAUDE_PROJECTS_DIR", A, true, false, "Claude's projects directory (transcripts)"},
    {"JIV_OPERATOR_CAPTURE_DIR", A, true, false, "where operator turns are captured (a lead's stand-down turns)"},
    {"JIV_OPERATOR_SESSION_ID", A, true, false, "the session whose operator-turn queue depth is asked for"},
    {"JIV_OPERATOR_HARNESS", A, true, false, "the harness of that session"},
    {"JIV_OPERATOR_TRANSCRIPT", A, true, false, "the transcript of that session"},
    {"JIV_CURSOR_AGENT_MODEL", A, true, false, "the model a new cursor-agent chat is created with"},
    {"JIV_CODEX_SESSIONS_DIR", A, true, false, "Codex's sessions directory (rollout transcripts)"},
    {"JIV_OPENCODE_STORAGE_DIR", A, true, false, "OpenCode's storage directory (its database lies beside it)"},
    {"JIV_WORKER_ADD_DIRS", A, true, false, "extra directories granted to every worker"},
    // A place, like HOME: the operator's watcher and the agents' gate must read one
    // record, so it cannot be the operator's alone.
    {"JIV_MACHINE_BRAKE", A, true, false, "the runaway brake record"},
    {"JIV_SCCACHE_WATCH", A, true, false, "the compiler-cache watch record (server restarts)"},
    {"JIV_MACHINE_LOAD_ASK", A, true, false, "the pending machine-load question record"},

    // The programs this system runs. Naming another program grants nothing an
    // agent could not do by running it itself.
    {"JIV_AGENTS_DAEMON_BIN", A, true, false, "the daemon program a client starts"},
    {"JIV_AGENTS_WORKER_BIN", A, true, false, "the worker program the daemon starts"},
    {"JIV_AGENTS_BIN", A, true, false, "the jiv-agents program jiv runs"},
    {"JIV_AGENTS_RUNNER_BIN", A, true, false, "the jiv-agents program a mail parker starts as the parked runner"},
    {"JIV_AGENTS_WORKER", A, true, false, "the worker program jiv runs for its paths and law lanes"},
    {"JIV_AGENTS_FRONT", A, true, false, "the jiv-agents program whose directory holds the worker jiv runs"},
    {"JIV_BIN", A, true, false, "the jiv program"},
    {"JIV_CHROME", A, false, false, "the Chrome or Chromium program a PNG snapshot of a mux screen runs"},
    {"JIV_PY", A, true, false, "the Python front end"},
    {"JIV_RELEASE_REPO", A, true, false, "the repository whose published builds the update installs"},
    {"JIV_BOOTSTRAP_WHEEL", A, true, false, "what the front end is installed from on its first run"},
    {"JIV_CLAUDE_BIN", A, true, false, "the claude program"},
    {"JIV_CODEX_BIN", A, true, false, "the codex program"},
    {"JIV_JIVANE_BIN", A, true, false, "the native harness program"},

    // Settings.
    {"JIV_AGENTS_IDLE_EXIT_SECS", A, true, false, "the daemon's idle exit"},
    {"JIV_SUBAGENT_LIVE_SECONDS", A, false, false, "how long a finished subagent idles before it counts as held"},
    {"JIV_AGENTS_NO_STARTUP_RECONCILE", A, true, false, "turns the daemon's start-up reconcile off"},
    {"JIV_AGENTS_STARTUP_RECONCILE_DELAY_MS", A, true, false, "delays the daemon's start-up reconcile"},
    {"JIV_AGENTS_RESPONSE_DEADLINE_MS", A, true, false, "how long a client waits for the daemon's answer"},
    {"JIV_AGENTS_RETIRE_INTERVAL_SECS", A, true, false, "the retirement sweep's interval"},
    {"JIV_AGENTS_RETIRE_GRACE_SECS", A, true, false, "the retirement grace"},
    {"JIV_AGENTS_OPEN_WORK_RETIRE_SECS", A, true, false, "the retirement of a row with open work"},
    {"JIV_AGENTS_RUNTIME", A, true, false, "\"python\" routes verbs to the Python front end"},
    // The process ceiling is a brake on runaway spawning, not a boundary: an agent
    // that sets these could as well leave JIV_AGENT_SELF unset.
    {"JIV_PROCESS_ADMISSION", A, true, false, "\"off\" turns the process ceiling of agent spawns off"},
    {"JIV_PROCESS_ADMISSION_MAX", A, true, false, "the process ceiling of agent spawns (default 400)"},
    {"JIV_MUX_PANE_GROUP_MAX", A, true, false, "the most panes of one mux pane group (default 4)"},
    {"JIV_CODEX_ASK_WAIT_MS", A, true, false, "how long a thread ask waits for its turn"},
    {"JIV_THREAD_TURN_REFRESH_MS", A, true, false, "how often a thread turn is re-read"},
    {"JIV_CODEX_INTERRUPT_BOUND_MS", A, true, false, "how long a thread interrupt may take"},
    {"JIV_CODEX_VERSION", A, true, false, "the codex version a command line is built for"},
    {"JIV_BUS_LOCK_TIMEOUT_SECS", A, true, false, "how long a mail bus append waits for its lock"},
    {"JIV_BUS_MAX_BYTES", A, true, false, "the mail bus size that starts a rotation"},
    {"JIV_BUS_RETAIN", A, true, false, "how many rotated mail bus files are kept"},
    {"JIV_MAIL_FENCE", A, true, false, "\"1\" wraps every rendered mail body in a pane fence"},
    {"JIV_MAIL_SUBJECT", A, true, false, "the subject a staged or appended send carries in its meta"},
    {"JIV_MAIL_BODY_WARN", A, true, false, "the bare mail body length past which mail-inject notes it (0 or below: off)"},
    {"JIV_MAIL_BODY_REFUSE", A, true, false, "the bare mail body length past which mail-inject refuses it (0 or below: off)"},
    {"JIV_TRACKER_BACKEND", A, true, false, "the work tracker the backlog verbs use"},
    {"JIV_NO_OPEN", A, true, false, "\"1\": `backlog view` prints the board page's path without opening it"},
    {"JIV_TRACKER_GITHUB_REPO", A, true, false, "the owner/repo whose issues the github work tracker reads"},
    {"JIV_TRACKER_LINEAR_TEAM", A, true, false, "the team key whose issues the linear work tracker reads"},
    {"JIV_TRACKER_LINEAR_API_KEY", A, true, false,
     "the key the linear work tracker sends Linear in its Authorization header (never on a command line)"},
    {"JIV_THINK_SPAWN", A, true, false, "truthy turns a new node's think offer on, anything else off"},
    {"JIV_THINK_SPAWN_PRESENCE", A, true, false, "\"away\" or \"attended\" decides a think offer's presence"},
    {"JIV_PLAN_DEFAULT_DIFF_BUDGET", A, true, false, "a plan's default diff budget"},
    {"JIV_PI_MODEL", A, true, false, "pi's model"},
    {"JIV_PI_PROVIDER", A, true, false, "pi's provider"},
    {"TASK_DO_TTL_HOURS", A, true, false, "how long a node's work state lasts"},
    {"TASK_LOCK_TTL_HOURS", A, true, false, "how long a node's lock lasts"},
    {"JIV_GUARD_TRACE", A, true, false, "guards explain their verdict on standard error (the verdict is unchanged)"},
    {"JIV_VERBOSE", A, true, false, "more detail on standard error"},
    {"JIV_DRIVER_LIB_DIR", A, true, false, "the driver library directory a `loop run` sources its driver from"},
    {"JIV_OWNER_PID", A, true, false, "the owner lease of a sandbox's own daemon or mux server"},
    {"JIV_OWNER_BIRTH", A, true, false, "the owner lease of a sandbox's own daemon or mux server"},
    {"JIV_OWNER_SESSION", A, true, false, "the owner lease of a sandbox's own daemon or mux server"},

    // One session: set by a harness, or by this system's launch for its child.
    {"JIV_AGENT_SELF", S, false, false,
     "marks an agent's process: the gate's load axes and every test switch follow it"},
    {"JIV_AGENT_HARNESS", S, false, false, "the harness of the agent this process belongs to"},
    {"JIV_AGENT_NAME", S, false, false, "the agent's own name, stamped on the notes and comments it writes"},
    {"JIV_AGENT_PROVIDER", S, false, false, "the provider of the agent this process belongs to"},
    {"JIV_AGENT_SESSION", S, false, false, "the session of the agent this process belongs to"},
    {"JIV_AGENT_SUBSTRATE", S, false, false, "the substrate of the agent this process belongs to"},
    {"JIV_HARNESS", S, false, false, "the harness a hook runs under"},
    {"JIV_HARNESS_NAME", S, false, false, "the harness of this session"},
    {"JIV_HARNESS_SESSION_ID", S, false, false, "the harness session id of this session"},
    {"JIV_PLATFORM", S, false, false, "the platform a hook runs under"},
    {"JIV_SESSION_ID", S, false, false,
     "this session's id: who claims a fleet incident when no author is given, and whose mail a loops pause holds"},
    {"JIV_MAIL", S, false, false, "this session's mail name: who claims a fleet incident after the session id"},
    {"JIV_SESSION_PID", S, false, false, "the process of this session"},
    {"JIV_SESSION_HARNESS", S, false, false, "the harness of this session"},
    {"JIV_SPAWN_OWNER", S, false, false, "who spawned this session"},
    {"JIV_SPAWN_ORIGIN", S, false, false, "how this session was spawned"},
    {"JIV_NODE", S, false, false, "the backlog node this session works"},
    {"JIV_BG", S, false, false, "truthy in a session run in the background: a birth's think offer reads it as away"},
    {"TARGET_UNATTENDED", S, false, false, "\"1\" in a session no operator attends: a think offer reads it as away"},
    {"JIV_NODE_CLAIM_HOLDER", S, false, false,
     "the spawn handover's holder of the node claim a planning session joins and releases"},
    {"JIV_SESSION_ROLE", S, false, false,
     "the role of the session a context producer runs for (worker, lead or user), set by context-run"},
    {"JIV_TASK_CONTEXT_FILE", S, false, false,
     "the bound task context file of this attempt, set by whoever prepared it: the payload and gate doors read it"},
    {"JIV_PANE", S, false, false, "the pane this session runs in"},
    {"JIV_AGENTS_SELF_SHORT_ID", S, false, false, "this agent's short id: the write gate's drive check"},
    {"JIV_PANE_EPOCH", S, false, false, "the epoch of this session's pane: a new epoch is a new pane to pin"},
    {"JIV_SERVER", S, false, false, "the mux server that hosts this session's pane"},
    {"JIV_SESSION", S, false, false, "the older name of the mux server that hosts this session's pane"},
    {"JIV_MUX_SESSION", A, false, false, "the mux server `jiv mux stats` asks (else main)"},
    {"JIV_TURN_MARKER_TTY", S, false, false, "the terminal the session-state hook writes turn markers to"},
    {"JIV_ROUTE_PROVIDER", S, false, false, "the route this session was launched on"},
    {"JIV_ROUTE_MODEL", S, false, false, "the model this session was launched with"},
    {"JIV_LAUNCH_ACCOUNT", S, false, false, "the account this session was launched with"},
    {"JIV_LAUNCH_ACCOUNT_SOURCE", S, false, false, "where this session's account came from"},
    {"JIV_CALLER_KIND", S, false, false, "\"mux\" when the mux runs this process"},
    {"JIV_REAP_PROGRESS", S, false, false, "\"1\" when the mux runs a reap: its progress lines go to standard error"},
    {"TARGET_NO_MERGE", S, false, false, "the no-merge posture this session carries"},
    {"TARGET_SESSION_ID", S, false, false, "a session marker of the target family"},
    {"CODEX_THREAD_ID", S, false, false, "Codex's session marker"},
    {"CODEX_SESSION_ID", S, false, false, "Codex's session marker"},
    {"CODEX_CI", S, false, false, "a Codex session marker"},
    {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", S, false, false, "a Codex session marker"},
    {"CODEX_SHELL", S, false, false, "a Codex session marker"},
    {"CODEX_COMPANION_SESSION_ID", S, false, false, "a Codex companion's session marker"},
    {"CODEX_COMPANION_TRANSCRIPT_PATH", S, false, false, "a Codex companion's transcript"},
    {"CODEX_PLUGIN_ROOT", S, false, false, "the plugin root Codex gives a hook"},
    {"CLAUDECODE", S, false, false, "Claude's session marker"},
    {"CLAUDE_CODE_SESSION_ATTENDED", S, false, false,
     "\"0\" marks a Claude session nobody attends: its cargo is an agent's at the cargo admission doors"},
    {"CLAUDECODE_SESSION_ID", S, false, false, "Claude's session marker"},
    {"CLAUDE_CODE_SESSION_ID", S, false, false, "Claude's session marker"},
    {"CLAUDE_SESSION_ID", S, false, false, "Claude's session marker"},
    {"CLAUDE_CODE_CHILD_SESSION", S, false, false, "a Claude Code child session marker: setup asks no questions there"},
    {"CLAUDE_JOB_DIR", S, false, false, "the directory of a Claude background job"},
    {"CLAUDE_PLUGIN_ROOT", S, false, false, "the plugin root Claude gives a hook"},
    {"GEMINI_SESSION_ID", S, false, false, "Gemini's session marker"},
    {"OPENCODE_SESSION_ID", S, false, false, "OpenCode's session marker"},
    {"GROK_SESSION_ID", S, false, false, "Grok's session marker"},
    {"HERMES_SESSION_ID", S, false, false, "Hermes's session marker"},

    // Switches for tests and for the operator's deliberate overrides of a guard.
    {"JIV_LLM_STUB", O, false, false, "a program that answers the one-shot model call (the triage desk's, the validity sweep's) in place of claude"},
    {"JIV_STYLE_ENFORCE", O, false, false, "\"0\" records a creation vote without the prose style check"},
    {"JIV_SPAWN_GATE", O, false, true, "\"0\" bypasses the spawn gate; the gate journals each bypass"},
    {"JIV_REGISTRY_ALLOW_ROW_LOSS", O, false, false, "\"1\" lets a registry write drop most live rows"},
    {"JIV_GUARD_PRESET", O, false, false, "the tool-hook guards' preset, \"off\" among them"},
    {"JIV_PR_BASE_LINEAGE_OK", O, false, false,
     "\"stale-acknowledged\" lets a PR onto a stale base past the base lineage gate; each use records a gate-escape"},
    // Where the Claude vault sends OAuth tokens: an agent must not redirect them.
    {"JIV_CLAUDE_OAUTH_PROFILE_URL", O, false, false, "the Claude vault's account profile endpoint"},
    {"JIV_CLAUDE_OAUTH_TOKEN_URL", O, false, false, "the Claude vault's OAuth token endpoint"},
    {"JIV_CLAUDE_OAUTH_CLIENT_ID", O, false, false, "the OAuth client id the Claude vault's refresh names"},
    {"JIV_LOOPS_MAIL_BIN", O, false, false,
     "the program the loops verb runs for both mail hold commands, in place of jiv and jiv-agents"},
    {"JIV_E2E", O, false, false, "the mux server's end-to-end trace lines, and its exit when no client is left"},
    {"JIV_E2E_DROP_PTY_EXIT", O, false, false, "with JIV_E2E: a pane reader sends no exit notice"},
    {"JIV_E2E_PTY_OUTPUT_DELAY_MS", O, false, false, "with JIV_E2E: a local pane reader's delay before each chunk"},
    {"JIV_E2E_DROP_RESIZE_FRAME", O, false, false, "with JIV_E2E: how many keeper resizes the mux drops"},
    {"JIV_MUX_OPENPTY_HANG_MS", O, false, false, "a delay before each openpty, to show a wedged pty layer"},
    {"JIV_KEEPER_ORPHAN_POLL_MS", O, false, false, "how often a pane keeper looks for its socket's directory"},
    {"JIV_MUX_ADMISSION_NAMESPACE", O, false, false,
     "with JIV_E2E=1: the test namespace of the process admission lock and children ledger"},
    {"JIV_STORE_KEEPER_IDLE_SECS", A, false, false, "how long a graph store keeper waits for a connection before it leaves"},
    {"JIV_STORE_KEEPER_DRIFT_CHECK_SECS", A, false, false, "how often an idle graph store keeper checks its build on disk"},
    {"JIV_STORE_EXEC_LOG", A, false, false, "a file the one-shot store lane appends a line per request to"},
    {"JIV_TEST_BUILD_SLOTS", O, false, false, "the compile slots cargo admission allows agents, in place of the load's count"},
    {"JIV_CARGO_FREE_BYTES", O, false, false,
     "the free bytes the cargo build directory sweep caps its bases by, in place of df"},
    {"JIV_TEST_LIVE_CARGO_CWDS", O, false, false,
     "the working directories of live cargo processes (\":\"-separated), in place of ps and lsof"},
    {"JIV_TEST_BUILD_IDLE_SECS", O, false, false,
     "how long a compile slot holder may run no compile before a waiting cargo takes its slots over"},
    {"JIV_TEST_NEVER_WAIT_AFTER_SECS", O, false, false,
     "how long a cargo waits at admission before its status lines add the push-now hint"},
    // An agent that set a short cap would signal other agents' cargo trees.
    {"JIV_CARGO_MAX_HOLD_SECS", O, false, false,
     "how long a cargo slot claim may be held before admission frees it whatever its owners"},
    {"JIV_TEST_FULL", A, false, false, "\"1\" inside the child of a whole-suite test run, for the cargo it starts"},
    {"JIV_IDLE_EXIT_GRACE_MS", O, false, false,
     "how long an end-to-end or sandboxed mux server waits idle before it exits"},
    {"JIV_AGENTS_FAIL_STARTUP_RECONCILE", O, false, false, "forces the start-up reconcile to fail"},
    {"JIV_TEST_HERMETIC", O, false, false, "marks a hermetic test run"},
    {"JIV_TEST_DAEMON_TICK_MS", O, false, false,
     "shortens the daemon's loop tick so lifecycle tests wait on events, not seconds"},
    {"JIV_TEST_OWNER_PID", O, false, false, "ties a test run's daemon to the test's process"},
    {"JIV_TEST_OWNER_BIRTH", O, false, false, "ties a test run's daemon to the test's process"},
    {"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", O, false, false,
     "the orphan reap's minimum age; 0 reaps every confirmed orphan"},
    {"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", O, false, false,
     "the LaunchAgents directory the PR watcher's plist is read from and written to"},
    {"JIV_TEST_PR_WATCH_LOADED", O, false, false, "whether launchd has the PR watcher loaded (\"1\" loaded), without launchctl"},
    {"JIV_TEST_PR_WATCH_LAUNCHCTL", O, false, false,
     "scripted results of the PR watcher bounce's launchctl calls, consumed in call order"},
    {"JIV_TEST_PR_WATCH_TICK_PID", O, false, false, "the pid the PR watcher bounce takes for an in-flight tick"},
    {"JIV_TEST_LEDGER_LOCK", O, false, false, "the ship ledger's lock in place of /tmp/jiv-ledger.lock, for a test run's programs"},

    // Test code only.
    {"JIV_PROC_ROOT", T, false, false,
     "no longer read: the machine readings always read /proc, tests point them elsewhere in process"},
    {"JIV_BIN_DIR", T, false, false, "where tests find the built programs"},
    {"JIV_FAKE_BIN_DIR", T, false, false, "where tests find the stand-ins of outside programs"},
    {"JIV_SOURCE_DIR", T, false, false, "where tests find the sources"},
    {"JIV_KEEP_TEST_TREES", T, false, false, "keeps every test's temporary tree"},
    {"JIV_ENV_SERVICE_PROBE", T, false, false, "the environment reader's own tests"},
    {"JIV_TEST_ALONE", T, false, false, "marks the run of a test program that runs one test alone in a new process"},
    {"JIV_TEST_TSAN_REPORTS", T, false, false, "where the thread-sanitizer tree's tests send their children's reports"},
    {"TSAN_OPTIONS", T, false, false,
     "the thread sanitizer's own options, extended by the test main for children; passed to a daemon only by a "
     "thread-sanitizer build"},

    // Families, by prefix.
    {"JIV_PROBE_JIV", O, false, false, "the umbrella program the live conformance rubric runs in place of `jiv`"},
    {"JIV_TEST_*", O, false, false, "any other test switch"},
    {"JIV_BENCH_*", T, false, false, "benchmark settings"},
};

// Looks only at the last character, so a star anywhere else in a name would be an ordinary
// character. The empty check comes first because `back()` on an empty view is undefined.
// JIV_TEST_* is a family; JIV_PROBE_JIV is not, although it stands under the families heading. The
// sizes below and the index builder share this one test, which keeps their counts in step.
constexpr bool is_prefix_row(const Variable& v) { return !v.name.empty() && v.name.back() == '*'; }

// Counted from the table during compilation, since an array's size must be a constant, so a new
// family row needs no number changed by hand. With JIV_TEST_* and JIV_BENCH_* the count is 2. The
// cast turns the signed result of `count_if` into the unsigned type that the subtraction below
// works in.
constexpr size_t kPrefixRows = static_cast<size_t>(std::count_if(std::begin(kRows), std::end(kRows), is_prefix_row));
// What is not a family is an exact name, so the two sizes add up to the whole table and each row
// has one slot in one of the two arrays. The subtraction cannot wrap, because the count of
// families is taken over the same rows.
constexpr size_t kNamedRows = std::size(kRows) - kPrefixRows;

// Two lists of pointers into `kRows`, apart because they are searched in different ways: exact
// names can be halved by a binary search, while a family has to be compared by its stem. Holding
// pointers leaves the rows themselves where they are written, grouped by subject, and lets `find`
// return a row without copying it.
struct Index {
  // The order is by bytes, not by a dictionary: CLAUDECODE comes before CLAUDE_CLI, since "C" is
  // 67 and "_" is 95. `find` must compare in the same way or its binary search would miss rows
  // that are present. Names have to be unique here, as a search returns only one of two equal
  // rows.
  std::array<const Variable*, kNamedRows> named;    // by name
  // Length counts the star, which adds one to each name and so does not change the order. With the
  // present rows JIV_BENCH_* (11 characters) stands before JIV_TEST_* (10). The list is walked
  // from the front, and the first stem that fits wins.
  std::array<const Variable*, kPrefixRows> prefix;  // longest prefix first
};

// Sorted as the program is compiled: a verb's first read of a variable finds the
// index in place instead of sorting the table before its answer.
constexpr Index kIndex = [] {
  // The braces set every pointer to null before the loop fills the slots. The value becomes a
  // compile-time constant, so no slot may be left without a value, and the sorts below read
  // through every pointer, so none may stay null either.
  Index i{};
  // Each counter is the next free slot of its own array. After the loop they equal `kNamedRows`
  // and `kPrefixRows`, because the same predicate sized the arrays and steers the filling. Should
  // the two ever disagree and a write go past an end, the program would fail to compile, as this
  // runs in a constant expression.
  size_t n = 0, p = 0;
  // The loop variable has to be a reference, because its address is kept. With a copy the index
  // would point at a local that is gone after each pass, instead of at the row in `kRows`. The
  // table has static storage, which is what allows its addresses inside a compile-time constant.
  for (const auto& v : kRows) {
    // Families are kept out of the named list so that the star never takes part in an exact
    // comparison. JIV_TEST_* goes to the prefix list, while JIV_TEST_FULL, which begins with the
    // same stem, goes to the named list and is found there first with its own setter and flags.
    if (is_prefix_row(v))
      i.prefix[p++] = &v;
    else
      i.named[n++] = &v;
  }
  // Only the pointers move, so `variables` still gives the rows in their written order. A new row
  // may therefore stand under whatever heading suits it, with no care for the alphabet. Where one
  // name begins another the shorter comes first: JIV_BIN, then JIV_BIN_DIR. The sort does not keep
  // equal elements in order, so with a name listed twice it would be open which row a search
  // returns.
  std::sort(i.named.begin(), i.named.end(), [](auto* a, auto* b) { return a->name < b->name; });
  // Longest first makes the narrower family win where stems overlap. If a row JIV_TEST_CARGO_*
  // were added, its 16 characters would put it before JIV_TEST_* with 10, and a name such as
  // JIV_TEST_CARGO_X would get the narrower row. The order among families of equal length does not
  // matter, because two different stems of one length cannot both begin the same name.
  std::sort(i.prefix.begin(), i.prefix.end(), [](auto* a, auto* b) { return a->name.size() > b->name.size(); });
  // Returning the index by value copies pointers only, and they still refer to the rows of
  // `kRows`. Since the result is a constant, a lookup works even while other files' static objects
  // are being set up.
  return i;
}();

}  // namespace

// Gives the whole table in its written order, families included, so a caller that lists or checks
// names meets entries such as JIV_TEST_* with the star still on them. The span refers to static
// rows and stays valid as long as the program runs; nothing is copied or allocated.
std::span<const Variable> variables() { return kRows; }

// Returns the row that governs a name, or null when neither an exact row nor a family covers it.
// An exact row wins over a family: JIV_TEST_ALONE gives its own row with T, not JIV_TEST_* with O.
// For a family match the returned row carries the family's name, so a caller that needs the name
// it asked for must keep it. The pointer is to a static row: it does not expire and must not be
// freed. An empty name gives null.
const Variable* find(std::string_view name) {
  // Taken by reference, as a copy would duplicate both pointer arrays on every lookup.
  const auto& idx = kIndex;
  // Finds the first named row whose name is not less than the one asked for. The comparison takes
  // the row first and the plain name second, the order in which `lower_bound` calls it, and it
  // must agree with the sort that built the list. The result is only a position, not yet a match:
  // CARGO_TARGET_DIR has no row, and the search stops at CI, the next name after it.
  auto it = std::lower_bound(idx.named.begin(), idx.named.end(), name,
                             [](const Variable* v, std::string_view n) { return v->name < n; });
  // The end check has to come first, because a name that sorts after every row yields `end()`,
  // which must not be read. That happens for lower-case names such as http_proxy, since lower-case
  // letters come after upper-case ones in byte order. The equality check then turns away a mere
  // neighbour. A hit returns here, before a family is tried.
  if (it != idx.named.end() && (*it)->name == name) return *it;
  // A plain walk is enough for a list this short, and it must run from the front to keep the rule
  // that the longest stem wins. It is reached only without an exact row, so a misspelt JIV_TEST_
  // name does not come back as unknown: it gets the family's row, and with it the family's setter
  // and flags.
  for (const Variable* p : idx.prefix) {
    // Drops the star and keeps the underscore, so JIV_BENCH_* becomes the 10 characters
    // JIV_BENCH_. The subtraction cannot wrap, because a row enters this list only if its name
    // ends in a star and so has at least one character. The stem is a view into the row's own
    // text, with no copy.
    std::string_view stem = p->name.substr(0, p->name.size() - 1);
    // `substr` cuts at the end of a short name instead of failing, so a name shorter than the stem
    // just compares unequal. For JIV_TEST_FOO the first family compares JIV_TEST_F with JIV_BENCH_
    // and fails, and the second compares JIV_TEST_ with JIV_TEST_ and matches. The bare name
    // JIV_TEST_ matches as well, but JIV_TEST, without the last underscore, does not.
    if (name.substr(0, stem.size()) == stem) return p;
  }
  // Null says that the table has nothing on the name, which is not the same as a refusal.
  // `passes_to_daemon` reads it as leave to pass, and any other caller has to test for it before
  // using the row.
  return nullptr;
}

// Decides for one name at a time whether a daemon's environment keeps it. The table works as a
// list of exceptions: a known name follows its row, and a name the system knows nothing of goes
// through. The thread-sanitizer case has to be settled before the lookup, because the TSAN_OPTIONS
// row has both flags false and would otherwise hold the variable back. In other builds that row
// decides.
bool passes_to_daemon(std::string_view name) {
#if defined(__SANITIZE_THREAD__)
  // A thread-sanitizer build exists only for the tests: its daemon must report
  // where the test that started it looks, not into its own log.
  if (name == "TSAN_OPTIONS") return true;
#endif
  // The lookup covers families too, so JIV_TEST_FOO is not taken for an unknown name here: it gets
  // the JIV_TEST_* row, whose flags are both false, and is held back from the daemon.
  const Variable* v = find(name);
  // The null test must stay on the left, as it keeps the flag from being read through a null
  // pointer. LANG has no row, so it passes. JIV_AGENT_SELF has one with both flags false, so it
  // does not. It follows that adding a row can change what a daemon receives: a variable that
  // passed while it was unlisted is held back once its row says false.
  return !v || v->to_daemon;
}

}  // namespace jiv::env
