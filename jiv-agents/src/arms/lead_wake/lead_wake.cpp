/*
 * Finds live leads whose last check-in beat is too old, wakes them, and tells the leads one level
 * away or the operator. A pass gathers the newest beat and the newest earlier wake of each team
 * from the journals, and `plan_wakes` decides from those values alone who is overdue and whom to
 * tell. The loop in `run_pass` then carries the plan out and journals a `lead_wake` event per
 * entry. Those events are the kind `last_wakes` looks for, so a wake found there holds back the
 * next for an interval. Outside effects such as the clock, the operator notice and the goal resume
 * come in through `Deps`.
 */
#include "arms/lead_wake/lead_wake.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "feed/operator_notice/operator_notice.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "lead/termination/lead_termination.h"
#include "lead/termination/previous_beat.h"
#include "loops/lead_goal/lead_goal.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "teams/territory/workspace.h"

namespace jiv::lead_wake {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kSender = "jiv-lead-wake";
// Counted in bytes, as is the scope limit below.
constexpr std::size_t kDetailCap = 160;
constexpr std::size_t kShortScope = 48;
// A lead manifest is a short front-matter file.
constexpr std::size_t kManifestCap = 1u << 20;

// Cuts at a byte count and leaves no sign that text was dropped.
std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A scope of 48 bytes or fewer stays whole; a longer one becomes its first 48 bytes and "...", 51
// in all.
std::string short_scope(const std::string& scope) {
  return scope.size() > kShortScope ? scope.substr(0, kShortScope) + "..." : scope;
}

std::optional<std::string> first_member(const std::string& scope) {
  auto members = scope_members(scope);
  if (members.empty()) return std::nullopt;
  return members.front();
}

// A missing session id and an empty one both mean there is no session to wake. Callers rely on
// this check before they dereference the id.
bool has_holder(const territory::Team& t) { return t.harness_session_id && !t.harness_session_id->empty(); }

// A lead's name becomes a file name in its leads directory: only a plain
// single path component ever reaches the file system.
bool plain_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The shared journals, the lead's own and its workspace's may be the same file, and this keeps it
// from being listed twice. Paths are compared as written, not resolved.
void add_unique(std::vector<fs::path>& journals, const fs::path& p) {
  if (std::find(journals.begin(), journals.end(), p) == journals.end()) journals.push_back(p);
}

std::optional<std::int64_t> unix_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto secs = time_text::parse_rfc3339_unix(v.get<std::string>());
  if (!secs) return std::nullopt;
  return static_cast<std::int64_t>(*secs);
}

// Without `secs` the team gets no entry in the beat map, and `plan_wakes` then leaves it alone.
// `journal` is set only together with `secs`.
struct Beat {
  std::optional<std::int64_t> secs;
  std::optional<std::string> journal;
};

// The search covers the shared journals, the journal of the directory where the lead's session
// runs, and that of the workspace of the scope's first member. The last two are added because a
// beat may be written in the lead's own space.
Beat last_beat(const territory::Team& team, const fs::path& home, const std::vector<fs::path>& shared,
               const std::map<std::string, std::string>& workspaces) {
  std::vector<fs::path> journals = shared;
  auto reg = state::load_registry(home / "registry.json");
  // An unreadable registry costs only the lead's own directory; the other journals are still
  // searched.
  if (!reg) {
    std::fprintf(stderr, "lead-wake: beat lookup for %s degrades to the shared pair: %s\n", team.scope.c_str(),
                 reg.error().message().c_str());
  } else {
    for (const auto& row : reg->agents) {
      // Rows are matched by session, not by name. A match without any directory is passed over,
      // and the first one that has a directory ends the search.
      if (row.harness_session_id != team.harness_session_id) continue;
      const std::string dir = row.project_root.empty() ? row.cwd : row.project_root;
      if (dir.empty()) continue;
      add_unique(journals, paths::space_dir(dir) / "events.jsonl");
      break;
    }
  }
  if (auto member = first_member(team.scope)) {
    if (auto it = workspaces.find(*member); it != workspaces.end() && !it->second.empty())
      add_unique(journals, paths::space_dir(it->second) / "events.jsonl");
  }
  auto beat = lead_history::previous_beat_with_source(journals, team.scope, team.harness_session_id, false);
  Beat out;
  // A failed lookup and a lookup that found no beat end alike, in an empty Beat.
  if (!beat || !*beat) return out;
  const Json& ev = (*beat)->event;
  if (ev.is_object())
    if (auto it = ev.find("ts"); it != ev.end() && it->is_string())
      if (auto secs = time_text::parse_rfc3339_unix(it->get<std::string>())) out.secs = static_cast<std::int64_t>(*secs);
  if (out.secs) out.journal = (*beat)->source.string();
  return out;
}

// Keeps the newest wake per scope, read from the shared journals alone.
std::map<std::string, std::int64_t> last_wakes(const std::vector<fs::path>& shared,
                                               const std::vector<territory::Team>& teams) {
  std::map<std::string, std::int64_t> out;
  for (const auto& journal : shared) {
    const std::string text = event_store::journal_text(journal, {"lead_wake"});
    // `rest` and `line` are views into `text`, so `text` must outlive the loop.
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, nl));
      // Without a further line break `rest` becomes empty, which ends the loop after the last line
      // even if it is not terminated.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      auto ev = json_text::parse(line);
      // A line that does not parse or lacks a field is skipped on its own, so one damaged line
      // does not hide the other wakes.
      if (!ev || !ev->is_object()) continue;
      auto data = ev->find("data");
      if (data == ev->end() || !data->is_object()) continue;
      auto scope = data->find("scope");
      if (scope == data->end() || !scope->is_string()) continue;
      auto ts = ev->find("ts");
      if (ts == ev->end()) continue;
      auto secs = unix_of(*ts);
      if (!secs) continue;
      const std::string s = scope->get<std::string>();
      // Wakes of scopes without a live team are dropped, so the map does not grow with old teams.
      if (std::none_of(teams.begin(), teams.end(), [&](const auto& t) { return t.scope == s; })) continue;
      // Taking the maximum makes the order of lines and journals irrelevant: 100 followed by 90
      // stays 100.
      auto [it, fresh] = out.emplace(s, *secs);
      if (!fresh) it->second = std::max(it->second, *secs);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> junior_projects(
    const Result<std::vector<territory::Territory>, std::string>& territories) {
  std::map<std::string, std::string> out;
  // Failed territories give an empty map. Planning goes on, but level 2 leads then match no
  // project and are not told as juniors.
  if (!territories) return out;
  // emplace keeps the first project if a scope appears twice.
  for (const auto& t : *territories)
    if (t.rung == 2 && !t.project.empty()) out.emplace(t.scope, t.project);
  return out;
}

// The row's project root comes first, then the workspace of the given member, then the working
// directory. The result is empty when that last one is, so the caller has to check.
fs::path journal_root(const state::RegistryEntry& row, const std::optional<std::string>& member,
                      const std::map<std::string, std::string>& workspaces) {
  if (!row.project_root.empty()) return row.project_root;
  if (member)
    if (auto it = workspaces.find(*member); it != workspaces.end() && !it->second.empty()) return it->second;
  return row.cwd;
}

// A missing setting and one that does not parse as a duration both fall back to the default.
std::int64_t checkin_interval(const fs::path& root) {
  auto v = agents_config::config_lookup(root, {"lead", "checkin_interval"});
  if (!v) return kDefaultIntervalS;
  auto secs = agents_config::parse_duration_to_seconds(*v);
  return secs ? static_cast<std::int64_t>(*secs) : kDefaultIntervalS;
}

// Works only on its arguments and touches neither files nor clock, so the same inputs give the
// same plan, in the order of `teams`.
std::vector<PlanEntry> plan_wakes(const std::vector<territory::Team>& teams,
                                  const std::map<std::string, std::int64_t>& last_beat,
                                  const std::map<std::string, std::int64_t>& last_wake,
                                  const std::map<std::string, std::string>& juniors_by_scope, std::int64_t now,
                                  std::int64_t interval) {
  std::vector<PlanEntry> plan;
  for (const auto& team : teams) {
    auto beat = last_beat.find(team.scope);
    // No known beat is not the same as an old beat: such a lead cannot be given an idle time and
    // is not woken.
    if (beat == last_beat.end()) continue;
    const std::int64_t idle = now - beat->second;
    // One minute of slack beyond the interval: with 1800 s, an idle time of 1859 s is let pass and
    // 1860 s is overdue.
    if (idle < interval + 60) continue;
    // A lead woken less than one interval ago gets time to answer before it is woken again.
    if (auto woke = last_wake.find(team.scope); woke != last_wake.end() && now - woke->second < interval) continue;
    PlanEntry e;
    e.team = team;
    e.idle_secs = idle;
    const auto members = scope_members(team.scope);
    for (const auto& other : teams) {
      // A senior is any live lead whose level number is one lower, whatever its scope. A junior is
      // one level higher and must also belong to a project among this team's members.
      if (other.role_level + 1 == team.role_level) e.seniors.push_back(other);
      if (other.role_level != team.role_level + 1) continue;
      std::optional<std::string> project;
      // A level 2 scope is mapped to its project through the territories; at other levels the
      // first member of the scope serves as the project.
      if (other.role_level == 2) {
        if (auto it = juniors_by_scope.find(other.scope); it != juniors_by_scope.end()) project = it->second;
      } else {
        project = first_member(other.scope);
      }
      if (project && std::find(members.begin(), members.end(), *project) != members.end()) e.juniors.push_back(other);
    }
    // The operator stands in when there is no senior. This depends on the list being empty, not on
    // whether a senior could be reached.
    e.tell_operator = e.seniors.empty();
    plan.push_back(std::move(e));
  }
  return plan;
}

Deps live_deps() {
  Deps d;
  d.now_s = [] { return static_cast<std::int64_t>(time_text::unix_secs_or_zero(time_text::now())); };
  d.notify = [](const std::string& kind, const std::string& message, const std::optional<std::string>& pointer) {
    return operator_notice::notify_operator_confirmed(kind, message, pointer);
  };
  d.resume_goal = [](const lead_termination::LeadManifest& m, const fs::path& root) {
    return lead_goal::resume(m, root);
  };
  return d;
}

Result<Outcome, std::string> run_pass(const fs::path& home, const fs::path& root, const Deps& deps) {
  // Read once, so each team in the pass is measured against the same moment.
  const std::int64_t now = deps.now_s();
  auto teams = territory::live_teams(home / "registry.json");
  // An unreadable registry is an error, while a readable one without live leads is an ordinary
  // skip with its own reason.
  if (!teams) return Err("lead_wake: " + teams.error());
  if (teams->empty()) return Outcome{"no live lead teams", "no_teams", 0};

  const std::int64_t interval = checkin_interval(root);
  // Whole minutes for the messages only; the decisions use seconds.
  const std::int64_t interval_min = interval / 60;
  const auto workspaces = territory::workspace_paths(root);
  const auto shared = tick_ledger::journals(paths::AgentsHome::at(home));

  std::map<std::string, std::int64_t> beats;
  std::map<std::string, std::string> beat_journals;
  for (const auto& team : *teams) {
    Beat b = last_beat(team, home, shared, workspaces);
    if (b.secs) beats[team.scope] = *b.secs;
    if (b.journal) beat_journals[team.scope] = *b.journal;
  }
  const auto wakes = last_wakes(shared, *teams);
  const auto juniors = junior_projects(territory::resolve_territories(root, home / "registry.json"));

  const auto plan = plan_wakes(*teams, beats, wakes, juniors, now, interval);
  if (plan.empty())
    return Outcome{std::to_string(teams->size()) + " lead(s) observed; none past the " + std::to_string(interval_min) +
                       "m line",
                   "none_overdue", 0};

  std::map<std::string, fs::path> roots;
  // If this second registry read fails, `roots` stays empty: leads are still woken, but no goal is
  // resumed.
  if (auto reg = state::load_registry(home / "registry.json")) {
    for (const auto& row : reg->agents)
      roots[row.name] = journal_root(row, row.role_scope ? first_member(*row.role_scope) : std::nullopt, workspaces);
  }

  const daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  std::uint64_t acted_total = 0;
  std::vector<std::string> summaries;
  for (const auto& e : plan) {
    std::vector<std::string> notes;
    std::uint64_t acted = 0;
    const std::int64_t idle_min = e.idle_secs / 60;
    const std::string& lead = e.team.name;
    if (has_holder(e.team)) {
      const std::size_t k = e.seniors.size() + e.juniors.size();
      const std::string told = k > 0 ? std::to_string(k) + " lead(s) one rung away were told." : "No other lead was told.";
      const std::string text = "Automatic lead-wake from the jiv daemon: no check-in beat journaled for " +
                               std::to_string(idle_min) + "m (the beat is " + std::to_string(interval_min) +
                               "m). Run your check-in now: jiv agents org checkin. " + told;
      // The goal resume hangs on the wake being delivered, so a session that could not be reached
      // is not resumed either.
      if (burn_watch::wake_with_text(*e.team.harness_session_id, text, false, kSender, deps.run).delivered) {
        notes.push_back("woke " + lead);
        acted = 1;
        auto root_it = roots.find(lead);
        // The name becomes part of a path on the next line, so it has to pass the component check
        // first.
        if (root_it != roots.end() && !root_it->second.empty() && plain_component(lead)) {
          auto text_md = safe_read::read_regular(paths::space_dir(root_it->second) / "leads" / (lead + ".md"), kManifestCap);
          auto manifest = text_md ? lead_termination::parse_lead_manifest(*text_md) : std::nullopt;
          // The manifest must name the session that was just woken. One left by an earlier holder
          // of the same lead name has another session id and is ignored.
          if (manifest && manifest->harness == "codex" && manifest->harness_session_id == *e.team.harness_session_id) {
            auto resumed = deps.resume_goal(*manifest, root_it->second);
            if (!resumed) {
              notes.push_back(lead + " goal resume refused: " + resumed.error());
            } else {
              emitter.emit("lead_goal_resumed", Json{{"session_id", *e.team.harness_session_id},
                                                     {"scope", e.team.scope},
                                                     {"resumed", true},
                                                     {"successor", false},
                                                     {"reason", "beat"},
                                                     {"provider_receipt", *resumed}});
              notes.push_back(lead + " resumed its resting goal");
            }
            // The attempt counts whether the goal resumed or was refused, so this entry stands at
            // two before others are told.
            acted = 2;
          }
        }
      }
    }
    const std::string escalation = "Lead wake: " + lead + " (L" + std::to_string(e.team.role_level) + " " +
                                   short_scope(e.team.scope) + ") journaled no check-in for " +
                                   std::to_string(idle_min) + "m; the beat is " + std::to_string(interval_min) +
                                   "m. The daemon woke it. No action needed unless it stays quiet.";
    // Seniors and juniors get the same text. Those without a session are skipped, and only
    // delivered messages add to the count.
    for (const auto* list : {&e.seniors, &e.juniors})
      for (const auto& other : *list) {
        if (!has_holder(other)) continue;
        if (burn_watch::wake_with_text(*other.harness_session_id, escalation, false, kSender, deps.run).delivered) {
          notes.push_back("told " + other.name);
          ++acted;
        }
      }
    // The flag is tested first, so the operator is not notified when the team has a senior.
    if (e.tell_operator && deps.notify("lead beat missed", escalation, std::string("jiv agents status"))) {
      notes.push_back("told operator");
      ++acted;
    }
    auto journal = beat_journals.find(e.team.scope);
    // Written for each planned entry, even with `acted` at 0. `last_wakes` finds this event by its
    // kind and reads `scope` from its data, so renaming either would break the pause between
    // wakes.
    emitter.emit("lead_wake",
                 Json{{"scope", e.team.scope},
                      {"level", e.team.role_level},
                      {"holder_session", has_holder(e.team) ? Json(*e.team.harness_session_id) : Json(nullptr)},
                      {"idle_secs", e.idle_secs},
                      {"beat_secs", interval},
                      {"beat_journal", journal != beat_journals.end() ? Json(journal->second) : Json(nullptr)},
                      {"acted", acted}});
    acted_total += acted;
    std::string summary;
    for (const auto& n : notes) summary += (summary.empty() ? "" : ", ") + n;
    // An entry where nobody could be reached has no notes and leaves no gap in the joined detail.
    if (!summary.empty()) summaries.push_back(summary);
  }
  std::string detail;
  for (const auto& s : summaries) detail += (detail.empty() ? "" : "; ") + s;
  // No skip reason is set once there was a plan, even if nothing was delivered; the count of acts
  // shows that.
  return Outcome{cut(detail, kDetailCap), std::nullopt, acted_total};
}

// Runs one pass with the live dependencies and journals one tick however it ends, so a failed pass
// is visible as "unreadable" with its error and not as silence.
void run_arm(const daemon::Ctx& ctx) {
  auto outcome = run_pass(ctx.home.path(), ctx.options.workdir, live_deps());
  if (!outcome) {
    daemon_arms::journal_tick(ctx.home, "lead_wake", 0, std::string("unreadable"), cut(outcome.error(), kDetailCap),
                              kPeriod.count());
    return;
  }
  daemon_arms::journal_tick(ctx.home, "lead_wake", outcome->acted, outcome->skip_reason, outcome->detail,
                            kPeriod.count());
}

}  // namespace jiv::lead_wake
