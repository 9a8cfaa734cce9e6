/*
 * Reads the words after `reap` into one request and then carries it out. `parse_args` picks a mode
 * parser by flag, and that parser gathers every word it does not know, so a stray word ends in a
 * refusal before anything runs. `run_reap` prints a refusal to `err` and returns 2; otherwise it
 * hands the request to the state-file reap, the receipt check, the release or the sweep. The modes
 * share no state beyond the request, and each takes the home from the environment as it starts.
 */
#include "gc/reap_verb/reap_verb.h"

#include <ostream>

#include <fmt/format.h>

#include "attribution/reap_release/reap_release.h"
#include "attribution/reap_render/reap_render.h"
#include "base/text/text.h"
#include "base/time_text/duration.h"
#include "config/agents_config/agents_guard_settings.h"
#include "config/agents_config/agents_settings.h"
#include "gc/inventory/census.h"
#include "gc/sweep/entry.h"
#include "gc/sweep/mux_tabs.h"
#include "gc/sweep/state_reap.h"
#include "gc/verify/verify.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "teams/team_reap/team_reap.h"

namespace jiv::reap_verb {
namespace {

namespace fs = std::filesystem;
using Words = std::span<const std::string>;

// Matches whole words at any position, even one that is another flag's value: in `--release -J`
// the `-J` turns on JSON and is the handle too.
bool has(Words words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag) return true;
  return false;
}

bool is_json_flag(std::string_view w) { return w == "--json" || w == "-J"; }

// The space depends on the text so far, not on the index, so leading empty words add none.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string in_quotes(std::string_view value) { return "\"" + std::string(value) + "\""; }

// With neither `--apply` nor `--dry-run` the request only reports; `--dry-run` is accepted as a
// way to say so aloud.
std::variant<Request, std::string> state_files(Words words, bool json) {
  const bool apply = has(words, "--apply");
  // Tested before the leftovers, so `--apply --dry-run x` is answered with the clash and not with
  // `x`.
  if (apply && has(words, "--dry-run"))
    return std::string("jiv-agents: reap --state-files-only cannot combine --apply and --dry-run\n");
  std::vector<std::string> rest;
  for (const auto& w : words)
    if (w != "--state-files-only" && w != "--apply" && w != "--dry-run" && !is_json_flag(w)) rest.push_back(w);
  if (!rest.empty())
    return "jiv-agents: reap --state-files-only takes only --apply/--dry-run/--json (got: " + joined(rest) + ")\n";
  return Request{StateFilesMode{apply}, json};
}

// Walks by index because two of the flags take the next word as their value. Values are checked as
// they are met, so a bad duration is reported ahead of a stray word.
std::variant<Request, std::string> verify(Words words, bool json) {
  VerifyMode mode;
  bool since_seen = false, cohort_named = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "--since") {
      // A missing value and an unreadable one both end as nullopt; the message shows `""` for the
      // missing one.
      auto secs = has_value ? duration::parse_duration_secs(words[i + 1]) : std::nullopt;
      if (!secs)
        return "jiv-agents: --since needs a duration like 24h (got: " + in_quotes(has_value ? words[i + 1] : "") + ")\n";
      // Only the first window counts; a later one is still checked.
      if (!since_seen) mode.window_secs = *secs;
      since_seen = true;
      // Steps over the value, which would otherwise be collected as a leftover.
      ++i;
    } else if (w == "--expect-sessions") {
      if (!has_value || words[i + 1].empty())
        return "jiv-agents: --expect-sessions needs a comma-separated session list (got: " +
               in_quotes(has_value ? words[i + 1] : "") + ")\n";
      cohort_named = true;
      std::string_view list = words[i + 1];
      // Cuts one piece per turn: " a, ,b " gives " a", " " and "b ", which leaves a and b. The
      // break comes after the push because the last piece has no comma behind it and must still be
      // kept.
      while (true) {
        const auto comma = list.find(',');
        auto trimmed = text::trim(list.substr(0, comma));
        if (!trimmed.empty()) mode.expected.emplace_back(trimmed);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      ++i;
    } else if (w != "--verify" && !is_json_flag(w)) {
      rest.push_back(w);
    }
  }
  if (!rest.empty())
    return "jiv-agents: reap --verify takes only --since/--expect-sessions/--json (got: " + joined(rest) + ")\n";
  // An empty `expected` alone could also mean that no list was given, so the flag's presence is
  // tracked apart. The test waits until all lists are read: `,` followed by a second list `c`
  // passes.
  if (cohort_named && mode.expected.empty())
    return std::string("jiv-agents: --expect-sessions normalized to an empty cohort; name at least one session\n");
  return Request{mode, json};
}

// The first `--release` takes the next word as its handle; a second one falls through to the
// leftovers and is refused.
std::variant<Request, std::string> release(Words words, bool json) {
  std::optional<std::string> handle;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--release" && !handle) {
      // An absent word and an empty one are treated alike. Only a double dash counts as a flag
      // here, so `-J` can be a handle.
      const std::string next = i + 1 < words.size() ? words[i + 1] : "";
      // The handle names a row; a word that reads as a flag is never taken for one.
      if (next.empty() || (next.size() >= 2 && next.starts_with("--")))
        return std::string("jiv-agents: reap --release needs a row handle (name, short id or session id)\n");
      handle = next;
      ++i;
    } else if (!is_json_flag(w)) {
      rest.push_back(w);
    }
  }
  if (!rest.empty()) return "jiv-agents: reap --release takes only a handle and --json (got: " + joined(rest) + ")\n";
  // The handle is set by now: `parse_args` comes here only when `--release` is among the words,
  // and its first occurrence either fills the handle or returns above.
  return Request{ReleaseMode{*handle}, json};
}

// As the fallback mode, this also receives misspelt mode flags; `--verfy` is refused as a leftover
// and does not start a sweep.
std::variant<Request, std::string> sweep(Words words, bool json) {
  std::vector<std::string> rest;
  for (const auto& w : words)
    if (w != "--dry-run" && w != "--no-mux" && !is_json_flag(w)) rest.push_back(w);
  if (!rest.empty())
    return "jiv-agents: reap takes no arguments other than --json/--dry-run/--no-mux (got: " + joined(rest) + ")\n";
  return Request{SweepMode{has(words, "--dry-run"), has(words, "--no-mux")}, json};
}

fs::path current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // The error-code form does not throw when the working directory has been removed; "." stands in
  // for it.
  return ec ? fs::path(".") : cwd;
}

int run_verify(const VerifyMode& mode, bool json, std::ostream& out) {
  const auto report = gc_verify::verify(paths::AgentsHome::from_env(), mode.window_secs, mode.expected);
  if (json) {
    out << report.to_json().dump() << "\n";
  } else {
    out << fmt::format("verified {} of {} receipt(s) in the last {}s (build {})\n", report.verified.size(),
                       report.checked, mode.window_secs, gc_verify::current_build());
    for (const auto& v : report.verified) {
      out << fmt::format("  ok {} {} ({}) at {}\n", v.harness, v.session_id, v.row_name, v.reaped_at);
      for (const auto& effect : v.effects) out << "    " << effect << "\n";
    }
    for (const auto& p : report.problems) out << fmt::format("  REFUSED {}: {}\n", p.receipt, p.reason);
    for (const auto& p : report.skipped) out << fmt::format("  SKIP {}: {}\n", p.receipt, p.reason);
  }
  out.flush();
  // Zero verified receipts is a failure even with no problems, so an empty window exits 1. Skipped
  // receipts do not count: 3 verified and 2 skipped exits 0, 3 verified and 1 problem exits 1.
  return report.verified.empty() || !report.problems.empty() ? 1 : 0;
}

int run_sweep(const SweepMode& mode, bool json, std::ostream& out) {
  const auto home = paths::AgentsHome::from_env();
  const auto cwd = current_dir();
  const auto grace = agents_config::retire_grace_secs(cwd);
  // Runs ahead of the session sweep. The result waits in `roles` because `summary` is assigned as
  // a whole further down, which would wipe anything stored in it earlier.
  auto roles = std::make_shared<const team_reap::TeamReap>(team_reap::production_sweep(home, cwd, !mode.dry_run));
  gc_sweep::GcSummary summary;
  if (mode.dry_run) {
    summary = gc::gc_sweep_dry_run(home, grace);
  } else {
    // The event journal is opened on this branch alone; a dry run gets no emitter.
    const events::EventEmitter emitter(home.events_jsonl(), "daemon");
    summary = gc::gc_sweep(home, emitter, grace, agents_config::reap_receipt_retain_days(cwd));
  }
  summary.roles = std::move(roles);
  summary.mark_escalated(agents_config::hold_escalate_after(cwd));
  std::optional<gc_inventory::Inventory> inventory;
  // Stays empty for a real sweep, and the JSON output then has no `inventory` key.
  if (mode.dry_run) inventory = gc_inventory::census(home);
  // Starts as an explicit "skipped" value, not an empty optional, so the output can say that the
  // tabs were left out.
  std::optional<reap_render::MuxSweep> mux = reap_render::MuxSweepSkipped{};
  if (!mode.no_mux) mux = gc::mux_tab_sweep(std::nullopt, cwd, mode.dry_run, false);
  out << reap_render::render_reap_with_inventory(summary, inventory, mux, json, mode.dry_run);
  out.flush();
  return 0;
}

}  // namespace

// The order of these tests decides, not the order of the words: `--release w3 --verify` goes to
// `verify`, which refuses `--release w3` as leftovers.
std::variant<Request, std::string> parse_args(Words words) {
  const bool json = has(words, "--json") || has(words, "-J");
  if (has(words, "--state-files-only")) return state_files(words, json);
  if (has(words, "--verify")) return verify(words, json);
  if (has(words, "--release")) return release(words, json);
  return sweep(words, json);
}

int run_reap(Words words, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(words);
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    err << *refusal;
    return 2;
  }
  const auto& request = std::get<Request>(parsed);
  if (const auto* files = std::get_if<StateFilesMode>(&request.mode)) {
    const auto cwd = current_dir();
    const auto report = gc_sweep::reap_state_files_for_cwd(paths::AgentsHome::from_env(), cwd,
                                                           agents_config::state_reap_config(cwd), files->apply);
    out << reap_render::render_state_files_reap(report, request.json);
    // Exit 1 means the reap ran and its report holds failures, apart from the 2 of a refusal.
    return gc_sweep::state_reap_has_failures(report) ? 1 : 0;
  }
  if (const auto* check = std::get_if<VerifyMode>(&request.mode)) return run_verify(*check, request.json, out);
  // The handle only ever reaches the match against the held retirements.
  if (const auto* release = std::get_if<ReleaseMode>(&request.mode))
    return reap_release::run(paths::AgentsHome::from_env(), current_dir(), release->handle, out, err);
  // `std::get` cannot throw here, since the other three alternatives have returned above. A new
  // mode needs its own branch before this line.
  return run_sweep(std::get<SweepMode>(request.mode), request.json, out);
}

}  // namespace jiv::reap_verb
