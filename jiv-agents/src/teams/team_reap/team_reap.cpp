/*
 * Finds team manifests whose holder is shown to be dead and, when told to apply, clears the
 * holder's registry rows and removes the manifest; the production entry also reverts stale
 * successions and prunes team names. The sweep works in two phases: it first judges every manifest
 * and collects candidates, then hands each candidate to the vacate step, which checks registry and
 * manifest again because either may have changed since. Without a death witness, or with a
 * manifest too young or undated, the role is kept with a reason. A dry run goes through the same
 * judging but vacates nothing and journals nothing.
 */
#include "teams/team_reap/team_reap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_adopt.h"
#include "gc/native/gc_native.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/file_lock/file_lock.h"
#include "registry/row/registry_entry.h"
#include "registry/row/row_verdict.h"
#include "registry/state/update.h"
#include "teams/lead_state/lead_state.h"
#include "teams/names/team_binding.h"
#include "teams/succession/succession_txn.h"

namespace jiv::team_reap {

// A missing or unreadable stamp gives Unknown and not Outlived, so a manifest of unknown age is
// kept by the sweep.
Window team_outlived_window(std::string_view manifest, std::chrono::system_clock::time_point now,
                            std::uint64_t window_secs) {
  auto created = claude_adopt::manifest_field(manifest, "created_at");
  if (!created) return Window::Unknown;
  auto at = time_text::parse_rfc3339(*created);
  if (!at) return Window::Unknown;
  // A stamp ahead of the clock has not aged at all.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  // The sign is tested before the cast, because a negative age turned into an unsigned number
  // would be huge and count as outlived. The limit is exclusive: with a window of 3600 seconds,
  // 3600 is still Within and 3601 is Outlived.
  return elapsed > 0 && static_cast<std::uint64_t>(elapsed) > window_secs ? Window::Outlived : Window::Within;
}

// Weighs the evidence from strongest to weakest. DeathWitness comes only from the roster's own
// death evidence; absence and a silent transcript never amount to more than NoProof.
HolderVerdict holder_verdict(const std::optional<std::string>& harness, const std::string& session,
                             const claude_roster::ClaudeAgentsSnapshot& roster, const TranscriptAge& age,
                             std::uint64_t grace_secs) {
  using K = HolderVerdict::Kind;
  // A missing or empty harness is judged as a Claude one; any other name ends here, because the
  // roster consulted below covers Claude sessions only.
  if (harness && !harness->empty() && *harness != "claude")
    return {K::NoProof, fmt::format("no death witness for harness {}", *harness)};
  // The lead as a Claude row of its own, so the roster's death evidence is read by its one rule.
  auto row = state::RegistryEntry::make(session, {});
  row.harness = "claude";
  if (auto death = gc_native::row_death_and_drift(row, roster).evidence) return {K::DeathWitness, *death};
  // The roster is searched by the first eight characters of the session. A shorter session is used
  // whole, and an empty one gives no key, so it cannot match an entry by accident.
  const std::optional<std::string> key = session.empty() ? std::nullopt : std::optional(session.substr(0, 8));
  auto listed = [&]() -> std::string {
    const auto* found = key ? roster.find(*key) : nullptr;
    return fmt::format("roster {}", found && found->state ? *found->state : std::string("listed"));
  };
  // Death evidence has already been ruled out above, so an entry found at this point speaks for a
  // holder that is still there.
  if (key && roster.find(*key)) return {K::Presence, listed()};
  if (gc_native::claude_row_provably_absent(&roster, key)) {
    // Absence from a clean roster is not death: only the transcript's quiet is weighed.
    auto quiet = age ? age(session) : std::nullopt;
    if (!quiet) return {K::NoProof, "transcript not found"};
    // Quiet up to and including the grace period counts as presence: with a grace of 1800 seconds,
    // 1800 is Presence and 1801 falls to NoProof below. The sweep keeps the role either way; only
    // the reason differs.
    if (*quiet <= grace_secs) return {K::Presence, fmt::format("transcript quiet {}s <= {}s", *quiet, grace_secs)};
    return {K::NoProof, fmt::format("absent from the roster; transcript quiet {}s > window {}s; silence is not death",
                                    *quiet, grace_secs)};
  }
  if (roster.unknown) return {K::NoProof, "roster unreadable"};
  if (!roster.warnings.empty()) {
    std::string joined;
    for (const auto& w : roster.warnings) joined += (joined.empty() ? "" : "; ") + w;
    return {K::NoProof, fmt::format("roster partial: {}", joined)};
  }
  // What remains is read as presence, the side on which nothing gets vacated.
  return {K::Presence, listed()};
}

// An empty result is not an age of zero: the verdict reports it as "transcript not found", whereas
// zero would mean a transcript active just now.
std::optional<std::uint64_t> transcript_age_now(const std::string& session) {
  auto activity = claude_adopt::transcript_activity(session);
  if (!activity) return std::nullopt;
  return activity->age_secs;
}

// The window is three check-in intervals: an interval of 600 seconds gives 1800. A setting that is
// missing or cannot be parsed falls back to the default window.
std::uint64_t team_window_secs(const std::filesystem::path& dir) {
  auto value = agents_config::config_lookup(dir, {"lead", "checkin_interval"});
  auto interval = value ? agents_config::parse_duration_to_seconds(*value) : std::nullopt;
  if (!interval) return kDefaultWindowSecs;
  // An interval so long that three of it overflow is as good as forever.
  return *interval > UINT64_MAX / 3 ? UINT64_MAX : *interval * 3;
}

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Absent values are written as null and not left out, so a report has the same keys in every case.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json vacated_role_json(const VacatedRole& r) {
  Json j = Json::object();
  j["scope"] = r.scope;
  j["level"] = r.level ? Json(*r.level) : Json(nullptr);
  j["manifest_path"] = r.manifest_path;
  j["holder_session"] = opt_text(r.holder_session);
  j["evidence"] = r.evidence;
  j["inheritor"] = r.inheritor;
  j["cleared_rows"] = r.cleared_rows;
  return j;
}

Json kept_role_json(const KeptRole& r) { return Json{{"scope", r.scope}, {"reason", r.reason}}; }

Json reverted_succession_json(const team_names::RevertedSuccession& r) {
  Json j = Json::object();
  j["scope"] = r.scope;
  j["successor_name"] = r.successor_name;
  j["predecessor_name"] = r.predecessor_name;
  j["predecessor_session"] = opt_text(r.predecessor_session);
  j["evidence"] = r.evidence;
  return j;
}

Json team_reap_json(const TeamReap& r) {
  Json j = Json::object();
  // The array is created before the loop, so a sweep that vacated nothing still reports an empty
  // list and not a missing key.
  j["vacated"] = Json::array();
  for (const auto& v : r.vacated) j["vacated"].push_back(vacated_role_json(v));
  j["kept"] = Json::array();
  for (const auto& k : r.kept) j["kept"].push_back(kept_role_json(k));
  j["unread"] = opt_text(r.unread);
  j["names_pruned"] = r.names_pruned;
  j["successions_reverted"] = Json::array();
  for (const auto& s : r.successions_reverted) j["successions_reverted"].push_back(reverted_succession_json(s));
  j["successions_kept"] = r.successions_kept;
  return j;
}

// Accepts digits with at most one leading plus: "2" and "+2" give 2, while "", "+", "++2", "-1"
// and "4294967296" give no level.
std::optional<std::uint32_t> parse_role_level(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    // Testing after each digit keeps n at or below the 32-bit maximum before the next
    // multiplication by ten, so the 64-bit value cannot wrap however long the text is.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Names who takes over a vacated scope. Level 1 passes to a live level-0 team that lists the scope
// as a member, level 2 to the live level-1 team of its single project; every other case, an absent
// level included, falls to "operator".
std::string inheritor_for(std::string_view scope, std::optional<std::uint32_t> level,
                          const std::vector<territory::Team>& live, const GraphReader& graph) {
  if (level == 1u) {
    for (const auto& team : live) {
      if (team.role_level != 0) continue;
      for (const auto& piece : territory::scope_members(team.scope))
        if (piece == scope) return team.name;
    }
    return "operator";
  }
  if (level != 2u) return "operator";
  // The graph is read only on the level-2 path, and an empty reader is allowed; without entries no
  // project can be determined.
  const auto entries = graph ? graph() : std::nullopt;
  if (!entries) return "operator";
  std::set<std::string> projects;
  for (const auto& id : territory::scope_members(scope)) {
    for (const auto& e : *entries) {
      auto it = e.find("id");
      // The first entry with the id decides, even if it names no project, because the loop breaks
      // after it. Entries whose id is missing or not a string are passed over.
      if (it == e.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
      auto project = e.find("project");
      if (project != e.end() && project->is_string() && !project->get_ref<const std::string&>().empty())
        projects.insert(project->get<std::string>());
      break;
    }
  }
  // The project must be unambiguous: two ids in p1 leave one element, an id in p1 and one in p2
  // leave two, and ids without a project leave none. Only the first case finds an inheritor.
  if (projects.size() != 1) return "operator";
  const std::string want = territory::canonical_scope(*projects.begin());
  for (const auto& team : live)
    if (team.role_level == 1 && team.scope == want) return team.name;
  return "operator";
}

namespace {

// Dead for the vacate: a final status, or an orphan the system's own verdict finds dead.
bool row_dead(const state::RegistryEntry& row) {
  using S = state::AgentStatus;
  if (row.status == S::Failed || row.status == S::Exited || row.status == S::PermanentDead) return true;
  // An orphaned row that the verdict does not find dead counts as alive, so it blocks the vacate
  // if it holds the territory.
  return row.status == S::Orphaned && row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead;
}

// Compares territory keys and not the raw scope text, the same measure the sweep uses to match
// manifests with live teams. A row without a scope holds nothing.
bool holds_key(const state::RegistryEntry& row, const std::string& key) {
  return row.role_scope && lead_state::territory_key(*row.role_scope) == key;
}

// The registry step: nothing changes while a row that is not dead holds the territory.
Result<std::vector<std::string>, std::string> clear_dead_rows(const fs::path& registry, const std::string& key) {
  auto done = state::update_registry(registry, [&](state::Registry& reg) -> Result<std::vector<std::string>, std::string> {
    // The check runs over all rows before the second loop changes the first one, so a refusal
    // leaves the registry object as it was. It is needed because a new holder may have appeared
    // since the sweep read the live teams.
    for (const auto& row : reg.agents)
      if (!row_dead(row) && holds_key(row, key)) return Err(fmt::format("row {} took the scope mid-sweep", row.name));
    std::vector<std::string> cleared;
    for (auto& row : reg.agents) {
      if (!row_dead(row) || !holds_key(row, key)) continue;
      row.role_level.reset();
      row.role_scope.reset();
      row.role_grantor.reset();
      // The name is kept because the caller reports which rows lost their role; level, scope and
      // grantor are reset together, so no half-set role remains.
      cleared.push_back(row.name);
    }
    return cleared;
  });
  if (!done) return Err(fmt::format("registry write refused: {}", done.error().message()));
  return std::move(*done);
}

// Errors come back through the second argument, since empty text is also what an empty file gives.
// The argument is not cleared on success, so the caller must pass in an empty string.
std::string read_text(const fs::path& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = std::strerror(errno);
    return {};
  }
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (std::ferror(f)) error = "read error";
  std::fclose(f);
  return out;
}

}  // namespace

// The steps run in a fixed order: clear the dead rows, lock and reread the manifest, remove it,
// then journal. The registry comes first because it can still refuse over a living holder, and a
// refusal there leaves the manifest alone. An error after that point does not put cleared rows
// back.
Result<std::vector<std::string>, std::string> vacate(const VacatedRole& candidate, const fs::path& manifest,
                                                     const fs::path& registry, const events::EventEmitter& emitter) {
  auto cleared = clear_dead_rows(registry, lead_state::territory_key(candidate.scope));
  if (!cleared) return cleared;
  const fs::path lock_path = lead_state::manifest_lock_path(manifest);
  std::error_code ec;
  // The lock's directory may not exist yet; create_directories reports no error when it is already
  // there.
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", lock_path.parent_path().string(), ec.message()));
  {
    // The lock file must open; a lock that then cannot be taken is passed over.
    const int probe = ::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (probe < 0) return Err(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
    ::close(probe);
  }
  // The lead-state writers hold this lock only for one rewrite, so the wait is unbounded.
  auto lock = file_lock::open_and_lock(lock_path, 0666, std::chrono::hours(24 * 365));
  std::string error;
  // The manifest is read again and not taken from the sweep, whose copy may be out of date by now.
  const std::string text = read_text(manifest, error);
  if (!error.empty()) return Err(fmt::format("cannot read {}: {}", manifest.string(), error));
  const auto now_session = claude_adopt::manifest_field(text, "harness_session_id");
  // A manifest that now names another session was taken over in the meantime and must survive. One
  // that no longer names any session passes this test.
  if (now_session && now_session != candidate.holder_session)
    return Err(fmt::format("refusing to vacate {}: the manifest now names session {}, not {}",
                           text::debug_quoted(candidate.scope), *now_session,
                           candidate.holder_session.value_or("")));
  // Grantor and level are taken from the text now because the event below needs them and the file
  // will be gone by then.
  const auto grantor = claude_adopt::manifest_field(text, "role_grantor");
  const auto level_text = claude_adopt::manifest_field(text, "role_level");
  const auto level = level_text ? parse_role_level(*level_text) : std::nullopt;
  // fs::remove returns false without setting an error when the file does not exist, so both
  // results are tested and the message for that case is supplied by hand.
  if (!fs::remove(manifest, ec) || ec)
    return Err(fmt::format("cannot remove {}: {}", manifest.string(),
                           ec ? ec.message() : std::string("No such file or directory")));
  fs::path cancelled = manifest;
  cancelled.replace_extension("cancelled");
  // The sibling with the extension "cancelled" goes as well, so x.json takes x.cancelled with it.
  // symlink_status does not follow links, so only a regular file is removed, and a failure here
  // does not undo the vacate.
  if (fs::is_regular_file(fs::symlink_status(cancelled, ec))) fs::remove(cancelled, ec);
  // The event is built only after the manifest has been removed, so each early return above leaves
  // no vacated event behind.
  Json data = Json::object();
  data["scope"] = candidate.scope;
  data["level"] = level ? Json(*level) : Json(nullptr);
  data["holder_session"] = opt_text(candidate.holder_session);
  data["grantor"] = opt_text(grantor);
  data["cause"] = "holder_dead";
  data["evidence"] = candidate.evidence;
  data["inheritor"] = candidate.inheritor;
  (void)emitter.emit("agent_team_vacated", data);
  return cleared;
}

TeamReap sweep(const fs::path& spaces_root, const fs::path& registry, const fs::path& cwd,
               const events::EventEmitter& emitter, bool apply, const RosterLoader& roster, const TranscriptAge& age,
               std::chrono::system_clock::time_point now) {
  return sweep_over(territory::live_teams(registry), spaces_root, registry, cwd, emitter, apply, roster, age, now);
}

TeamReap sweep_over(const team_names::LiveTeams& live, const fs::path& spaces_root, const fs::path& registry,
                    const fs::path& cwd, const events::EventEmitter& emitter, bool apply, const RosterLoader& roster,
                    const TranscriptAge& age, std::chrono::system_clock::time_point now) {
  TeamReap out;
  const std::uint64_t window = team_window_secs(cwd);
  // Without the live teams, no manifest can be told apart from one still in use, so the sweep
  // stops here with the reason in `unread` and nothing judged.
  if (!live) {
    out.unread = live.error();
    return out;
  }
  std::set<std::string> live_keys;
  for (const auto& team : *live) live_keys.insert(lead_state::territory_key(team.scope));
  const auto manifests = lead_state::collect_lead_manifests(spaces_root);
  const auto superseded = lead_state::superseded_manifests(manifests);

  // Filled on first need, so the roster is loaded at most once per sweep, and not at all when no
  // manifest gets as far as the holder check.
  std::optional<claude_roster::ClaudeAgentsSnapshot> snapshot;
  // The outer optional tells whether the graph has been asked for, the inner one whether the read
  // worked. A failed read is remembered as well and not tried again for the next manifest.
  std::optional<std::optional<territory::GraphEntries>> graph_cache;
  const GraphReader graph = [&]() -> std::optional<territory::GraphEntries> {
    if (!graph_cache) {
      auto entries = territory::graph_entries();
      graph_cache = entries ? std::optional(std::move(*entries)) : std::nullopt;
    }
    return *graph_cache;
  };
  std::vector<VacatedRole> candidates;
  // Runs parallel to `candidates`: the same index means the same manifest, so the two must be
  // extended together. The real path is kept here because the role holds only a display form of
  // it.
  std::vector<fs::path> candidate_paths;
  for (const auto& m : manifests) {
    const auto scope = claude_adopt::manifest_field(m.text, "role_scope");
    // Manifests without a scope, superseded ones and those of a live team are skipped silently;
    // from here on, every manifest that is not vacated leaves a reason in `kept`.
    if (!scope || superseded.contains(m.path) || live_keys.contains(lead_state::territory_key(*scope))) continue;
    auto keep = [&](std::string reason) { out.kept.push_back({*scope, std::move(reason)}); };
    const auto session = claude_adopt::manifest_field(m.text, "harness_session_id");
    if (!session) {
      keep("manifest names no holder session");
      continue;
    }
    const auto harness = claude_adopt::manifest_field(m.text, "harness");
    // Tested before the roster is loaded, so a manifest of another harness costs no roster read.
    if (harness && *harness != "claude") {
      keep(fmt::format("no death witness for harness {}", *harness));
      continue;
    }
    if (!snapshot) snapshot = roster ? roster() : claude_roster::ClaudeAgentsSnapshot::make_unknown("no roster loader");
    const auto verdict = holder_verdict(harness, *session, *snapshot, age, window);
    // Presence and NoProof are treated alike: only positive evidence of death lets a manifest go
    // on.
    if (verdict.kind != HolderVerdict::Kind::DeathWitness) {
      keep(verdict.evidence);
      continue;
    }
    // Death alone is not enough: the team must also be older than the window, so one founded
    // recently is left alone even when its holder is dead.
    const Window aged = team_outlived_window(m.text, now, window);
    if (aged == Window::Unknown) {
      keep("manifest has no parsable created_at");
      continue;
    }
    if (aged == Window::Within) {
      keep("teamed inside the window");
      continue;
    }
    const auto level_text = claude_adopt::manifest_field(m.text, "role_level");
    VacatedRole role;
    role.scope = *scope;
    role.level = level_text ? parse_role_level(*level_text) : std::nullopt;
    role.manifest_path = paths::display_lossy(m.path);
    role.holder_session = session;
    role.evidence = verdict.evidence;
    role.inheritor = inheritor_for(*scope, role.level, *live, graph);
    candidates.push_back(std::move(role));
    candidate_paths.push_back(m.path);
  }
  // A dry run reports its candidates as vacated, with `cleared_rows` not filled in, because no
  // registry step has run.
  if (!apply) {
    out.vacated = std::move(candidates);
    return out;
  }
  // Set before the first attempt and even if every vacate is then refused: it means the registry
  // may have changed, which is what the caller needs in order to reread it.
  out.registry_written = !candidates.empty();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& c = candidates[i];
    auto cleared = vacate(c, candidate_paths[i], registry, emitter);
    // The manifest or a row may have changed hands since it was judged; the role then moves to the
    // kept list with the error as its reason, and the remaining candidates are still tried.
    if (!cleared) {
      out.kept.push_back({c.scope, cleared.error()});
      continue;
    }
    c.cleared_rows = std::move(*cleared);
    out.vacated.push_back(std::move(c));
  }
  return out;
}

TeamReap production_sweep(const paths::AgentsHome& home, const fs::path& cwd, bool apply) {
  return production_sweep_over(home, cwd, apply, territory::live_teams(home.registry_json()));
}

TeamReap production_sweep_over(const paths::AgentsHome& home, const fs::path& cwd, bool apply,
                               const team_names::LiveTeams& live) {
  const events::EventEmitter emitter(home.events_jsonl(), "daemon");
  const fs::path registry = home.registry_json();
  // The clock is read once, so the sweep and the succession revert measure their windows from the
  // same instant.
  const auto now = time_text::now();
  TeamReap out = sweep_over(live, paths::spaces_root_dir(), registry, cwd, emitter, apply,
                            claude_roster::read_all_agents_union, transcript_age_now, now);
  // The prune must see the rows a vacate left.
  std::optional<team_names::LiveTeams> reread;
  // The teams are read again only after a sweep that tried to vacate; otherwise the list passed in
  // is still used.
  if (out.registry_written) reread = territory::live_teams(registry);
  const team_names::LiveTeams& teams = reread ? *reread : live;
  const std::uint64_t window = team_window_secs(cwd);
  const fs::path names = home.path() / "team_names.json";
  // The window can be UINT64_MAX when the check-in interval is very long; cast directly to a
  // signed number it would become -1, so it is capped at INT64_MAX first.
  const auto grace = static_cast<std::int64_t>(std::min<std::uint64_t>(window, INT64_MAX));
  auto reverted = team_names::revert_stale_pending(names, registry, now, grace, apply);
  // A failed revert is only printed, so the pruning of names below still runs.
  if (!reverted) {
    std::fprintf(stderr, "team-reap: succession revert: %s\n", reverted.error().c_str());
  } else {
    // A dry run still lists the successions it would revert, but journals and announces none of
    // them.
    if (apply) {
      for (const auto& r : reverted->reverted) {
        (void)emitter.emit("team_succession_reverted", Json{{"scope", r.scope},
                                                            {"successor_name", r.successor_name},
                                                            {"predecessor_name", r.predecessor_name},
                                                            {"predecessor_session", opt_text(r.predecessor_session)},
                                                            {"evidence", r.evidence}});
        // Called after the reverted event, so in the journal the revert stands before the outcome
        // of its announcement.
        succession_txn::rolled_back(r);
      }
    }
    out.successions_reverted = std::move(reverted->reverted);
    out.successions_kept = std::move(reverted->notes);
  }
  // The dry variant is not given the registry path; both return the names for the report, so
  // `names_pruned` is filled in either mode.
  auto pruned = apply ? team_names::prune_over(names, registry, teams) : team_names::prune_dry_over(names, teams);
  if (!pruned)
    std::fprintf(stderr, "team-reap: team names: %s\n", pruned.error().c_str());
  else
    out.names_pruned = std::move(*pruned);
  return out;
}

}  // namespace jiv::team_reap
