/*
 * Turns the cause of an arm's silence or failure into advice, and builds the repair commands that
 * depend on a detail, a claim or a root. A cause is looked up in a fixed table, and only
 * scheduler_down is adjusted afterwards, by the scheduler's name. The command builders stand apart
 * from the table: they pull a word out of free text or take values directly, then quote them for
 * the shell. Nothing here runs a command; the results are text.
 */
#include "loops/tick_ledger/arm_advice.h"

#include <array>

#include "base/shell_quote/shell_quote.h"
#include "loops/tick_ledger/arms.h"
#include "os/env/env.h"

namespace jiv::arm_advice {

namespace {

struct Row {
  std::string_view cause;
  AdviceEntry advice;
};

// The two values the heal field takes in this table; a row with an empty heal names nobody.
constexpr std::string_view kOperator = "operator", kAuto = "auto";

// The size is part of the type, so it has to change along with the rows. A size larger than the
// list would leave rows with an empty cause at the end, and entry would match an empty cause to
// them.
const std::array<Row, 23> kTable = {{
    {"timeout",
     {"the arm's run hit its time limit; the step named in the detail is where the clock stopped, not a measured cause",
      "jiv do pr watch status", kOperator}},
    {"unarmed", {"this loop is off by config; the switch, not a scheduler, owns its silence", {}, {}}},
    {"starved", {"armed and running, producing nothing; its input has been empty", {}, {}}},
    {"fleet_stop",
     {"the fleet incident breaker is armed; held on purpose, wait for it to clear", "jiv agents incident status", {}}},
    {"fleet_stop_unavailable",
     {"the fleet incident record is unreadable; every loop pauses until it reads", "jiv agents incident status",
      kOperator}},
    {"loops_paused", {"loops are paused by hand; wait for resume-all", "jiv do loops status", {}}},
    {"daemon_down", {"daemon not running", "jiv agents restart", kOperator}},
    {"stale_daemon", {"daemon predates the installed build; run jiv agents restart", "jiv agents restart", kOperator}},
    {"daemon_young", {"daemon up, first window not elapsed", {}, {}}},
    {"dead_holder", {"the flight holder's pid is gone and nothing reacquires the scope", {}, kAuto}},
    {"stale_build", {"the installed build is not from the main checkout", "jiv doctor update", kAuto}},
    {"parent_gone", {"the verb's parent process exited under it", "jiv backlog reconcile --json", kOperator}},
    {"unexplained", {"scheduler looks healthy; the arm itself did not tick", {}, kOperator}},
    {"tick_overdue", {"no tick stamp inside 2x interval", "jiv do pr watch refresh", kAuto}},
    {"tick_timeout",
     {"the pr-watch tick cut this arm's phase; run jiv do pr watch status", "jiv do pr watch status", kOperator}},
    {"budget_spent",
     {"the pass ran out of its slice before it covered every unit it enumerated; the detail names how many of N it "
      "reached",
      "jiv do pr watch status", kOperator}},
    {"scheduler_down", {"every arm on this scheduler is silent; the job is not running, the arm is fine", {}, {}}},
    {"configured_off", {"the arm is off in config; its age is the switch, not a dead scheduler", {}, {}}},
    {"output_contract",
     {"the subprocess answered but not in the line the arm greps; a rename ghost - align the producer's echo with the "
      "arm's expected prefix",
      {}, kOperator}},
    {"cwd_not_checkout",
     {"a node's recorded cwd is not a git checkout, so gh cannot find its repository", {}, kOperator}},
    {"select_unmeasured",
     {"the next-node read did not answer inside auto_continue.select_timeout_s; the heal lane retries it", {}, kAuto}},
    {"grant_queue_timeout",
     {"the grant queue read exceeded its load-scaled bound; the next pr-watch tick retries it", {}, {}}},
    {"launchd_foreign_plist",
     {"local.jiv.pr-watcher is registered from a foreign plist", "jiv do pr watch refresh", kAuto}},
}};

// Kept out of the table because it has no cause to compare; entry returns it once the table is
// exhausted.
constexpr AdviceEntry kUnclassified = {"no class matches; read the skip reason and detail", {}, kOperator};

// The first whitespace-separated word after the first `marker`.
std::optional<std::string_view> word_after(std::string_view detail, std::string_view marker) {
  // For "3 nodes; first: n-12 at /x" and the marker "first: ", the match is at 9 and the rest
  // starts at 16, so the word is "n-12". The result is a view into `detail` and lives no longer
  // than that text.
  auto at = detail.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = detail.substr(at + marker.size());
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  while (b < rest.size() && blank(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !blank(rest[e])) ++e;
  // The marker was there but only blanks or nothing followed; callers treat this like no marker at
  // all.
  if (e == b) return std::nullopt;
  return rest.substr(b, e - b);
}

}  // namespace

AdviceEntry entry(std::string_view cause, const std::optional<std::string>& scheduler) {
  for (const auto& row : kTable) {
    if (row.cause != cause) continue;
    // A copy, so that filling in repair and heal below leaves the shared table as it is.
    AdviceEntry a = row.advice;
    if (cause == "scheduler_down") {
      // Whose job restarts a silent scheduler depends on which one it is.
      if (scheduler && *scheduler == "daemon") {
        a.repair = "jiv agents restart";
        a.heal = kOperator;
      } else if (scheduler && *scheduler == "launchd:local.jiv.pr-watcher") {
        a.repair = "jiv do pr watch refresh";
        a.heal = kAuto;
      } else {
        // With any other scheduler, or none, no command is known to restart it, so repair stays
        // empty and only the operator is named.
        a.heal = kOperator;
      }
    }
    return a;
  }
  return kUnclassified;
}

std::string suffix(const tick_ledger::ArmStatus& s) {
  std::string out;
  // The leading space of each part lets the result be appended directly to a status line; with
  // neither field set it is empty.
  if (s.repair) out += " repair: " + *s.repair;
  if (s.heal) out += " heal=" + *s.heal;
  return out;
}

std::string release_verb(std::string_view key, std::string_view holder, const std::optional<std::filesystem::path>& root) {
  // Keys, holders and roots are written by agents and the operator runs the
  // line: each goes in as one shell word, so none can make it run something else.
  std::string prefix;
  if (root) {
    auto home = env::var("HOME");
    // The comparison is of plain text, so a HOME of /home/u and a root of /home/u/ count as
    // different and the prefix is written. Without a HOME there is nothing to match, so the root
    // is spelled out as well.
    if (!home || root->string() != *home) prefix = "JIV_CLAIMS_ROOT=" + shell_quote::shlex_quote(root->string()) + " ";
  }
  return prefix + "jiv agents claim release " + shell_quote::shlex_quote(key) + " --holder " +
         shell_quote::shlex_quote(holder);
}

std::string cwd_not_checkout_repair(std::string_view detail) {
  auto token = word_after(detail, "first: ");
  // A "?" in the detail stands for an unknown node and gives the same <id> as no word at all.
  // <id>, <p> and <checkout> are blanks for the reader to fill in, so they are not quoted.
  const std::string id = token && *token != "?" ? shell_quote::shlex_quote(*token) : std::string("<id>");
  return "jiv backlog update " + id + " --project <p> --cwd <checkout>";
}

std::string select_unmeasured_repair(std::string_view detail) {
  auto token = word_after(detail, "project=");
  // A "-" means no project, as it does for the retries in arms_from_rows, and leads to the command
  // without --project.
  if (token && *token != "-")
    return "jiv backlog advance --project " + shell_quote::shlex_quote(*token) + " --source ac --json";
  return "jiv backlog advance --source ac --json";
}

}  // namespace jiv::arm_advice
