/*
 * Renders the state of the scheduled loops as plain text, JSON or a Markdown reference, and turns
 * it into an exit code. The run reads the journals into statuses, has them explained against the
 * daemon's liveness and the tick trace, folds in the launchd labels and then prints one form. The
 * plain and JSON forms show live statuses, while the Markdown form is built from the table of
 * known arms. One rule for red serves both the JSON flag and the exit code, so the two agree.
 */
#include "loops/verb/loops_table.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "claims/store/probes.h"
#include "home/paths/paths.h"
#include "loops/arm_repair/repair.h"
#include "loops/tick_ledger/explain.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::loops_verb {

using tick_ledger::ArmStatus;
using tick_ledger::LaunchdFold;
using Json = json_text::Json;

namespace {

// The launchd jobs the pr-watch and autocorrect installers own.
constexpr const char* kWatchedLabels[] = {
    "local.jiv.pr-watcher",   "local.jiv.groom",        "local.jiv.autocontinue",       "local.jiv.sync-backlog",
    "local.jiv.board-server", "com.user.autocorrect",   "com.user.autocorrect-watcher",
};

// The source file that declares the table the document is generated from.
constexpr const char* kArmsSource = "jiv-agents/src/loops/tick_ledger/arms.cpp";

// Pads on the right and never cuts: text as long as the width or longer comes back whole, so a
// long label shifts its row but stays readable.
std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string exit_text(const std::optional<std::int64_t>& e) { return e ? std::to_string(*e) : "-"; }

// A clock set before 1970 gives 0; a plain cast would wrap the negative count to a huge time and
// make every row look old.
std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// The daemon is up when the supervisor lock names a live holder; the table asks
// nothing more of it.
tick_ledger::DaemonLiveness daemon_liveness(const paths::AgentsHome& home) {
  // Only a missing holder or a process known to be gone counts as down. Any other probe result
  // counts as up, so a probe that cannot tell does not report the daemon as down.
  auto holder = paths::supervisor_lock_holder(home);
  if (!holder || claims::probe_pid(holder->pid).kind == claims::PidProbe::Kind::Gone)
    return tick_ledger::DaemonLiveness::down();
  return tick_ledger::DaemonLiveness::up(UINT64_MAX, false);
}

}  // namespace

// The exemptions come before the two alarm flags, so a stale or failing arm that is switched off,
// starved or held up by its upstream is not red. Only the exact value "false" on an arm with a key
// counts as off; a missing value leaves the arm judged as if it were on.
bool reads_red(const ArmStatus& s) {
  if (s.arm_key && s.arm_value == "false") return false;
  if (s.starved || s.cause == "upstream_down") return false;
  return s.stale || s.failing;
}

// Each status already carries its finished line, so nothing about an arm is formatted here. A
// missing fold and a fold with no labels are different: the first prints that launchd does not
// apply, the second still prints the headings and the dead-label verdict.
std::string plain_table(const std::vector<ArmStatus>& statuses, const std::optional<LaunchdFold>& fold) {
  std::string out =
      "control-plane loops, one row per scheduled loop (regenerate the doc: jiv agents loops table --markdown):\n";
  for (const auto& s : statuses) out += s.line + "\n";
  if (!fold) {
    out += "launchd: not applicable on this host\n";
  } else {
    out += "launchd labels, loaded / last exit:\n";
    // The widths line up the columns: `local.jiv.pr-watcher` has 20 characters and gets 8 spaces,
    // and `not loaded` fills its 10 exactly.
    for (const auto& f : fold->labels)
      out += "  " + padded(f.label, 28) + " " + padded(f.loaded ? "loaded" : "not loaded", 10) + " exit " +
             exit_text(f.exit) + "\n";
    if (fold->dead.empty()) {
      out += "launchd: no dead labels\n";
    } else {
      out += "launchd: DEAD labels: ";
      for (std::size_t i = 0; i < fold->dead.size(); ++i)
        out += (i ? ", " : "") + fold->dead[i].label + " (exit " + exit_text(fold->dead[i].exit) + ")";
      out += "\n";
    }
  }
  out += "detail per loop: run the row's reader verb, or jiv agents loops table --json\n";
  return out;
}

// The `launchd` object has the same three keys with or without a fold. Without one, `applicable`
// is false and both lists are empty, so a reader must check that flag before taking an empty
// `dead` list as good news.
std::string json_table(const std::vector<ArmStatus>& statuses, const std::optional<LaunchdFold>& fold) {
  Json o = Json::object();
  Json arms = Json::array();
  bool red = false;
  for (const auto& s : statuses) {
    arms.push_back(s.json());
    // Keeps the result sticky: one red arm sets `any_red` whatever follows it.
    red = red || reads_red(s);
  }
  o["arms"] = std::move(arms);
  Json launchd = Json::object();
  launchd["applicable"] = fold.has_value();
  Json labels = Json::array(), dead = Json::array();
  if (fold) {
    for (const auto& f : fold->labels) labels.push_back(f.json());
    for (const auto& f : fold->dead) dead.push_back(f.json());
  }
  launchd["labels"] = std::move(labels);
  launchd["dead"] = std::move(dead);
  o["launchd"] = std::move(launchd);
  o["any_red"] = red;
  return json_text::compact_dumps(o) + "\n";
}

// Takes no statuses, so the text depends only on the known arms, the label list and whether a fold
// is present; the fold's content is not used. Table rows and the sections below walk the same
// array, so a new arm appears in both.
std::string markdown_table(const std::optional<LaunchdFold>& fold) {
  // The heal arm is the one whose receipt has its own row type.
  auto receipt = [](std::string_view arm) { return arm == "heal" ? "pr_heal_tick" : "control_plane_tick"; };
  auto reads_with = [](const tick_ledger::ArmSpec& a) {
    return "`" + std::string(a.reader ? *a.reader : "jiv agents loops table") + "`";
  };
  std::string out =
      "# Scheduled loops\n\nThe control plane runs every scheduled loop below. One row names its scheduler, its arming "
      "key, its journal receipt, and the verb that reads it in detail. This file is generated. Regenerate it with "
      "`jiv agents loops table --markdown` after changing `KNOWN_ARMS` in `";
  out += kArmsSource;
  out += "`. When a row reads STALE or FAIL, `jiv agents loops table` exits 1. Its plain form prints the same rows "
         "against the live journals.\n\n";
  out += "| loop | scheduler | interval (s) | armed by | ends with receipt | reads with |\n|---|---|---|---|---|---|\n";
  for (const auto& a : tick_ledger::KNOWN_ARMS)
    out += "| `" + std::string(a.arm) + "` | `" + std::string(a.scheduler) + "` | " + std::to_string(a.interval_s) +
           " | " + (a.arm_key ? "`" + std::string(*a.arm_key) + "`" : std::string("always")) + " | `" +
           receipt(a.arm) + "` | " + reads_with(a) + " |\n";
  out += "\nThe launchd labels the pr-watch installer and the autocorrect installer own, as the table reports them: `";
  // The separator closes one code span and opens the next; the text before and after the loop
  // supplies the outermost backticks.
  for (std::size_t i = 0; i < std::size(kWatchedLabels); ++i) out += (i ? "`, `" : "") + std::string(kWatchedLabels[i]);
  out += "`. A label the fold shows as `not loaded` cannot run. A nonzero last exit is one run that failed. `jiv "
         "doctor` lists it under `launch_agents`.\n";
  for (const auto& a : tick_ledger::KNOWN_ARMS) {
    std::string advice;
    // The order of the cases matters: the first guards the dereference of `arm_key` in the two
    // that follow. An arm with no key can't be unarmed, so its advice is about red rows, and
    // `slot_cutover.enabled` is caught before the general `config set` advice.
    if (!a.arm_key)
      advice = "If the row reads red, its `cause=` suffix names the next read";
    else if (*a.arm_key == "slot_cutover.enabled")
      advice = "If the row reads `unarmed`, add `[slot_cutover] enabled = true` to the daemon's `config.toml`";
    else
      advice = "If the row reads `unarmed`, arm it with `jiv config set " + std::string(*a.arm_key) + " true`";
    out += "\n### " + std::string(a.arm) + "\n\nStart: " + std::string(a.scheduler) + " fires, every " +
           std::to_string(a.interval_s) + "s. End: a `" + receipt(a.arm) +
           "` receipt lands in the journal. If it looks wrong, run " + reads_with(a) + ". " + advice + ".\n";
  }
  if (!fold) out += "\nThe launchd fold is not applicable on this host, and the table fabricates no alarm for it.\n";
  return out;
}

int run_loops_table(bool json, bool markdown) {
  const auto home = paths::AgentsHome::from_env();
  const auto journals = tick_ledger::journals(home);
  const auto now = now_secs();
  // Order matters from here on. The trace is read with the statuses, and `explain` takes both, so
  // it has to run after them. It also has to run before the red test and the formatting, which
  // read each status's cause and line.
  auto statuses = tick_ledger::read_arms_starved(journals, now);
  const auto trace = tick_ledger::read_tick_trace_live(journals, statuses, now);
  arm_repair::explain(statuses, daemon_liveness(home), trace);
  const auto fold = tick_ledger::launchd_fold_live();
  bool red = false;
  for (const auto& s : statuses) red = red || reads_red(s);
  // JSON is tested first, so it wins when both flags are given.
  std::string out = json ? json_table(statuses, fold) : markdown ? markdown_table(fold) : plain_table(statuses, fold);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The Markdown form is a document and not a health check, so it exits 0 even when an arm is red.
  if (!json && markdown) return 0;
  return red ? 1 : 0;
}

}  // namespace jiv::loops_verb
