/*
 * Carries one `backlog advance` command from its words to an exit status. After parsing, an
 * explain run branches off at once; other runs pass the option checks and the pause switch, then
 * take a lease on their scope. With the lease settled, the run either drains an epic or a project,
 * renewing the lease through a hook, or makes one pass and follows up a close. Output is flushed
 * before the lease is released. Two process-wide slots, filled by the test seams, replace the
 * clock and the budget.
 */
#include "backlog/advance/verb.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "backlog/advance/caps.h"
#include "backlog/advance/drain.h"
#include "backlog/advance/internal/flight.h"
#include "backlog/advance/contract.h"
#include "backlog/advance/dependents.h"
#include "backlog/advance/explain.h"
#include "backlog/advance/pass.h"
#include "backlog/advance/request.h"
#include "backlog/dispatch/dispatch.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "backlog/ready/row_helpers.h"
#include "loops/pause/loops_pause.h"
#include "registry/identity/naming.h"

namespace jiv::backlog::advance_verb {

namespace {

// Every name listed here needs its own branch in parse, because the last branch there stores
// whatever is left in explain_node.
bool takes_value(std::string_view n) {
  for (std::string_view v : {"--max", "--closed", "--epic", "--project", "-p", "--model", "-m", "--provider",
                             "--source", "--explain-node", "--explain-top"})
    if (n == v) return true;
  return false;
}

bool is_flag(std::string_view n) {
  for (std::string_view v : {"--stop", "--loose", "--continuation", "--explain", "--verbose", "--json", "-J"})
    if (n == v) return true;
  return false;
}

void print_json_pretty(const advance::Json& v) { std::printf("%s\n", json_text::indented_dumps(v, 2).c_str()); }

bool blank(const std::string& s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// All lease arithmetic in run goes through this clock, so a test that fills the slot can let half
// a lease pass without waiting.
std::int64_t now_ms() {
  if (auto& clock = internal::flight_clock()) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The epic's full id for the claim key; the text as given when no single row matches.
std::string epic_claim_id(const std::string& epic) {
  auto all = rows();
  if (!all) return epic;
  auto [index, ambiguity] = backlog_ready::find_node_index(*all, epic);
  if (!index || ambiguity) return epic;
  const auto& row = (*all)[*index];
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : epic;
}

// Prints the drain report; the exit status.
int print_drain(const Args& a, const advance::Json& report) {
  if (a.json) {
    print_json_pretty(report);
  } else {
    const std::string mode = a.epic ? "epic" : "loose";
    auto text_or_empty = [](const advance::Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    const std::string id = text_or_empty(report["epic_id"]);
    const advance::Json& error = report["error"];
    if (error.is_string() && !error.get<std::string>().empty()) {
      const std::string e = error.get<std::string>();
      // Only these two errors, which say the named epic cannot be drained, go to stderr with
      // status 1. Any other error is printed to stdout and the run still counts as successful.
      const bool fatal = e == "no-such-node" || e == "not-a-container";
      std::fprintf(fatal ? stderr : stdout, "%s %s: %s\n", mode.c_str(), id.c_str(), e.c_str());
      return fatal ? 1 : 0;
    }
    if (report["deactivated"] == true) {
      std::printf("%s %s: mission deactivated (%s)\n", mode.c_str(), id.c_str(),
                  report["all_done"] == true ? "complete" : "stopped");
    } else {
      const advance::Json& dispatched = report["dispatched"];
      std::printf("%s %s: dispatched %zu\n", mode.c_str(), id.c_str(), dispatched.is_array() ? dispatched.size() : 0);
      if (report["children"].is_array())
        for (const auto& child : report["children"]) {
          // Children without a notes array are passed over, so the text report counts launches and
          // lists only children that have something to say.
          if (!child.is_object() || !child.contains("notes") || !child["notes"].is_array()) continue;
          for (const auto& note : child["notes"])
            std::printf("%s %s: %s: %s\n", mode.c_str(), id.c_str(), text_or_empty(child["node_id"]).c_str(),
                        text_or_empty(note).c_str());
        }
    }
  }
  const advance::Json& error = report["error"];
  return error == "no-such-node" || error == "not-a-container" ? 1 : 0;
}

// Runs before the option checks, the pause switch and the claim, so an explanation is available
// while the loops are paused or another run holds the scope.
int run_explain(const Args& a) {
  auto report = advance_explain::build(a);
  if (!report) {
    std::fprintf(stderr, "advance --explain: %s\n", report.error().c_str());
    return 1;
  }
  if (a.json) {
    print_json_pretty(*report);
  } else {
    for (const auto& line : advance_explain::render(*report)) std::printf("%s\n", line.c_str());
  }
  return 0;
}

// After a close: the closed node's dependents, then its contract dependents;
// both best effort, their results left to their events.
void after_close(const Args& a) {
  std::optional<std::string> project;
  if (auto all = rows()) {
    auto [index, ambiguity] = backlog_ready::find_node_index(*all, *a.closed);
    (void)ambiguity;
    if (index) {
      const auto& row = (*all)[*index];
      auto it = row.find("project");
      project = it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
  }
  (void)advance_pass::advance_dependents(*a.closed, project, std::nullopt, std::nullopt, a.verbose, a.model,
                                         a.provider, a.source);
  (void)advance_contract::for_blocker(*a.closed);
}

}  // namespace

namespace internal {
// Returns a reference to the slot so that the seams can assign to it. An empty function means the
// system clock.
std::function<std::int64_t()>& flight_clock() {
  static std::function<std::int64_t()> clock;
  return clock;
}
// The drain receives this function as it is, empty or not, through its budget hook.
std::function<Budget()>& drain_budget() {
  static std::function<Budget()> budget;
  return budget;
}
}  // namespace internal

const std::string& usage() {
  static const std::string text =
      "usage: jiv backlog advance [--closed ID | --epic ID | --loose --project P]\n"
      "  --stop --continuation --max N --project P|-p P --model M|-m M --provider H\n"
      "  --source ab|ac --json|-J --verbose --explain --explain-node ID --explain-top N\n"
      "Merge continuation is opt-in and nonfatal. --epic activates a mission. --stop deactivates it. --continuation "
      "never reactivates.\n";
  return text;
}

// Accepts both "--max=3" and "--max 3". Repeated options overwrite earlier ones, and the first bad
// word ends the parse with its error. Rules about which options go together are left to check.
Result<Args, std::string> parse(const std::vector<std::string>& words) {
  Args a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::size_t eq = w.find('=');
    // Without an "=", eq is npos and substr returns the whole word, so the name needs no separate
    // case.
    std::string name = w.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = w.substr(eq + 1);
    if (is_flag(name)) {
      if (name == "--stop") a.stop = true;
      if (name == "--loose") a.loose = true;
      if (name == "--continuation") a.continuation = true;
      if (name == "--explain") a.explain = true;
      if (name == "--verbose") a.verbose = true;
      if (name == "--json" || name == "-J") a.json = true;
      continue;
    }
    if (!takes_value(name)) return Err("unexpected argument " + name);
    std::string value;
    if (inline_value) {
      // An inline value is taken as it stands, so "--model=--x" passes where "--model --x" is
      // refused for lack of a value.
      value = *inline_value;
    } else {
      // A value may begin with one "-" (a negative --max), never with "--".
      if (i + 1 >= words.size() || (words[i + 1].size() >= 2 && words[i + 1].rfind("--", 0) == 0))
        return Err(name + " requires a value");
      // Steps over the value so that the loop does not read it as an option of its own.
      value = words[++i];
    }
    if (name == "--max") {
      auto n = text::parse_decimal<std::int64_t>(value, {.plus = true, .minus = true});
      if (!n) return Err(std::string("--max requires an integer"));
      a.max = *n;
    } else if (name == "--explain-top") {
      auto n = text::parse_decimal<std::uint64_t>(value, {.plus = true});
      if (!n) return Err(std::string("--explain-top requires an integer"));
      a.explain_top = *n;
      // explain_top already holds the default 5, so this flag is the only sign that the option was
      // typed; check needs it to refuse the option without --explain.
      a.explain_top_given = true;
    } else if (name == "--closed") {
      a.closed = value;
    } else if (name == "--epic") {
      a.epic = value;
    } else if (name == "--project" || name == "-p") {
      a.project = value;
    } else if (name == "--model" || name == "-m") {
      a.model = value;
    } else if (name == "--provider") {
      a.provider = value;
    } else if (name == "--source") {
      a.source = value;
    } else {
      a.explain_node = value;
    }
  }
  // Runs after the loop, so with a repeated --source only the last one is judged.
  if (a.source) {
    const auto& known = naming::codes().sources;
    if (!known.count(*a.source)) {
      std::vector<std::string> sorted(known.begin(), known.end());
      return Err("unknown --source " + text::debug_quoted(*a.source) + "; known: " + text::join(sorted, ", "));
    }
  }
  return a;
}

// The order fixes which message a command with several faults gets. Nothing is returned when the
// options are acceptable.
std::optional<std::string> check(const Args& a) {
  if (a.model && blank(*a.model)) return "--model must not be empty";
  if (a.provider) {
    if (blank(*a.provider)) return "--provider must not be empty";
    std::string trimmed(text::trim(*a.provider, text::Blanks::Unicode));
    // The lookup uses the trimmed name, while the message quotes the value as typed so that stray
    // blanks show.
    if (!advance_dispatch::launch_harness_axis(trimmed))
      return "--provider " + text::debug_quoted(*a.provider) + " names no known harness or account record";
  }
  // run sends explain runs elsewhere before calling this, so either option here means that
  // --explain was not given.
  if (a.explain_node || a.explain_top_given) return "--explain-node / --explain-top require --explain";
  if (a.epic) {
    if (a.closed || a.loose) return "--epic is mutually exclusive with --closed/--loose";
    return std::nullopt;
  }
  if (a.loose) {
    if (!a.project || a.closed) return "--loose requires --project and excludes --closed";
    // Returning here keeps loose runs away from the last rule, which therefore applies only to
    // runs with neither --epic nor --loose.
    return std::nullopt;
  }
  if (a.max || a.continuation || a.stop) return "--stop / --max / --continuation require --epic";
  return std::nullopt;
}

// Each epic has a key of its own, so drains of different epics may overlap. Loose drains and plain
// passes share the second key and exclude one another, whatever their project.
std::string flight_key(const Args& a) {
  if (a.epic) return "flight:backlog-advance:epic:" + epic_claim_id(*a.epic);
  return "flight:backlog-advance";
}

// Status 2 means a refused command line. Paused and held runs return 0, since having nothing to do
// is not a failure.
int run(const std::vector<std::string>& words) {
  // A help word anywhere wins, even beside options that parse would reject.
  for (const auto& w : words)
    if (w == "-h" || w == "--help") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
  // Only as the single word does --stdin select the request door; next to other words it reaches
  // parse and is refused as unexpected.
  if (words.size() == 1 && words[0] == "--stdin") return run_request();
  auto parsed = parse(words);
  if (!parsed) {
    std::fprintf(stderr, "advance: %s\n", parsed.error().c_str());
    return 2;
  }
  const Args& a = *parsed;
  if (a.explain) return run_explain(a);
  if (auto refused = check(a)) {
    std::fprintf(stderr, "advance: %s\n", refused->c_str());
    return 2;
  }
  if (loops_pause::is_paused()) {
    if (a.json)
      std::printf("{\"decision\":\"skipped\",\"reason\":\"paused\"}\n");
    else
      std::printf("advance: skipped reason=paused\n");
    return 0;
  }

  const bool drain_run = a.epic || a.loose;
  const std::string holder = "advance:" + std::to_string(::getpid());
  // Thirty minutes in milliseconds.
  const std::int64_t ttl = 1800000;
  bool claimed = false;
  std::string key;
  std::int64_t lease_end = 0;
  // A stop only writes the mission switch, so it may overlap a running drain.
  if (!(drain_run && a.stop)) {
    key = flight_key(a);
    claims::AcquireOpts opts;
    opts.ttl_ms = ttl;
    opts.reason = "single-flight";
    // Read before the claim is taken, so with the real clock this end is no later than the one the
    // store grants, and renewal errs on the early side.
    lease_end = now_ms() + ttl;
    auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
    if (outcome.acquired()) {
      claimed = true;
    } else if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value)) {
      if (a.json)
        std::printf("%s\n", json_text::compact_dumps(advance::Json{{"decision", "held"}, {"held", true},
                                                                   {"holder", other->holder}})
                                .c_str());
      else
        std::printf("backlog advance: held, a run for this scope is already in flight (holder=%s)\n",
                    other->holder.c_str());
      return 0;
    } else if (auto* err = std::get_if<claims::AcquireOutcome::Error>(&outcome.value)) {
      // The gate fails open: a broken claim store must not stop the backlog.
      std::fprintf(stderr, "advance: single-flight gate unavailable: Error(%s)\n",
                   text::debug_quoted(err->message).c_str());
    }
  }

  if (drain_run) {
    DrainHooks hooks;
    hooks.budget = internal::drain_budget();
    // A drain can outlive its lease, and a rival drain would then walk beside it:
    // renew once half of it is gone, and stop dispatching when that fails.
    hooks.keep_flight = [&]() {
      // Without a claim, after a stop run or an unavailable gate, there is no lease to lose and
      // the drain goes on.
      if (!claimed) return true;
      // Half the lease is 15 minutes. With 16 minutes gone, 14 remain and the renewal below is
      // made; with 10 gone, 20 remain and the store is not asked.
      if (lease_end - now_ms() >= ttl / 2) return true;
      // Taken before the renewal for the same reason as the first end: time spent in the call must
      // not make the lease look longer than it is.
      const std::int64_t asked = now_ms();
      auto renewed = claim_store::renew(key, holder, ttl, std::nullopt);
      // A store error and a refused renewal count alike, because in neither case can the drain
      // show that it still owns the scope.
      if (!renewed || !*renewed) return false;
      lease_end = asked + ttl;
      return true;
    };
    auto report = drain(a, hooks);
    std::fflush(stderr);
    int status = 0;
    // A drain that fails as a whole is reported on both streams but keeps status 0, and control
    // still reaches the release below.
    if (!report) {
      std::fprintf(stderr, "advance: unexpected error (non-fatal): %s\n", report.error().c_str());
      std::printf("advance: failed reason=unexpected-error\n");
    } else {
      status = print_drain(a, *report);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Naming the holder as well as the key limits the release to this run's own claim, which
    // matters when a rival took the scope during the drain.
    if (claimed) (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
    return status;
  }

  advance_pass::AdvanceOptions po;
  po.closed = a.closed;
  po.project = a.project;
  po.model = a.model;
  po.provider = a.provider;
  po.source = a.source;
  po.verbose = a.verbose;
  auto result = advance_pass::advance(po);
  // The follow-up runs while the claim is still held. Its outcomes are not added to result, so the
  // receipt printed below covers the pass alone.
  if (a.closed) after_close(a);
  std::fflush(stderr);
  if (a.json) {
    print_json_pretty(result.json_receipt());
  } else {
    for (const auto& line : result.render()) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (claimed) (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
  return 0;
}

}  // namespace jiv::backlog::advance_verb
