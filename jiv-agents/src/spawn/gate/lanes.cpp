// Provider lanes: caps from configuration and the strict live count of one lane.
#include "spawn/gate/lanes.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "claims/store/claims.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/supervisor_roster.h"
#include "evidence/scrape/scrape.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/watch_expiry/watch_expiry.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/state/read_only.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/provider_cap.h"
#include "spawn/gate/spawn_gate_lanes.h"

namespace jiv::spawn_gate_lanes {

namespace fs = std::filesystem;
using agents_config::ConfigValue;

namespace {

// Lower-case ASCII only, starting with a letter: "zai" passes, "Zai" and "9x" do not. One bad name
// makes parse_caps reject the whole table.
bool valid_provider(const std::string& p) {
  if (p.empty() || p[0] < 'a' || p[0] > 'z') return false;
  for (char c : p)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Accepts 1 to 4294967295; zero, negative, larger or non-integer values give nothing, so the
// narrowing cast cannot wrap.
std::optional<std::uint32_t> positive(const ConfigValue& v) {
  auto i = v.as_integer();
  if (!i || *i <= 0 || *i > 0xffffffffll) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

LaneCaps default_caps() { return {{"zai", 5}}; }

// All or nothing: one bad entry discards the table and the caller falls back to the defaults. An
// entry is either a bare number, which is the lane cap, or a table with "lanes" and "subagents".
std::optional<LaneCaps> parse_caps(const ConfigValue& v) {
  const auto* t = v.as_table();
  if (!t) return std::nullopt;
  LaneCaps out;
  for (const auto& [provider, entry] : *t) {
    if (!valid_provider(provider)) return std::nullopt;
    if (entry.is_integer()) {
      auto cap = positive(entry);
      if (!cap) return std::nullopt;
      out[provider] = cap;
    } else if (const auto* inner = entry.as_table()) {
      // Both keys are checked before either is used, so a misspelt key rejects the configuration
      // instead of quietly lifting a cap.
      for (const auto& [k, iv] : *inner)
        if ((k != "lanes" && k != "subagents") || !positive(iv)) return std::nullopt;
      if (const auto* lanes = entry.get("lanes"))
        out[provider] = positive(*lanes);
      else
        out[provider] = provider == "zai" ? std::optional<std::uint32_t>(5) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string harness_label(const state::RegistryEntry& r) {
  if (r.harness && !r.harness->empty()) return *r.harness;
  if (!r.legacy_provider.empty()) return r.legacy_provider;
  return "unknown";
}

// Rows in other states drop out before any process or pane is looked at.
bool live_status(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Spawning || s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live || s == S::Restarting;
}

// Whether a process answers: yes, gone, or not ours to look at.
enum class Probe { Alive, Zombie, Gone, Denied };
Probe probe_pid(std::uint32_t pid) {
  // A larger value would turn negative as a pid_t, and kill takes a negative pid as a process
  // group.
  if (pid > 0x7fffffffu) return Probe::Gone;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to someone else, which callers must not read as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM ? Probe::Denied : Probe::Gone;
  // A zombie still answers kill, so it has to be told apart here or a dead worker would hold a
  // lane.
  return census::pid_is_zombie(pid) ? Probe::Zombie : Probe::Alive;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS. A command that could not
// be run or ended by SIGKILL gives nothing, so its partial output is not taken for an answer.
std::optional<std::pair<int, std::string>> run_with_budget(bounded_cmd::Command cmd) {
  auto r = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!r) return std::nullopt;
  if (r->signal() == SIGKILL) return std::nullopt;
  return std::pair<int, std::string>{r->status, std::move(r->out)};
}

}  // namespace

// The "max_lanes" key is consulted only when "provider_limits" is absent. A malformed
// "provider_limits" leads to the defaults, not to "max_lanes", and a valid table without zai
// leaves zai uncapped.
LaneCaps provider_lane_caps(const fs::path& cwd) {
  auto v = agents_config::config_lookup(cwd, {"agents", "provider_limits"});
  if (!v) v = agents_config::config_lookup(cwd, {"agents", "max_lanes"});
  if (!v) return default_caps();
  auto caps = parse_caps(*v);
  return caps ? *caps : default_caps();
}

// Nothing means uncapped, whether the provider is missing or its entry has no lane value.
std::optional<std::uint32_t> provider_lanes_cap(const fs::path& cwd, const std::string& provider) {
  auto caps = provider_lane_caps(cwd);
  auto it = caps.find(provider);
  return it == caps.end() ? std::nullopt : it->second;
}

// The zai default of 1 applies only while "provider_limits" is absent altogether; once that table
// exists, a provider it does not give a subagent cap has none.
std::optional<std::uint32_t> provider_subagents_cap(const fs::path& cwd, const std::string& provider) {
  auto v = agents_config::config_lookup(cwd, {"agents", "provider_limits"});
  if (!v) return provider == "zai" ? std::optional<std::uint32_t>(1) : std::nullopt;
  const auto* entry = v->get(provider);
  if (!entry) return std::nullopt;
  const auto* sub = entry->get("subagents");
  return sub ? positive(*sub) : std::nullopt;
}

// An empty journal means no worker is seen as waiting, so a failed read makes the lane look
// fuller, not emptier. The path guard returns early for a relative path with fewer than two
// directories above the file, such as "home/registry.json".
std::string read_questions_journal(const fs::path& registry, std::vector<std::string>& warnings) {
  auto home = registry.parent_path();
  if (home.empty() || home.parent_path().empty()) return "";
  auto t = event_store::journal_text_checked(
      provider_cap::questions_path(home),
      event_store::EventQuery::of_types({"operator_question", "operator_question_closed"}));
  if (!t) {
    warnings.push_back("operator questions unreadable (" + t.error().message() + "); waiting workers counted");
    return "";
  }
  return *t;
}

// Maps the ids of watched workers to what blocks them. When the evidence cannot be read the map is
// empty and those workers count as live, with a warning.
std::map<std::string, std::string> watched_ids(const fs::path& registry, std::vector<std::string>& warnings) {
  fs::path home = registry.parent_path();
  if (home.empty()) return {};
  auto evidence = watch_expiry::read_evidence_since(home, watch_expiry::now_ms(), watch_expiry::kGateLookbackMs);
  if (!evidence) {
    warnings.push_back(fmt::format("watch idles unreadable ({}); watched workers counted", evidence.error()));
    return {};
  }
  return watch_expiry::watch_blockers(*evidence);
}

// Maps a row's name to the open question it waits on. The journal is read through first and the
// rows matched afterwards, so a question counts as open only if no closing event for it occurs
// anywhere in the text.
std::map<std::string, std::string> awaiting_operator(const std::vector<state::RegistryEntry>& rows,
                                                     const std::string& journal) {
  struct Open {
    std::string id;
    std::optional<std::string> session, asker;
  };
  std::vector<Open> open;
  std::set<std::string> closed;
  std::string_view rest(journal);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unterminated last line
    // is still read.
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A cheap filter before the JSON parse; the exact type is tested below, since the words may
    // also occur inside other data.
    if (line.find("operator_question") == std::string_view::npos) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    std::string type = v->contains("type") && (*v)["type"].is_string() ? (*v)["type"].get<std::string>() : "";
    json_text::Json data = v->contains("data") && (*v)["data"].is_object() ? (*v)["data"] : json_text::Json::object();
    if (!data.contains("question_id") || !data["question_id"].is_string()) continue;
    auto id = data["question_id"].get<std::string>();
    if (type == "operator_question_closed") {
      closed.insert(id);
    } else if (type == "operator_question") {
      Open q{id, std::nullopt, std::nullopt};
      if (data.contains("session_id") && data["session_id"].is_string())
        q.session = data["session_id"].get<std::string>();
      if (data.contains("asker") && data["asker"].is_string()) q.asker = data["asker"].get<std::string>();
      open.push_back(std::move(q));
    }
  }
  std::map<std::string, std::string> out;
  auto projects = claude_drive::claude_projects_dir();
  for (const auto& row : rows) {
    if (harness_label(row) != "claude" || !row.harness_session_id || row.harness_session_id->empty()) continue;
    const std::string& sid = *row.harness_session_id;
    // Eight characters, unless the ninth byte sits inside a character.
    std::string key = sid.size() < 8 || (sid.size() > 8 && (static_cast<unsigned char>(sid[8]) & 0xC0) == 0x80)
                          ? lower(sid)
                          : lower(sid.substr(0, 8));
    for (const auto& q : open) {
      if (closed.count(q.id)) continue;
      // A recorded session decides alone, and the asker is compared only when there is none. For
      // session "0A1B2C3D-..." the asker must read "0a1b2c3d" in any letter case.
      bool match = q.session ? iequal(*q.session, sid) : (q.asker && lower(*q.asker) == key);
      if (!match) continue;
      auto transcript = claude_drive::find_transcript_in(projects, sid);
      std::error_code ec;
      // No transcript, or one whose time cannot be read, is no proof of waiting, so the row stays
      // out of the result and is counted.
      if (transcript) {
        auto mtime = fs::last_write_time(*transcript, ec);
        if (!ec) {
          auto age = fs::file_time_type::clock::now() - mtime;
          // The transcript must have been quiet for 15 minutes: written 899 seconds ago, the
          // worker still occupies its lane despite the open question.
          if (age >= std::chrono::seconds(900)) out[row.name] = q.id;
        }
      }
      // The first open match in journal order settles the row, even if its transcript turned out
      // to be too recent.
      break;
    }
  }
  return out;
}

std::map<std::string, std::string> read_awaiting_operator(const fs::path& registry,
                                                          const std::vector<state::RegistryEntry>& rows,
                                                          std::vector<std::string>& warnings) {
  return awaiting_operator(rows, read_questions_journal(registry, warnings));
}

// Asks about the one pane first and falls back to the server's listing when the exit code settles
// nothing. A first command that gives no answer at all is Unknown at once, without trying the
// listing.
PaneLiveness mux_pane_alive(const std::string& server, std::uint64_t pane) {
  auto jiv = scrape::jiv_bin();
  auto wait = run_with_budget(
      bounded_cmd::Command(jiv, {"mux", "pane", "wait", "--server", server, std::to_string(pane), "--timeout", "0"}));
  if (!wait) return PaneLiveness::Unknown;
  if (WIFEXITED(wait->first)) {
    int code = WEXITSTATUS(wait->first);
    // Both 0 and 11 show that the pane is there and 12 that it is not; other codes go on to the
    // listing.
    if (code == 0 || code == 11) return PaneLiveness::Alive;
    if (code == 12) return PaneLiveness::Gone;
  }
  auto panes = scrape::mux_pane_ls(jiv, server);
  // An empty listing is no evidence that this pane is gone.
  if (!panes || panes->empty()) return PaneLiveness::Unknown;
  for (const auto& p : *panes)
    if (p.pane_id == pane) return PaneLiveness::Alive;
  // Reached only with a non-empty listing that lacks the pane, which is evidence enough.
  return PaneLiveness::Gone;
}

// Counts worker reservations that hold a lane but have no counted or held row yet. A missing or
// unreadable claim store adds nothing, while a corrupted reservation is an error because its
// provider cannot be known.
Result<SlotClaimCount, std::string> provider_live_slot_claims(const std::string& provider,
                                                              const std::vector<std::string>& counted,
                                                              const std::optional<std::string>& own_reservation,
                                                              std::vector<std::string>& warnings) {
  SlotClaimCount out;
  auto root = claims_root::global_claims_root();
  if (!root) return out;
  auto dir = claims::claims_dir_for(root);
  if (!dir) return out;
  auto rows = claim_store::records_in(*dir, std::string_view("worker:"), true);
  if (!rows) return out;
  std::set<std::string> names(counted.begin(), counted.end());
  for (const auto& row : *rows) {
    // Drops the seven characters of "worker:", so "worker:par-1" becomes "par-1", the form used
    // for row names.
    std::string name = row.key.substr(7);
    // A worker with both a row and a reservation would otherwise take two lanes.
    if (names.count(name)) continue;
    auto [state, rec] = claims::status(row.key, root);
    if (state == claims::ClaimState::Free || state == claims::ClaimState::Stale) continue;
    if (state == claims::ClaimState::Corrupted) return Err("worker reservation " + row.key + " is corrupted");
    if (!rec) continue;
    // The asking spawn must not be blocked by its own reservation, but it is left out only while
    // the record still carries "reserved_by".
    if (own_reservation && *own_reservation == name && rec->metadata.contains("reserved_by")) continue;
    auto mp = rec->metadata.find("model_provider");
    if (mp == rec->metadata.end() || !mp->is_string()) {
      warnings.push_back("live worker reservation " + row.key + " was minted without model_provider; skipping");
      continue;
    }
    auto p = mp->get<std::string>();
    // Reservations marked uncapped, or held for another provider, take no lane here.
    if (p.empty() || p == "__uncapped__" || p != provider) continue;
    // An expiry of 0 stands for a claim that records none.
    out.claims.emplace_back(name, rec->expires_at.value_or(0));
    ++out.count;
  }
  return out;
}

// Strict count: where a process or pane cannot be judged it returns an error rather than a guess.
// Rows of the provider are split into held ones, which are waiting or watched, and live ones,
// which are proven to be running; reservations not covered by either are then added.
Result<LaneReading, std::string> provider_live_count_with_questions(const fs::path& registry,
                                                                    const std::string& provider,
                                                                    const std::string& journal,
                                                                    const std::map<std::string, std::string>& watched,
                                                                    const std::optional<std::string>& own_reservation,
                                                                    std::vector<std::string>& warnings) {
  auto reg = registry_read::load(registry);
  if (!reg) return Err("jiv registry unreadable: " + reg.error().message());
  std::vector<state::RegistryEntry> live, rows;
  for (const auto& r : reg->agents)
    if (live_status(r.status)) live.push_back(r);
  std::map<std::pair<std::string, std::string>, std::size_t> unstamped;
  for (const auto& r : live) {
    // A live row without a provider cannot be charged to any lane, so it is only reported, grouped
    // by harness and origin. Rows of operator origin are left out of the warning.
    if ((!r.provider || r.provider->empty()) && r.origin.value_or("") != "operator")
      ++unstamped[{harness_label(r), r.origin.value_or("unknown")}];
    if (r.provider && *r.provider == provider) rows.push_back(r);
  }
  for (const auto& [k, n] : unstamped)
    warnings.push_back(fmt::format("{} live row(s) were minted without a provider stamp (harness={}, origin={})", n,
                                   k.first, k.second));
  auto waiting = awaiting_operator(rows, journal);
  std::map<std::string, std::string> watched_rows;
  for (const auto& r : rows) {
    // The session_id stands in only when no harness session id is set.
    const auto& id = r.harness_session_id ? r.harness_session_id : r.session_id;
    if (id && watched.count(*id)) watched_rows[r.name] = watched.at(*id);
  }
  // Background workers are confirmed only through the Claude daemon's roster.
  std::set<std::string> bg, confirmed;
  for (const auto& r : rows)
    if (!r.pid && harness_label(r) == "claude" && !r.short_id.empty()) bg.insert(r.short_id);
  if (!bg.empty()) {
    // An unreadable roster confirms no worker.
    auto roster = claude_roster::ClaudeRoster::load_default().value_or(claude_roster::ClaudeRoster{});
    std::set<std::string> unreadable;
    for (const claude_roster::RosterWorker& w : roster.workers_deduped()) {
      // Roster ids are cut at the first dash to compare with short_id: "0a1b2c3d-44" gives
      // "0a1b2c3d". Pids 0 and 1 are passed over, since kill would take 0 as the caller's own
      // process group.
      auto prefix = w.session_id.substr(0, w.session_id.find('-'));
      if (!bg.count(prefix) || !w.pid || *w.pid <= 1) continue;
      auto p = probe_pid(*w.pid);
      if (p == Probe::Alive)
        confirmed.insert(prefix);
      else if (p == Probe::Denied)
        unreadable.insert(prefix);
    }
    std::string list;
    // A worker that may not be probed matters only if no other roster entry with the same prefix
    // was found alive.
    for (const auto& u : unreadable)
      if (!confirmed.count(u)) list += (list.empty() ? "\"" : ", \"") + u + "\"";
    if (!list.empty()) return Err("process incarnation unreadable for bg worker(s) [" + list + "]");
  }
  LaneReading out;
  // Turns pane liveness into yes or no, and makes both a row without a pane and an unknown answer
  // an error, so that neither passes for a free lane.
  auto pane_check = [&](const state::RegistryEntry& r) -> Result<bool, std::string> {
    if (!r.mux) return Err("process incarnation token missing for " + r.name);
    switch (mux_pane_alive(r.mux->session, r.mux->pane_id)) {
      case PaneLiveness::Alive:
        return true;
      case PaneLiveness::Gone:
        return false;
      case PaneLiveness::Unknown:
        break;
    }
    return Err("pane liveness unreadable for " + r.name);
  };
  for (const auto& r : rows) {
    // Held rows are taken out before any probing, so an unreadable process behind one cannot fail
    // the count. Waiting on a question takes precedence over a watch.
    if (auto w = waiting.find(r.name); w != waiting.end()) {
      out.held.emplace_back(r.name, w->second);
      continue;
    }
    if (auto w = watched_rows.find(r.name); w != watched_rows.end()) {
      out.held.emplace_back(r.name, "watch:" + w->second);
      continue;
    }
    bool counted = false;
    // Such pids name no worker, and 0 must not reach kill; the row is not counted, even if it has
    // a pane.
    if (r.pid && *r.pid < 2) {
      counted = false;
    } else if (r.pid && r.pid_start_time) {
      auto p = probe_pid(*r.pid);
      if (p == Probe::Denied) return Err("process incarnation unreadable for " + r.name);
      if (p == Probe::Alive) {
        auto start = census::start_time_micros(*r.pid);
        if (!start) return Err("process incarnation unreadable for " + r.name);
        // Pids are reused, so a living process is this worker only if its start time equals the
        // recorded one. A mismatch means the worker has ended and frees the lane.
        counted = *start == *r.pid_start_time;
      }
    } else if (r.pid) {
      auto p = probe_pid(*r.pid);
      // Without a recorded start time the pid may belong to a stranger, so the pane has to confirm
      // the worker. Being denied access still shows that some process exists.
      if (p == Probe::Alive || p == Probe::Denied) {
        JIV_ASSIGN_OR_RETURN(counted, pane_check(r));
      }
    } else if (r.mux) {
      JIV_ASSIGN_OR_RETURN(counted, pane_check(r));
    } else {
      // With neither pid nor pane, only the roster check above can show that the worker runs.
      counted = !r.short_id.empty() && confirmed.count(r.short_id);
    }
    if (counted) out.live.push_back(r.name);
  }
  std::vector<std::string> names = out.live;
  // Held names go in as well, or their reservations would bring back the lanes that holding them
  // has just freed.
  for (const auto& [n, _] : out.held) names.push_back(n);
  JIV_ASSIGN_OR_RETURN(auto slots, provider_live_slot_claims(provider, names, own_reservation, warnings));
  out.slot_claims = std::move(slots.claims);
  // Held rows are reported but not counted: two live rows, one held row and one separate
  // reservation make 3.
  out.count = out.live.size() + slots.count;
  return out;
}

// Reads the questions and the watch evidence afresh for a single lane; a caller with several lanes
// reads them once and calls the function above directly.
Result<LaneReading, std::string> provider_live_count(const fs::path& registry, const std::string& provider,
                                                     const std::optional<std::string>& own_reservation,
                                                     std::vector<std::string>& warnings) {
  auto journal = read_questions_journal(registry, warnings);
  auto watched = watched_ids(registry, warnings);
  return provider_live_count_with_questions(registry, provider, journal, watched, own_reservation, warnings);
}

// Each capped provider ends up with either a count or an error, never both, so one unreadable lane
// does not hide the others. The journal and watch evidence are read once and shared by all lanes.
json_text::Json vendor_lane_readings(const fs::path& cwd, const std::optional<fs::path>& registry) {
  using json_text::Json;
  Json caps = Json::object(), counts = Json::object(), errors = Json::object();
  std::vector<std::string> warnings;  // the readings carry no warnings
  std::string journal;
  std::map<std::string, std::string> watched;
  // A registry this build cannot read right counts nothing for any lane.
  const bool schema_refused = registry && check_registry_schema(*registry, warnings).has_value();
  if (registry && !schema_refused) {
    journal = read_questions_journal(*registry, warnings);
    watched = watched_ids(*registry, warnings);
  }
  for (const auto& [provider, cap] : provider_lane_caps(cwd)) {
    // Uncapped providers appear in none of the three maps.
    if (!cap) continue;
    caps[provider] = *cap;
    if (!registry) {
      errors[provider] = "jiv registry home unavailable";
      continue;
    }
    if (schema_refused) {
      errors[provider] = "spawn-gate registry schema refused";
      continue;
    }
    // No reservation is passed as the caller's own, since nothing is being spawned here, so
    // pending spawns are counted too.
    auto reading = provider_live_count_with_questions(*registry, provider, journal, watched, std::nullopt, warnings);
    if (reading)
      counts[provider] = reading->count;
    else
      errors[provider] = reading.error();
  }
  return Json{{"vendor_caps", std::move(caps)}, {"vendor_counts", std::move(counts)},
              {"vendor_count_errors", std::move(errors)}};
}

}  // namespace jiv::spawn_gate_lanes
