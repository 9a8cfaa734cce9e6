/*
 * Runs the `loop` subcommands; its main work is a walk that drives one queue of units, either the
 * target manifest's or a lead scope's, until it ends, and turns the outcome into an exit code.
 * Arguments pass from the subcommand choice to flag parsing and cross-checks, and then to the
 * walk. A refusal is either printed at once and returned as a code, or returned as an error text
 * that the outermost function prints with exit code 2. The walk opens its queue first, checks the
 * driver library on a second thread while it opens the journals, and joins that thread before
 * installing the SIGINT handler. The handler and the walk's cancel probe share one atomic flag.
 */
#include "loops/target/loop_verb.h"

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <future>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/reads/bounded_run.h"
#include "loops/cancel/cancel_sentinel.h"
#include "loops/lead_goal/lead_goal.h"
#include "loops/runtime/dispatch.h"
#include "loops/target/lead_queue.h"
#include "loops/target/loop_readiness.h"
#include "loops/target/target_manifest.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::loop_target {

namespace fs = std::filesystem;
using loop_runtime::LoopError;
using loop_runtime::TerminationReason;

// Set by the signal handler and read by the cancel probe. Nothing here clears it, so once it is
// set, every later walk in the same process is cancelled too.
std::atomic<bool> SIGINT_RECEIVED{false};

namespace {

constexpr const char* kUsage =
    "Usage: jiv-agents loop run --driver <name> [options] | readiness [options] | command [options]";

// The code goes back as an ordinary int, so in functions that return a Result a refusal made here
// is a success value and the caller prints nothing more.
int fail(const std::string& line, int code) {
  std_streams::err() << line << "\n";
  return code;
}

// What the respawned lead is told to do, with why it was woken and what woke it.
std::string lead_prompt(const LoopRunOptions& o, const std::string& scope) {
  // Stays empty for a walk without a wake reason, and the prompt then ends after its general
  // instructions. The case with a known address must be tested before plain mail, which would also
  // match it.
  std::string wake;
  if (o.wake_reason == "mail" && o.wake_address)
    wake = fmt::format(
        " You were woken by undrained bus mail addressed to {0}: run `jiv agents mail unread --name {0}` and drain it "
        "BEFORE your first board read, then advance that cursor with `jiv agents mail ack <id> --name {0}` - an "
        "unacked row re-wakes this scope on the next tick. The waking message is not a board row and no board read "
        "will surface it.",
        *o.wake_address);
  else if (o.wake_reason == "mail")
    wake =
        " You were woken by undrained bus mail addressed to this scope: run `jiv whoami` to recover your registry "
        "name, then `jiv agents mail unread --name <that name>` and drain it BEFORE your first board read. The "
        "waking message is not a board row and no board read will surface it.";
  else if (o.wake_reason == "board")
    wake = " The board changed while this scope had no lead: read it first.";
  else if (o.wake_reason == "backstop")
    wake = " No event fired; this is the periodic re-check, and an unchanged board is a legitimate NoWork exit.";
  else if (o.wake_reason == "escalation_answered")
    wake =
        " You were woken by the answer to a question this team asked the operator; it is quoted below - apply it "
        "before your next ruling.";
  // Goes last because the payload can be long and span lines. An empty payload is treated like
  // none, so no heading appears with nothing below it.
  std::string detail;
  if (o.wake_detail && !o.wake_detail->empty())
    detail =
        "\nThe trigger's payload - the board diff since the last wake, or the operator's answer you were woken "
        "on:\n" +
        *o.wake_detail;
  return "You are the respawned lead over " + scope +
         ". Read the board (jiv inbox board --json --state <your leads manifest>), work every actionable row through "
         "the org duties in skills/lead, and encode each ruling in the graph before your next read. This is a lead "
         "pass, not a /target resume: do not implement nodes yourself, dispatch and rule." +
         wake + detail;
}

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

std::optional<std::uint64_t> parse_count(const std::string& v) { return text::parse_decimal<std::uint64_t>(v); }

// Narrower than strtod, which would also skip leading blanks and accept hexadecimal. "+Inf" is
// lowered to "+inf", loses its sign and matches; "1e3" gives 1000; "0x10" is refused at the x.
// Infinity and NaN are returned as values, so the caller must check the range.
std::optional<double> parse_float(const std::string& v) {
  if (v.empty() || std::isspace(static_cast<unsigned char>(v.front()))) return std::nullopt;
  std::string low;
  for (char c : v) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string body = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
  if (body == "inf" || body == "infinity" || body == "nan") {
    double x = body == "nan" ? std::nan("") : INFINITY;
    return low[0] == '-' ? -x : x;
  }
  // The sign was stripped only from `body`; strtod below reads the original text, sign included.
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
      return std::nullopt;
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  // The character filter lets through malformed numbers such as "1e" or "-". strtod stops short on
  // them, so requiring the whole text to be consumed refuses them.
  if (end != v.c_str() + v.size()) return std::nullopt;
  return x;
}

// The working directory may have been deleted or be unreadable; the error code form then gives "."
// instead of an exception.
fs::path process_cwd() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

// The first occurrence wins, and the next word is taken as it stands, even if it begins with
// dashes. A flag at the very end has no value and looks the same as one not given.
std::optional<std::string> opt_value(std::span<const std::string> args, std::string_view word) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == word) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

// Exits 2 for missing arguments and 1 when the action is refused; on success the receipt is
// printed as one line of JSON.
int command_verb(std::span<const std::string> args) {
  const std::string session = opt_value(args, "--session").value_or("");
  const std::string method = opt_value(args, "--method").value_or("");
  // An absent flag, one without a value and one holding only blanks all end up here, since the
  // lookups above turn the first two into empty strings.
  if (text::trim(session).empty() || text::trim(method).empty())
    return fail("jiv-agents loop command: --session and --method are required", 2);
  const fs::path cwd = opt_value(args, "--cwd").value_or(".");
  auto got = lead_goal::run_action(
      session, cwd,
      lead_goal::Provider{method, opt_value(args, "--text").value_or(""), opt_value(args, "--scope").value_or("")});
  if (!got) return fail("jiv-agents loop command: " + got.error(), 1);
  std_streams::out() << got->dump() << "\n" << std::flush;
  return 0;
}

// Collects all flags before judging how they combine, so their order on the command line does not
// matter. Only a number that cannot be parsed leaves as an error text; the other refusals are
// printed here.
Result<int, std::string> run_verb(std::span<const std::string> args) {
  LoopRunOptions o;
  // Record that a flag was given, which the stored value cannot tell: an empty `--cwd` still
  // counts as given and is not replaced by the default.
  bool have_cwd = false, have_driver = false, have_lib = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--wake") {
      o.wake = true;
      continue;
    }
    if (a == "--wake-successor") {
      o.wake_successor = true;
      continue;
    }
    static const char* kValued[] = {"--driver", "--scope", "--cwd", "--budget", "--max-turns", "--max-iterations",
                                    "--dispatcher", "--cli", "--model", "--prompt-file", "--driver-lib-dir",
                                    "--wake-reason", "--wake-detail", "--wake-address", "--wake-holder"};
    bool known = false;
    for (const char* k : kValued) known = known || a == k;
    // Comes before the test for a value, so a misspelled last flag is reported as unknown and not
    // as lacking a value.
    if (!known) return fail("jiv-agents loop run: unknown flag '" + a + "'", 2);
    if (i + 1 >= args.size()) return fail("jiv-agents loop run: " + a + ": missing value", 2);
    // Moves past the value so that it is not read as a flag. A repeated flag overwrites the
    // earlier one, so here the last one wins, unlike in `opt_value`.
    const std::string v = args[++i];
    // The comma joins two assignments into one statement, so both belong to the `if` without
    // braces.
    if (a == "--driver") o.driver = v, have_driver = true;
    else if (a == "--scope") o.scope = v;
    else if (a == "--cwd") o.cwd = v, have_cwd = true;
    else if (a == "--dispatcher") o.dispatcher = v;
    else if (a == "--cli") o.cli = v;
    else if (a == "--model") o.model = v;
    else if (a == "--prompt-file") o.prompt_file = v;
    else if (a == "--driver-lib-dir") o.driver_lib_dir = v, have_lib = true;
    else if (a == "--wake-reason") o.wake_reason = v;
    else if (a == "--wake-detail") o.wake_detail = v;
    else if (a == "--wake-address") o.wake_address = v;
    else if (a == "--wake-holder") o.wake_holder = v;
    else if (a == "--max-turns" || a == "--max-iterations") {
      auto n = parse_count(v);
      // Past this check, `emplace()` creates the optional's value and returns a reference for the
      // assignment. It runs only for `--max-iterations`, so `--max-turns` leaves the iteration cap
      // unset and the driver's default still applies.
      if (!n) return Err(a + ": expected integer, got '" + v + "'");
      (a == "--max-turns" ? o.max_turns : o.max_iterations.emplace()) = *n;
    } else if (a == "--budget") {
      auto x = parse_float(v);
      if (!x) return Err("--budget: expected number, got '" + v + "'");
      // Written as a negated comparison because NaN compares false with everything and `*x <= 0`
      // would let it through. Infinity needs its own test, which also catches overflow: "1e999"
      // parses to infinity.
      if (!(*x > 0) || std::isinf(*x))
        return fail("jiv-agents loop run: --budget must be a positive number, got '" + v + "' (" + shortest(*x) + ")",
                    2);
      o.budget_usd = *x;
    }
  }
  // The checks from here on run from the more specific to the general, so `--wake` without any
  // driver is answered with the wake message and not with the missing driver.
  const bool is_lead = have_driver && o.driver == "lead";
  // `--wake-detail` and `--wake-successor` are left out because later checks tie both to `--wake`,
  // which cannot get past this point without the lead driver.
  if ((o.wake || o.wake_reason || o.wake_address || o.wake_holder) && !is_lead)
    return fail("jiv-agents loop run: --wake/--wake-reason need --driver lead (they name the trigger that woke a teamed scope)", 2);
  const std::string address_msg =
      "jiv-agents loop run: --wake-address needs --wake-reason mail (it names the inbox the mail trigger matched)";
  if (o.wake_reason) {
    if (!o.wake)
      return fail("jiv-agents loop run: --wake-reason needs --wake (it names the trigger that woke the scope; without "
                  "--wake the walk is an ordinary failure-retry walk and nothing woke it)",
                  2);
    const std::string& r = *o.wake_reason;
    if (r != "mail" && r != "board" && r != "backstop" && r != "escalation_answered")
      return fail("jiv-agents loop run: --wake-reason must be mail|board|backstop|escalation_answered, got '" + r + "'",
                  2);
    // The reason is known to be one of the four here, so an address is left to mail alone.
    if (r != "mail" && o.wake_address) return fail(address_msg, 2);
  } else {
    if (o.wake_address) return fail(address_msg, 2);
    // Needed only in this branch: where a reason was given, `--wake` has already been required.
    if (o.wake_holder && !o.wake)
      return fail("jiv-agents loop run: --wake-holder needs --wake (it names the registry row the wake caller resolved "
                  "absent by transcript)",
                  2);
  }
  if (o.wake_successor && !(o.wake && o.wake_holder))
    return fail("jiv-agents loop run: --wake-successor needs --wake and --wake-holder (it marks this walk as the dead "
                "holder's replacement, which only the wake phase may assert)",
                2);
  if (o.wake_detail && !o.wake)
    return fail("jiv-agents loop run: --wake-detail needs --wake (it carries the trigger's payload: the board diff "
                "since the last wake)",
                2);
  // Comparing an empty optional with a text gives false, so a detail without any reason is refused
  // here as well as one with mail or backstop.
  if (o.wake_detail && !(o.wake_reason == "board" || o.wake_reason == "escalation_answered"))
    return fail("jiv-agents loop run: --wake-detail needs --wake-reason board or escalation_answered (only those "
                "triggers carry a payload)",
                2);
  if (!have_driver) {
    std_streams::err() << "jiv-agents loop run: --driver is required\n";
    return fail("Usage: jiv-agents loop run --driver target [options]", 2);
  }
  if (o.driver != "target" && o.driver != "lead")
    return fail("jiv-agents loop run: unknown --driver '" + o.driver + "'; supported: 'target', 'lead'", 2);
  if (!have_cwd) o.cwd = process_cwd();
  if (!have_lib) {
    // The library is never taken from the working directory (a repository's own
    // scripts are not the plugin's), and an empty setting counts as unset.
    if (auto dir = env::nonempty("JIV_DRIVER_LIB_DIR"); dir && text::valid_utf8(*dir)) {
      o.driver_lib_dir = *dir;
    } else {
      return fail("jiv-agents loop run: cannot resolve driver lib directory. Pass --driver-lib-dir <path> (the jiv "
                  "plugin's scripts/lib directory) or set JIV_DRIVER_LIB_DIR env.",
                  2);
    }
  }
  return run_walk(o);
}

// Does nothing but set the flag, because very little may be done inside a signal handler; the
// cancel probe acts on it later.
void on_sigint(int) { SIGINT_RECEIVED.store(true); }

// The first unit's reason outranks the loop's own. A loop that stopped on NoWork after its unit
// closed on DonePRGreen is summed up as DonePRGreen; with no units, the loop's reason stands.
TerminationReason summary_reason(const loop_runtime::LoopOutcome& out) {
  return out.units.empty() ? out.reason : out.units.front().evidence.reason;
}

// 130 is the shell's convention for a process ended by SIGINT, 128 plus signal number 2. A reason
// not listed here exits 0.
int exit_code_of(TerminationReason r) {
  switch (r) {
    case TerminationReason::Budget:
    case TerminationReason::NoProgress:
    case TerminationReason::Aborted: return 1;
    case TerminationReason::Interrupted: return 130;
    default: return 0;
  }
}

std::string utf8_or_empty(const fs::path& p) { return text::valid_utf8(p.string()) ? p.string() : std::string(); }

}  // namespace

// An existing path has its symlinks resolved. One that does not exist is only made absolute,
// against the process's directory and not the walk's `--cwd`. A cancel file is normally absent
// when the walk starts, so it usually takes the second way.
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    auto c = fs::canonical(p, ec);
    if (!ec) return c;
  }
  if (p.is_absolute()) return p;
  return process_cwd() / p;
}

// Everything that can refuse the walk comes before the loop, so a bad manifest, library or budget
// ends it before a unit is dispatched. Exit codes here are 1 for queue, wake and ceiling refusals,
// 2 or 77 for set-up problems, and otherwise the loop's own.
Result<int, std::string> run_walk(const LoopRunOptions& o) {
  const bool lead = o.driver == "lead";
  // Exactly one of the two is filled, according to the driver, and it must live until the loop has
  // returned because the loop works through a reference into it.
  std::optional<TargetQueue> target_queue;
  std::optional<loop_lead::LeadQueue> lead_queue;
  std::string session_label = "(none)", input_label = "(none)";
  if (lead) {
    if (!o.scope)
      return fail(
          "jiv-agents loop run: --driver lead needs --scope <scope> (the teamed territory to respawn a lead "
          "over; the manifest is <space>/leads/<scope>.md)",
          2);
    auto q = loop_lead::LeadQueue::from_manifest_full(o.cwd, *o.scope, loopcheck::loopcheck_jiv_bin(), o.wake,
                                                      o.wake_holder, o.wake_successor);
    if (!q) return fail("jiv-agents loop run: " + q.error().message(), 1);
    lead_queue.emplace(std::move(*q));
    session_label = lead_queue->walk_key(), input_label = lead_queue->scope();
  } else {
    auto q = queue_from_manifest(o.cwd);
    if (!q) return fail("jiv-agents loop run: " + q.error().message(), 1);
    target_queue.emplace(std::move(*q));
    // Read again only for the labels in the banner, up to 16 MiB. If it cannot be read or parsed,
    // both labels stay "(none)" and the walk goes on.
    auto text = safe_read::read_regular(o.cwd / ".jiv" / "target-state.md", std::size_t{16} << 20);
    if (text)
      if (auto m = parse_target_manifest(*text)) session_label = m->id, input_label = m->input;
  }
  // A woken Codex lead keeps its thread: its provider goal is resumed instead
  // of a new lead being spawned.
  if (lead && o.wake && !o.wake_successor) {
    // A manifest that is unreadable, not valid UTF-8 or unparsable leaves `m` empty, and the wake
    // continues as an ordinary lead walk.
    auto text = safe_read::read_regular(lead_queue->manifest_path(), std::size_t{16} << 20);
    std::optional<lead_termination::LeadManifest> m;
    if (text && text::valid_utf8(*text)) m = lead_termination::parse_lead_manifest(*text);
    if (m && m->harness == "codex") {
      auto receipt = lead_goal::resume(*m, o.cwd);
      // A refused resume ends the command. Falling through to the walk would spawn a second lead
      // beside the thread that is meant to continue.
      if (!receipt) return fail("jiv-agents loop run: Codex goal wake resume refused: " + receipt.error(), 1);
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      data["session_id"] = m->harness_session_id;
      data["scope"] = m->scope;
      data["resumed"] = true;
      data["successor"] = false;
      data["provider_receipt"] = *receipt;
      if (o.wake_reason) data["reason"] = *o.wake_reason;
      if (o.wake_address) data["address"] = *o.wake_address;
      const fs::path project = paths::events_path(o.cwd);
      // Without a global journal path the project's path is passed in both places.
      loopcheck::fire_history::emit_to_both(project, loopcheck::default_global_events_path().value_or(project),
                                            "lead_goal_resumed", data);
      // A resumed goal is the whole job: no driver is checked or started and no unit is taken.
      return 0;
    }
  }
  // The cast gives both arms of the conditional the same base type; the two queue classes by
  // themselves have none that the operator could choose.
  loop_runtime::Queue& queue = lead ? static_cast<loop_runtime::Queue&>(*lead_queue) : *target_queue;
  // Used only to build a global journal path when there is no default one; a missing or non-UTF-8
  // HOME falls back to /tmp.
  std::string home = "/tmp";
  if (auto h = env::var("HOME"); h && text::valid_utf8(*h)) home = *h;
  loop_runtime::Journal journal{loop_runtime::project_journal_path(o.cwd),
                                loopcheck::default_global_events_path().value_or(fs::path(home) / ".jiv" /
                                                                                 "events.jsonl")};
  // The library's checks mostly wait on their bash children: they run on a
  // thread of their own while this one opens the walk's two stores, whose
  // connections the scope keeps for every look and row of the walk.
  struct LibraryChecks {
    Result<fs::path, LoopError> lib;
    // Left empty when the library was refused or when the caller gave a cap, so it may be read
    // only after ruling out both.
    std::optional<Result<std::uint64_t, LoopError>> default_max;
  };
  // The async policy forces a real thread; a deferred one would run inside `get()` and save no
  // time. Capturing `o` by reference is sound because the future is joined before this function
  // returns, even on an early exit.
  auto checking = std::async(std::launch::async, [&o] {
    auto lib = loop_dispatch::preflight(o.dispatcher, o.driver_lib_dir, o.cli);
    std::optional<Result<std::uint64_t, LoopError>> n;
    if (lib && !o.max_iterations) n = loop_dispatch::driver_default_max(*lib);
    return LibraryChecks{std::move(lib), std::move(n)};
  });
  // Held in an optional so that it can be ended right after the loop rather than at the end of the
  // function. It has to exist before the stores are opened, or their connections would not be
  // kept.
  std::optional<store_conn::KeepOpen> keep(std::in_place);
  journal.open_stores();
  // Joined before the SIGINT handler goes in: the signal must reach the thread
  // that waits on the driver.
  LibraryChecks checked = checking.get();
  const auto& lib = checked.lib;
  if (!lib) {
    // A dispatch error prints its bare text and has an exit code of its own, 77; the other kinds
    // print the full message and exit 2.
    if (lib.error().kind == LoopError::Kind::Dispatch) return fail("jiv-agents loop run: " + lib.error().text, 77);
    return fail("jiv-agents loop run: " + lib.error().message(), 2);
  }
  std::uint64_t cap = 0;
  if (o.max_iterations) {
    cap = *o.max_iterations;
  } else {
    // Always filled at this point: the library passed and no cap was given, which is exactly when
    // the thread asks for the default.
    const auto& n = *checked.default_max;
    if (!n)
      return fail("jiv-agents loop run: could not query driver_default_max: " + n.error().message() +
                      "; pass --max-iterations explicitly",
                  2);
    cap = *n;
  }
  const fs::path state = o.cwd / ".jiv";
  const std::string budget = shortest(o.budget_usd);
  // What the driver script gets as variables. A path that is not valid UTF-8 becomes an empty
  // string, and so does the model flag when no model was named. The continue prompt is what
  // separates a lead pass from a target resume.
  loop_dispatch::EnvPairs env{
      {"OUTPUT_FILE", utf8_or_empty(state / "target-last-output.txt")},
      {"HISTORY_FILE", utf8_or_empty(state / "target-history.txt")},
      {"SIGNAL_FILE", utf8_or_empty(state / "target-promise.signal")},
      {"MAX_TURNS", std::to_string(o.max_turns)},
      {"BUDGET_USD", budget},
      {"CONTINUE_PROMPT", lead ? lead_prompt(o, lead_queue->scope()) : std::string("/target --resume")},
      {"MODEL_FLAG", o.model ? "--model " + *o.model : std::string()},
  };
  // These two are added only when given, so the walk itself never passes them as empty strings.
  if (o.prompt_file) env.emplace_back("PROMPT_FILE", *o.prompt_file);
  if (o.cli) env.emplace_back("CLI", *o.cli);
  env.emplace_back("JIV_CWD", text::valid_utf8(o.cwd.string()) ? o.cwd.string() : std::string("."));
  if (lead) env.emplace_back("JIV_LEAD_WALK_SESSION_KEY", lead_queue->walk_key());

  // The flags stay zero, so SA_RESTART is off and a blocking call cut short by Ctrl-C can return
  // with EINTR instead of quietly resuming. The handler is not taken down when the walk returns.
  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);

  // A plain wake is not bound by the ceiling; every other lead walk past it
  // stops before anything is spawned or drained.
  if (lead && !lead_queue->gate_open()) {
    // Journals the refusal as a terminated loop with zero iterations and units, so the stop shows
    // in the same kind of row as other endings; `axis` tells that the respawn limit was reached
    // and not the iteration cap.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = "Budget";
    data["driver"] = "lead";
    data["axis"] = "respawn";
    data["respawn_count"] = lead_queue->respawn_count();
    data["respawn_ceiling"] = lead_queue->respawn_ceiling();
    data["scope"] = lead_queue->scope();
    data["iterations_used"] = 0;
    data["units_closed"] = 0;
    // If the row cannot be written, the walk ends with the journal's error and exit code 2 instead
    // of the ceiling message and 1.
    if (auto w = journal.append("loop_terminated", data); !w) return Err(w.error().message());
    return fail(fmt::format("jiv-agents loop run: lead scope {} is at its respawn ceiling ({}/{}); terminating on "
                            "Budget without another spawn. A scope that keeps needing a new lead needs an operator, "
                            "not a respawn.",
                            lead_queue->scope(), lead_queue->respawn_count(), lead_queue->respawn_ceiling()),
                1);
  }

  // Flushed at the end so that the banner is out before any driver starts writing.
  std_streams::out() << "jiv-agents loop run\n"
            << "  driver:     " << o.driver << "\n"
            << "  dispatcher: " << o.dispatcher << " (binary: " << loop_dispatch::resolve_driver_binary(o.dispatcher, o.cli)
            << ")\n"
            << "  session:    " << session_label << "\n"
            << "  input:      " << input_label << "\n"
            << "  iterations: " << cap << " max\n"
            << "  budget:     $" << budget << " USD\n"
            << std::flush;

  loop_dispatch::ShelloutDispatcher dispatcher(*lib, env, o.cwd);
  auto b = loop_runtime::LoopBudget::make(cap);
  if (!b) return fail("jiv-agents loop run: " + b.error().message(), 2);

  fs::path cancel_file, cancel_name;
  std::string hint;
  if (lead) {
    cancel_name = lead_queue->manifest_path();
    // Swaps only the last extension: a manifest named team-a.md gives team-a.cancelled beside it.
    cancel_name.replace_extension("cancelled");
    cancel_file = absolute_path(cancel_name);
    hint = "jiv agents org cancel --scope " + lead_queue->scope() + " --clear";
  } else {
    cancel_file = absolute_path(o.cwd / ".jiv" / ".target-cancelled");
    hint = "rm " + cancel_file.string();
  }
  // Holds references to locals of this function, so it must not outlive the call. SIGINT is asked
  // first and wins over a cancel file that is also present.
  loop_runtime::CancelProbe probe = [&]() -> std::optional<loop_runtime::Cancelled> {
    if (SIGINT_RECEIVED.load()) return loop_runtime::Cancelled{"sigint", {}, {}, {}, {}, ""};
    std::error_code ec;
    // The error code form keeps a missing or unreachable file from throwing; either one means not
    // cancelled.
    if (!fs::is_regular_file(cancel_file, ec)) return std::nullopt;
    loop_runtime::Cancelled c;
    c.cause = "sentinel";
    c.clear_hint = hint;
    c.path = cancel_file;
    auto mt = fs::last_write_time(cancel_file, ec);
    if (!ec) {
      const auto at = std::chrono::file_clock::to_sys(mt);
      const auto now = std::chrono::system_clock::now();
      // A file time ahead of the clock would give a negative span, which wraps to a huge number
      // once unsigned. A file dated 5 seconds in the future therefore counts as 0 seconds old.
      // When the time cannot be read, the age is left unset.
      c.age_seconds = at > now ? 0 : static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
    }
    const auto hit = cancel_sentinel::read_hit(cancel_file, cancel_sentinel::SentinelKind::Plain);
    c.author = hit.author;
    c.reason = hit.reason;
    return c;
  };

  auto out = loop_runtime::run_loop(queue, dispatcher, *b, journal, probe,
                                    lead ? std::optional<std::uint64_t>(3) : std::nullopt);
  // Ends the keeping of connections as soon as the loop returns, on failure as well as on success.
  keep.reset();
  if (!out) return fail("jiv-agents loop run: fatal loop error: " + out.error().message(), 2);
  // The same reason feeds the summary line and the exit code, so the two cannot disagree.
  const TerminationReason r = summary_reason(*out);
  std_streams::out() << "loop: " << loop_runtime::reason_name(r) << " (" << out->iterations << " iterations used)\n";
  for (const auto& u : out->units)
    std_streams::out() << "  unit " << u.unit_id << ": " << loop_runtime::reason_name(u.evidence.reason) << " ("
              << u.close.debug() << ")\n";
  std_streams::out() << std::flush;
  return exit_code_of(r);
}

// With no arguments the word is empty and matches no subcommand, so `subspan(1)` is never asked of
// an empty span.
Result<int, std::string> run_loop_verb_inner(std::span<const std::string> args) {
  const std::string word = args.empty() ? std::string() : args[0];
  if (word == "run") return run_verb(args.subspan(1));
  if (word == "readiness") return loop_readiness::run(args.subspan(1));
  if (word == "command") return command_verb(args.subspan(1));
  std_streams::err() << "jiv-agents loop: expected subcommand 'run', 'readiness', or 'command', got '" << word << "'\n";
  return fail(kUsage, 2);
}

// The one place where an error text becomes a printed line; it carries the prefix of the `loop`
// command, without the subcommand's name.
int run_loop_verb(std::span<const std::string> args) {
  auto r = run_loop_verb_inner(args);
  if (!r) return fail("jiv-agents loop: " + r.error(), 2);
  return *r;
}

}  // namespace jiv::loop_target
