/*
 * Prunes dead workspaces and idle tabs in one run and reports the result as text or JSON. A run
 * parses its flags, gathers evidence about which members are alive, scans the running servers,
 * prunes tabs, then prunes or previews the workspace records, asks the servers to reload and
 * prints the report. The order matters: the scan supplies the live directories that protect
 * workspaces, and one unreachable session stops any change to the records. All of it collects in
 * one PruneReport, which both renderers read. Where evidence is incomplete, the code counts things
 * as unknown instead of dead.
 */
#include "mux/cli/workspace_prune.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/agents/lookups.h"
#include "mux/agents/spawn_journal.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/squad_cascade.h"
#include "mux/rows/merge.h"
#include "mux/rows/registry_rows.h"
#include "mux/session/session.h"
#include "mux/store/squad_store.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::prune_sync {

namespace fs = std::filesystem;
namespace store = squad_store;

namespace {

constexpr const char* kName = "jiv mux workspace prune";

// A workspace without members has nobody whose death could be shown, so the text says that its
// removal rests on weaker grounds.
const char* reason(size_t members) {
  return members == 0 ? "no member ever recorded - removed on origin and age, not on its own evidence"
                      : "every recorded member is dead";
}

// The separator is left out while the result is still empty, so empty leading parts leave no
// trace: {"", "a"} gives "a".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A clock set before 1970 gives no time at all, not a negative one, and callers must handle that.
std::optional<int64_t> now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? std::nullopt : std::optional<int64_t>(secs);
}

// The error code overload keeps this from throwing. A path whose status is refused for lack of
// permission counts as existing, and a link to nothing counts as missing.
bool origin_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// A text field of an event's data that is a non-empty string.
std::optional<std::string> text_field(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The harness sessions the agents journal records as stopped, removed or reaped.
void fold_ended_sessions(store::MemberEvidence& evidence, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline; it then runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With exceptions turned off, a bad line parses to a discarded value, which is not an object.
    // Blank, broken or half-written lines are therefore skipped and the rest of the journal still
    // counts.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    // Only these four event types prove that a session has ended.
    if (t != "agent_orphan_reaped" && t != "agent_row_reaped" && t != "agent_stopped" && t != "agent_removed") continue;
    auto data = event.find("data");
    if (data == event.end() || !data->is_object()) continue;
    // A harness key that is there but not text is not covered by the provider.
    auto harness = data->contains("harness") ? text_field(*data, "harness") : text_field(*data, "provider");
    auto session = text_field(*data, "harness_session_id");
    // Both halves are needed, since the pair of harness and session id is what is recorded as
    // dead; an event with only one of them is dropped.
    if (harness && session) evidence.add_dead_pair(std::move(*harness), std::move(*session));
  }
}

// The evidence of one run from the registry, the Claude roster and both journals.
store::MemberEvidence gather_evidence(std::optional<int64_t> now, const std::string& agents_bin) {
  // Cleared by a source that is there but can't be read or parsed. A source confirmed absent
  // leaves it set, because nothing was overlooked.
  bool complete = true;
  bool registry_absent = false, roster_absent = false;
  std::vector<agents_view::RegistryAgent> rows;
  const fs::path registry = agents_view::registry_path();
  std::error_code ec;
  if (auto text = agents_view::registry_text()) {
    // Without a usable clock the rows are derived as of time 0.
    if (auto parsed = agents_view::derive_rows_counted(*text, static_cast<uint64_t>(now.value_or(0))))
      rows = std::move(parsed->rows);
    else
      complete = false;
  } else if (!fs::exists(registry, ec) && !ec) {
    // Reached only when the existence check itself succeeded and found nothing; if that check
    // fails, the evidence is incomplete instead.
    registry_absent = true;
  } else {
    complete = false;
  }
  std::set<std::string> roster_live;
  const fs::path roster = agents_view::roster_path();
  if (auto raw = safe_read::read_regular(roster, safe_read::kStateDocCap)) {
    if (auto workers = agents_view::parse_roster(*raw)) {
      for (const auto& w : *workers) {
        // A roster worker counts as live under its id and its name, so a member recorded by either
        // one matches.
        roster_live.insert(w.id);
        roster_live.insert(w.name);
      }
    } else {
      complete = false;
    }
  } else if (!fs::exists(roster, ec) && !ec) {
    roster_absent = true;
  } else {
    complete = false;
  }
  const auto [journal_text, unreadable] = mux_agents::spawn_journal::read_journal_text_at(registry.parent_path() / "events.jsonl");
  const auto journal = mux_agents::spawn_journal::parse_journal_events(journal_text);
  auto evidence = mux_agents::lookups::member_evidence(rows, journal, complete);
  // Workers on the roster are added to the live ids found from the registry rows and the journal,
  // so either source can show that a member is alive.
  evidence.live_ids.insert(roster_live.begin(), roster_live.end());
  fold_ended_sessions(evidence, journal_text);
  // Both files have to be absent; one missing file alone does not count as a missing registry.
  evidence.registry_missing = registry_absent && roster_absent;
  squad_cascade::fold_receipt_leg(evidence, registry);
  return squad_cascade::fold_cascade_verdicts(std::move(evidence), store::peek().squads, agents_bin);
}

}  // namespace

// Returns the flags, or the text of the first refusal. Order and repeats don't matter, as each
// flag only sets a bool.
std::variant<PruneArgs, std::string> parse_prune_args(std::span<const std::string> words) {
  PruneArgs a;
  for (const auto& w : words) {
    // Checked first, so that the unknown-argument message below quotes only valid UTF-8.
    if (!text::valid_utf8(w)) return std::string(kName) + ": non-UTF-8 argument";
    if (w == "-J" || w == "--json") a.json = true;
    else if (w == "--dry-run") a.dry_run = true;
    else if (w == "--tabs-only") a.tabs_only = true;
    else if (w == "--dead-only") a.dead_only = true;
    else if (w == "--include-named") a.include_named = true;
    else if (w == "--include-used-shells") a.include_used_shells = true;
    else return std::string(kName) + ": unknown argument " + text::debug_quoted(w);
  }
  return a;
}

// Asks each session in turn to reload its workspaces. One failure does not stop the rest: each
// session ends up either in `refreshed` with its member count or in `reload_failed`.
ReloadOutcome reload_live_sessions(bool enabled, const std::vector<std::string>& sessions) {
  ReloadOutcome out;
  // Recorded even when nothing is sent, so the renderers can tell a reload that was not tried from
  // one that refreshed no session.
  out.attempted = enabled;
  if (!enabled) return out;
  const auto verb = verb_from_json(R"("SquadReload")");
  for (const auto& session : sessions) {
    auto socket = mux_session::socket_path(session);
    if (!socket || !verb) {
      out.reload_failed.push_back(session);
      continue;
    }
    mux_session::Timeouts timeouts;
    // Allows 10 seconds for a read poll and 30 seconds as the deadline of the exchange.
    timeouts.read_poll = std::chrono::milliseconds(10000);
    timeouts.deadline = std::chrono::milliseconds(30000);
    auto reply = control_roundtrip_with_timeouts(*socket, session, *verb, timeouts);
    // Success takes a SquadReloaded reply whose `members` is an unsigned number. No reply, another
    // variant or another type of value leaves the pointer null and counts as refused.
    const auto* members = reply && reply->variant == proto::ServerVariant::SquadReloaded ? reply->get("members") : nullptr;
    const auto* count = members ? std::get_if<uint64_t>(&members->data) : nullptr;
    if (count)
      out.refreshed.emplace_back(session, *count);
    else
      out.reload_failed.push_back(session);
  }
  if (!out.reload_failed.empty())
    std::fprintf(stderr, "%s: reload refused: %s\n", kName, join(out.reload_failed, ", ").c_str());
  return out;
}

// One line of JSON with its keys in the order they are set here, since `ordered_json` does not
// sort them. The counters are written even when zero, so a script can rely on finding them.
std::string render_prune_json(const PruneReport& r) {
  using nlohmann::ordered_json;
  ordered_json pruned = ordered_json::array();
  for (const auto& p : r.outcome.pruned)
    pruned.push_back({{"name", p.name},
                      {"key", p.key},
                      {"origins", p.origins},
                      {"members", p.member_count},
                      {"reason", reason(p.member_count)}});
  const auto& t = r.tabs;
  const auto& o = r.outcome;
  ordered_json j;
  j["pruned"] = std::move(pruned);
  j["pruned_count"] = o.pruned.size();
  j["dry_run"] = r.dry_run;
  j["kept_protected"] = o.kept_protected;
  j["kept_unknown"] = o.kept_unknown;
  j["skipped_named"] = o.skipped_named;
  j["members_reaped"] = o.members_reaped;
  j["members_kept_live"] = o.members_kept_live;
  j["members_kept_unknown"] = o.members_kept_unknown;
  j["tabs_closed"] = t.closed;
  j["tabs_would_close"] = t.would_close;
  j["tabs_skipped_named"] = t.skipped_named;
  j["tabs_named_would_close"] = t.named_would_close;
  j["tabs_kept"] = t.kept;
  j["tabs_kept_last_in_squad"] = t.kept_last_in_squad;
  j["tabs_kept_not_pristine"] = t.kept_not_pristine;
  j["tabs_kept_zero_panes"] = t.kept_zero_panes;
  j["tabs_kept_unreachable"] = t.kept_unreachable;
  j["tabs_kept_not_probed"] = t.kept_not_probed;
  j["tabs_used_shells"] = t.used_shells;
  j["tabs_closed_used_shells"] = t.closed_used_shells;
  j["tabs_would_close_used_shells"] = t.would_close_used_shells;
  j["tabs_closed_orphaned"] = t.closed_orphaned;
  j["tabs_would_close_orphaned"] = t.would_close_orphaned;
  j["tabs_close_named"] = t.close_named;
  // True when no session was unreachable, which includes the case where there were no sessions at
  // all.
  j["server_reachable"] = r.unreachable.empty();
  j["sessions_probed"] = r.sessions_probed;
  j["sessions_unreachable"] = r.unreachable;
  // Null when there is no notice, so the key is present either way.
  j["notice"] = r.notice ? ordered_json(*r.notice) : ordered_json(nullptr);
  // `refreshed` and `reload_failed` are absent, not empty, when no reload was attempted.
  if (r.reload.attempted) {
    ordered_json refreshed = ordered_json::array();
    for (const auto& [session, members] : r.reload.refreshed)
      refreshed.push_back({{"session", session}, {"members", members}});
    j["refreshed"] = std::move(refreshed);
    j["reload_failed"] = r.reload.reload_failed;
  }
  return j.dump() + "\n";
}

// Prints a line for each pruned workspace, then any remarks, then one summary line whose parts are
// joined by semicolons. Most of the optional parts appear only when their count is not zero.
std::string render_prune_text(const PruneReport& r) {
  std::string out;
  const auto& o = r.outcome;
  size_t empty = 0;
  for (const auto& p : o.pruned) {
    // Adds 1 for a workspace without members; the total drives the remark below the list.
    empty += p.member_count == 0;
    // A workspace without a name is shown by its key, as `<key:...>`, so that the line still
    // identifies it.
    out += fmt::format("{} {} origins={} members={} - {}\n", r.verb, p.name.empty() ? "<key:" + p.key + ">" : p.name,
                       join(p.origins, ","), p.member_count, reason(p.member_count));
  }
  if (empty > 0)
    out += fmt::format(
        "{} of {} had no member records at all. Nothing recorded who worked there, so the removal rests on directory "
        "and age. Recording members is the fix that makes this judgeable.\n",
        empty, o.pruned.size());
  const auto& t = r.tabs;
  if (r.dry_run)
    out += "dry-run: no changes written\n";
  else if (!r.notice && o.pruned.empty() && t.closed == 0 && o.members_reaped == 0)
    out += "nothing to prune\n";
  // The verb set by the caller picks the tense for tabs and members too, so "would prune" goes
  // with "would close" and "would reap".
  const bool wrote = r.verb == "pruned";
  const char* close = wrote ? "closed" : "would close";
  for (const auto& name : t.close_named) out += fmt::format("{}: {}\n", close, name);
  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} {} workspace(s)", r.verb, o.pruned.size()));
  // The not-probed count is added only when it is not zero. With two sessions answering and one
  // not, the part ends in "server reachable 2/3".
  parts.push_back(fmt::format(
      "tabs {} {} (skipped named {}, kept {} = last-in-workspace {}, not-pristine {}, zero-pane {}, unreachable {}{}, "
      "server reachable {}/{})",
      close, wrote ? t.closed : t.would_close, t.skipped_named, t.kept, t.kept_last_in_squad, t.kept_not_pristine,
      t.kept_zero_panes, t.kept_unreachable, t.kept_not_probed ? fmt::format(", not-probed {}", t.kept_not_probed) : "",
      r.sessions_reachable, r.sessions_probed));
  // The hint is dropped as soon as a used shell was closed or would be, since the flag it suggests
  // is then already in effect.
  if (t.used_shells && !t.closed_used_shells && !t.would_close_used_shells)
    parts.push_back(fmt::format("used shells {} (pass --include-used-shells)", t.used_shells));
  if (const uint64_t orphaned = t.closed_orphaned + t.would_close_orphaned)
    parts.push_back(fmt::format("orphaned worker tabs {} {}", close, orphaned));
  if (!r.unreachable.empty()) parts.push_back("skipped unreachable session(s): " + join(r.unreachable, ", "));
  if (o.kept_protected) parts.push_back(fmt::format("kept {} (live/origin)", o.kept_protected));
  if (o.kept_unknown) parts.push_back(fmt::format("kept {} (liveness unknown)", o.kept_unknown));
  if (o.skipped_named && !r.include_named)
    parts.push_back(fmt::format("skipped {} named (pass --include-named)", o.skipped_named));
  if (o.members_reaped)
    parts.push_back(fmt::format("{} {} dead member(s) from surviving workspaces", wrote ? "reaped" : "would reap",
                                o.members_reaped));
  if (o.members_kept_live) parts.push_back(fmt::format("kept {} live member(s)", o.members_kept_live));
  if (o.members_kept_unknown) parts.push_back(fmt::format("kept {} unknown member(s)", o.members_kept_unknown));
  if (r.reload.attempted) parts.push_back(fmt::format("refreshed {} session(s)", r.reload.refreshed.size()));
  if (!r.reload.reload_failed.empty()) parts.push_back("reload refused: " + join(r.reload.reload_failed, ", "));
  out += join(parts, "; ") + "\n";
  return out;
}

// Exits 2 for a refused word, 1 when the store can't be pruned and 0 otherwise, even when some
// sessions were unreachable.
int workspace_prune(std::span<const std::string> words, const std::string& agents_bin) {
  auto parsed = parse_prune_args(words);
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 2;
  }
  const PruneArgs a = std::get<PruneArgs>(parsed);
  const auto now = now_secs();
  const store::MemberEvidence evidence = gather_evidence(now, agents_bin);

  const auto doors = tab_prune::server_doors();
  const auto scan = tab_prune::live_tabs(doors);
  PruneReport r;
  r.verb = a.dry_run ? "would prune" : "pruned";
  r.dry_run = a.dry_run;
  r.include_named = a.include_named;
  // `--dead-only` leaves tabs alone unless `--tabs-only` is given too. With both flags the tab
  // half and the workspace half both run, because the skip further down needs `--tabs-only` alone.
  if (!scan.probed.empty() && (!a.dead_only || a.tabs_only)) {
    r.tabs = tab_prune::prune_live_tabs_measuring_named(scan.tabs, a.include_named, a.dry_run, a.include_used_shells,
                                                        doors);
  } else {
    // Tabs that were not examined are still reported, as kept and as not probed.
    r.tabs.kept = r.tabs.kept_not_probed = scan.tabs.size();
  }

  store::PruneContext context;
  context.include_named = a.include_named;
  // Directories in use on the running servers, which protect the workspaces that belong to them.
  context.live_paths = scan.live_cwds;
  context.origin_exists = origin_exists;
  context.now = now;
  // A session that did not answer may be using a workspace that looks dead, so no record is
  // changed, whatever the flags. The store is loaded only to pass on its own notice.
  if (!scan.unreachable.empty()) {
    const auto loaded = store::load();
    std::string notice = "server liveness incomplete for session(s) " + join(scan.unreachable, ", ") +
                         "; no workspace records changed";
    if (loaded.notice) notice += "; " + *loaded.notice;
    r.notice = std::move(notice);
  } else if (a.tabs_only && !a.dead_only) {
  } else if (a.dry_run) {
    // A dry run makes the decisions itself on loaded records and never calls the pruning function,
    // so nothing is written.
    const auto loaded = store::load();
    r.notice = loaded.notice;
    for (const auto& squad : loaded.squads) {
      for (const auto& m : squad.members) {
        // Each comparison adds 0 or 1, so a member raises exactly the counter of its verdict.
        const auto v = evidence.verdict(m);
        r.outcome.members_kept_live += v == store::MemberVerdict::Live;
        r.outcome.members_reaped += v == store::MemberVerdict::Dead;
        r.outcome.members_kept_unknown += v == store::MemberVerdict::Unknown;
      }
      auto decision = store::prune_decision_with_evidence(squad, a.include_named, evidence, context.live_paths,
                                                          context.origin_exists, now);
      // With `--dead-only` whole workspaces are not removed, only dead members, so one that could
      // be pruned is counted as protected.
      if (a.dead_only && decision == store::PruneDecision::Prunable) decision = store::PruneDecision::Live;
      switch (decision) {
        case store::PruneDecision::Live: ++r.outcome.kept_protected; break;
        case store::PruneDecision::Unsure: ++r.outcome.kept_unknown; break;
        case store::PruneDecision::Named: ++r.outcome.skipped_named; break;
        case store::PruneDecision::Prunable: r.outcome.pruned.push_back(store::PrunedSquad::from(squad)); break;
      }
    }
  } else {
    // The real run decides and writes inside the store. If that fails, the run ends here without a
    // report or a reload.
    auto done = store::prune_with_evidence(a.dead_only, context, evidence);
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", kName, done.error().message().c_str());
      return 1;
    }
    r.outcome = std::move(*done);
  }
  if (r.notice) std::fprintf(stderr, "%s: %s\n", kName, r.notice->c_str());

  // Servers reload only after a run that was free to write: not after a dry run, nor when a
  // session was unreachable. Only the sessions that answered the scan are asked.
  r.reload = reload_live_sessions(scan.unreachable.empty() && !a.dry_run, scan.probed);
  r.unreachable = scan.unreachable;
  // `scan.probed` holds only the sessions that answered, so the number tried is that plus the
  // unreachable ones.
  r.sessions_reachable = scan.probed.size();
  r.sessions_probed = scan.probed.size() + scan.unreachable.size();
  const std::string out = a.json ? render_prune_json(r) : render_prune_text(r);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::mux_cli::prune_sync
