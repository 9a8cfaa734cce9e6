/*
 * Turns one registry row into a plan for re-entering its Claude session: the words to run, the
 * environment and the directory. The work is in resolve, which settles row, session, account, job,
 * transition, route, directory and arguments in that order; each step leans on the earlier ones,
 * and a refusal returns its message with no plan. The rows, Claude home and account binding are
 * passed in, and resolve_reentry supplies the machine's own. That outer function also writes a
 * recovered route back to the registry, once the plan has succeeded. Launching is left to the
 * caller.
 */
#include "loops/reentry/reentry_plan.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "base/text/text.h"
#include "drivers/claude/claude_adopt.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_home.h"
#include "home/paths/paths.h"
#include "loops/lead/lead_filters.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_doc.h"
#include "registry/row/row_verdict.h"
#include "resume/pin/resume_pin.h"
#include "routing/route_slot/route_recovery.h"
#include "session/lifecycle/manifest_lookup.h"
#include "spawn/gate/spawn_gate_lanes.h"

namespace jiv::reentry {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// Bytes read from the end of a transcript when looking for its working directory; older records
// are not seen.
constexpr std::size_t kTranscriptTail = 262'144;
constexpr std::size_t kStateFileCap = 1u << 20;

std::string q(std::string_view s) { return text::debug_quoted(s); }

// An unset value shows as None and a set one as Some with the quoted text, so an error message can
// tell an absent field from an empty one.
std::string shown_optional(const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : "None"; }

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The error_code overload turns a failed lookup into false instead of an exception, so an
// unreachable path simply counts as no directory.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// Claude keeps transcripts in a folder named from the working directory, so finding the session's
// file there ties the session to that directory.
bool has_transcript(const fs::path& projects, const std::string& dir, const std::string& file) {
  std::error_code ec;
  return fs::is_regular_file(projects / claude_ask::claude_cwd_slug(dir) / file, ec);
}

/// The model and effort a list of words gives, each the value after its flag (the last of each).
std::pair<std::optional<std::string>, std::optional<std::string>> axes_in(const std::vector<std::string>& argv) {
  std::optional<std::string> model, effort;
  // Stops one short of the end, so a flag that is the last word has no value and nothing is read
  // past the list.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--model") model = argv[i + 1];
    if (argv[i] == "--effort") effort = argv[i + 1];
  }
  return {model, effort};
}

/// The model and effort a session's reap receipt resumed it with (the last of each).
std::pair<std::optional<std::string>, std::optional<std::string>> receipt_resume_axes(const std::string& session) {
  auto receipt =
      receipt::read_reap_receipt(receipt::reap_receipt_path_for(paths::AgentsHome::from_env().path(), "claude", session));
  // With no readable receipt both values stay unset, and the caller then adds neither flag.
  if (!receipt) return {};
  return axes_in(receipt->resume_argv);
}

/// The shell line of a revive: run the re-launch, and on success attach to its job.
const char* const kReviveScript = "\"$@\" && exec claude attach \"$0\"";

}  // namespace

std::string_view transition_word(Transition t) {
  switch (t) {
    case Transition::Attach:
      return "attach";
    case Transition::Resume:
      return "resume";
    case Transition::Recover:
      return "recover";
    case Transition::Revive:
      return "revive";
  }
  // Reached only by a value outside the four enumerators.
  return "resume";
}

void ReentryPlan::carry_pins(std::vector<std::string>& target) const {
  // Reads the flags back out of the plan's own argv. Attach and respawn plans hold neither flag,
  // so both come out unset; a revive wrapped in a shell still works, because the scan covers all
  // the words.
  const auto [model, effort] = axes_in(argv);
  resume_pin::append_axes(target, model, effort);
}

Json ReentryPlan::to_json() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json out = Json::object();
  out["resolved"] = true;
  out["transition"] = transition_word(transition);
  out["mechanism"] = mechanism;
  out["name"] = name;
  out["jiv_id"] = opt(jiv_id);
  out["node"] = opt(node);
  out["session_id"] = session_id;
  out["short_id"] = short_id;
  out["launch_account"] = launch_account;
  out["claude_config_dir"] = opt(claude_config_dir);
  out["route_settings_path"] = opt(route_settings_path);
  out["cwd"] = cwd;
  out["substrate"] = substrate;
  // The one key left out when absent; the other optional fields are written as null.
  if (mux) out["mux"] = state::encode_mux(*mux);
  out["argv"] = argv;
  Json e = Json::object();
  for (const auto& [k, v] : env) e[k] = v;
  out["env"] = std::move(e);
  return out;
}

// Takes the part before the first dash as the job key, in lower case: "0A1B2C3D-77aa" gives
// "0a1b2c3d". Anything but exactly eight hex digits gives an empty string, which callers treat as
// having no key.
std::string derived_short_id(std::string_view session_id) {
  const std::string_view head = session_id.substr(0, session_id.find('-'));
  if (head.size() != 8) return "";
  std::string out;
  for (char c : head) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A recorded mux decides first, so a row that has one is a pane even when its host mode is
// interactive.
std::string substrate_of(const state::RegistryEntry& row) {
  if (row.mux) return "pane";
  if (row.host_mode == "interactive") return "daemon";
  return "bg";
}

// Has the shape resolve expects for its binding argument, and is what resolve_reentry passes in.
Result<std::optional<fs::path>, std::string> shell_account_binding(const std::string& account) {
  return spawn_gate_lanes::shell_account_binding(account);
}

// Looks for the directory the session really ran in, from the cheapest evidence to the widest: the
// recorded directory, then the worktrees of its repository, then every project folder that holds
// this session's transcript. If none of them settles it, the recorded path comes back unchecked,
// and resolve tests it afterwards.
std::string resolve_resume_cwd(const claude_ask::ClaudeHome& home, const std::string& recorded,
                               const std::string& session_id) {
  if (session_id.empty()) return recorded;
  const fs::path projects = home.projects_dir();
  const std::string file = session_id + ".jsonl";
  // Both halves are needed: a directory may still exist although the session's transcript was
  // filed under another one.
  if (is_dir(recorded) && has_transcript(projects, recorded, file)) return recorded;
  if (auto worktrees = manifest_lookup::git_worktree_paths(recorded))
    for (const auto& w : *worktrees)
      if (has_transcript(projects, w.string(), file)) {
        std::fprintf(stderr, "jiv agents resume: cwd resolved from the transcript's project dir (%s)\n",
                     w.string().c_str());
        return w.string();
      }
  std::vector<loop_lead::ResumeCandidate> found;
  std::error_code ec;
  // An unreadable projects folder sets ec and skips the loop. The separate code used for each
  // candidate keeps one bad file from ending the whole scan.
  for (fs::directory_iterator it(projects, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path candidate = it->path() / file;
    std::error_code fec;
    if (!fs::is_regular_file(candidate, fec)) continue;
    auto when = fs::last_write_time(candidate, fec);
    // A transcript whose time cannot be read is dated to the Unix epoch instead of being dropped,
    // so it remains a candidate.
    if (fec) when = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    found.push_back({candidate, when});
  }
  loop_lead::order_resume_candidates(found);
  for (const auto& [path, when] : found) {
    // The tail may begin in the middle of a record. That first fragment normally fails to parse
    // and is passed over like any other unusable line.
    auto tail = safe_read::read_regular_tail(path, kTranscriptTail);
    if (!tail) continue;
    std::vector<std::string_view> lines;
    std::string_view rest = *tail;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Walks from the newest record back, so the last directory the session noted wins. One that no
    // longer exists is skipped in favour of an earlier one.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto doc = json_text::parse(*it);
      if (!doc || !doc->is_object()) continue;
      auto cwd = doc->find("cwd");
      if (cwd == doc->end() || !cwd->is_string() || !is_dir(cwd->get<std::string>())) continue;
      const std::string dir = cwd->get<std::string>();
      std::fprintf(stderr, "jiv agents resume: cwd resolved from the transcript's own cwd record (%s)\n", dir.c_str());
      return dir;
    }
  }
  std::fprintf(stderr, "jiv agents resume: no transcript found under any candidate for %s; using the recorded cwd (%s)\n",
               session_id.c_str(), recorded.c_str());
  return recorded;
}

// Finds the settings path a job was started with, from the respawnFlags list in its state file. A
// list of "--model", "m", "--settings", "/a.json" gives "/a.json". Every failure, from an
// unreadable file to a missing flag, gives nothing.
std::optional<std::string> saved_job_settings(const fs::path& state_file) {
  auto text = safe_read::read_regular(state_file, kStateFileCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto flags = doc->find("respawnFlags");
  if (flags == doc->end() || !flags->is_array()) return std::nullopt;
  bool after = false;
  for (const auto& f : *flags) {
    if (after && f.is_string()) return f.get<std::string>();
    if (f == "--settings") after = true;
  }
  return std::nullopt;
}

// Builds the plan without touching the registry; a recovered route is only noted in it. The
// transition asked for may differ from the one returned, since a revive is settled by whether the
// session still runs.
Result<ReentryPlan, std::string> resolve(const std::vector<state::RegistryEntry>& rows, const std::string& name,
                                         Transition transition, const std::optional<std::string>& session,
                                         const std::optional<std::string>& cwd_override,
                                         const claude_ask::ClaudeHome& home, const AccountBinding& binding) {
  // 1-2. Exactly one row carries the name.
  if (text::trim(name, text::Blanks::Unicode).empty()) return Err(std::string("no agent named"));
  const state::RegistryEntry* row = nullptr;
  size_t count = 0;
  for (const auto& r : rows)
    if (r.name == name) {
      // Keeps the first match while the count goes on, so the ambiguity message can say how many
      // rows share the name.
      row = row ? row : &r;
      ++count;
    }
  const std::string qn = q(name);
  if (!row) return Err("no registry row named " + qn);
  if (count > 1)
    return Err("agent name " + qn + " is ambiguous across " + std::to_string(count) + " rows; name one row exactly");
  // 3. Only Claude sessions re-enter through this road.
  if (row->harness != "claude")
    return Err("row " + qn + " is a " + shown_optional(row->harness) + " row; the re-entry resolver is claude-only");

  // 4. The session and its transport key.
  const std::string primary = row->harness_session_id.value_or("");
  const std::string related = row->related_session_id.value_or("");
  std::string sid, key;
  if (session) {
    // The empty check matters because a missing id was turned into an empty string above; without
    // it an empty session would match a row that records no id.
    if (session->empty() || (*session != primary && *session != related))
      return Err("session " + q(*session) + " is not one of the ids row " + qn + " records (primary " +
                 or_dash(primary) + ", related " + or_dash(related) + ")");
    sid = *session;
    // The row's short id goes with its primary session, so for the related one the key is derived
    // from the session id itself.
    key = (sid == primary && !row->short_id.empty()) ? row->short_id : derived_short_id(sid);
  } else {
    // Only a recover refuses to choose between two ids; the other transitions take the primary
    // below.
    if (transition == Transition::Recover && !primary.empty() && !related.empty())
      return Err("row " + qn + " holds two valid session ids (" + primary + ", " + related +
                 "); name one with --session");
    sid = !primary.empty() ? primary : related;
    if (sid.empty()) return Err("row " + qn + " records no harness session id; nothing to re-enter");
    key = !row->short_id.empty() ? row->short_id : derived_short_id(sid);
  }

  // 5. A recorded route settings file must still carry its route.
  const bool row_settings = non_empty(row->route_settings_path);
  // A bad settings file ends the resolve here, for an attach as well.
  if (row_settings) JIV_TRY(route_recovery::validate_route_settings(*row->route_settings_path));

  // 6. The account's configuration directory, bound early so the job listing looks there.
  std::optional<Result<std::optional<fs::path>, std::string>> bound;
  const bool named_account = row->launch_account && *row->launch_account != "default";
  // The result has three layers: whether the binding was asked for, whether it succeeded, and
  // whether the account has a configuration directory at all.
  if (named_account) bound = binding(*row->launch_account);
  std::optional<fs::path> early_dir;
  // A failed binding is no error yet. It is judged in step 12, where an attach is let through
  // without one.
  if (bound && *bound && **bound) early_dir = ***bound;

  // 7. The job in Claude's background listing.
  claude_ask::JobListing job{claude_ask::JobListing::NotListed{}};
  // An attach needs no listing, and without a key there is nothing to look up; in both cases the
  // job stays NotListed.
  const bool looked_up = transition != Transition::Attach && !key.empty();
  if (looked_up) job = home.listed_job(key, early_dir);
  const bool listed = std::holds_alternative<claude_ask::JobListing::Listed>(job.v);
  const bool unreadable = std::holds_alternative<claude_ask::JobListing::Unknown>(job.v);

  // 8. A revive follows the row's own liveness.
  Transition effective = transition;
  if (transition == Transition::Revive) {
    // A clear verdict on the row settles the matter: live becomes an attach and dead a resume.
    // Only when it is neither does the job listing decide.
    const auto verdict = row_verdict::jiv_verdict(*row);
    if (verdict.kind == row_verdict::Kind::Live) {
      effective = Transition::Attach;
    } else if (verdict.kind == row_verdict::Kind::Dead) {
      effective = Transition::Resume;
    } else if (unreadable && !key.empty()) {
      // Without the listing there is no telling whether to attach or to launch again, so the
      // revive is refused rather than guessed.
      return Err("row " + qn + ": `claude agents --json --all` could not be read, so job " + key +
                 " cannot be told live or dead; tap again once it answers");
    } else {
      // A running job is attached to. Otherwise the transition stays Revive, which launches again
      // and then attaches.
      effective = job.is_running() ? Transition::Attach : Transition::Revive;
    }
  }
  const bool attach = effective == Transition::Attach;
  // 9.
  if (attach && key.empty())
    return Err("row " + qn + " carries no transport key (short_id) and the session id derives none; claude attach has "
               "no target");

  // 10. A row that lost its route gets it back from the transcript's birth identity.
  std::optional<route_recovery::Recovered> recovered;
  // Tried only when the row has neither a settings file nor a named account. An attach is left out
  // because it joins a job that already has its route.
  if (!attach && !row_settings && (!row->launch_account || *row->launch_account == "default")) {
    const auto pins = resume_pin::RowPins::from_json(state::encode_entry(*row));
    auto outcome = route_recovery::recover(pins, sid, home.projects_dir());
    // A refusal ends the resolve; an outcome that is neither refusal nor recovery goes on as
    // unrouted.
    if (auto* refused = std::get_if<route_recovery::Refusal>(&outcome)) return Err(refused->text);
    if (auto* r = std::get_if<route_recovery::Recovered>(&outcome)) recovered = *r;
  }

  // 11.
  std::optional<std::string> settings =
      recovered ? std::optional(recovered->route_settings_path) : row_settings ? row->route_settings_path : std::nullopt;
  const bool routed = recovered || row_settings;
  const bool off_anthropic = non_empty(row->provider) && *row->provider != "anthropic";

  // 12. The account and its configuration directory.
  std::optional<std::string> account = row->launch_account;
  // A recovered route on a row with no account is taken as the default one, which keeps it clear
  // of the refusal below.
  if (!account && recovered) account = "default";
  std::optional<fs::path> config_dir;
  if (!account) {
    if (!attach && (routed || off_anthropic))
      return Err("row " + qn + " is " + (routed ? "routed" : "on a non-Anthropic provider") +
                 " and records no launch account; re-entering it would guess a namespace - re-spawn the worker");
  } else if (*account != "default") {
    // Reuses the answer from step 6 when there is one, so the account is not bound twice.
    if (!bound) bound = binding(*account);
    if (!*bound) {
      if (!attach)
        return Err("launch account " + q(*account) + " recorded on row " + qn + " no longer resolves: " +
                   bound->error());
    } else if (!**bound) {
      if (!attach)
        return Err("launch account " + q(*account) + " on row " + qn +
                   " rides an api-key lane with no config dir; its credential cannot ride a re-entry plan - re-enter "
                   "under a config-dir lane or re-spawn the worker");
    } else {
      config_dir = ***bound;
    }
  }

  // 13. Where to launch.
  std::string cwd;
  if (cwd_override && !cwd_override->empty())
    cwd = *cwd_override;
  else
    cwd = attach ? row->cwd : resolve_resume_cwd(home, row->cwd, sid);
  // Also covers an override given by the caller and the recorded path that the search may hand
  // back unchecked.
  if (!is_dir(cwd))
    return Err("row " + qn + " cwd " + q(cwd) + " is unreachable; re-entry would launch somewhere that does not exist");

  ReentryPlan plan;
  // 14.
  if (config_dir) plan.env["CLAUDE_CONFIG_DIR"] = config_dir->string();

  // 15. The arguments of the mechanism.
  if (attach) {
    plan.mechanism = "attach";
    plan.argv = {"claude", "attach", key};
    // Joining a job still passes the route's settings file when the row has one.
    if (settings) plan.argv.insert(plan.argv.end(), {"--settings", *settings});
  } else {
    if (key.empty())
      return Err("row " + qn + " derives no claude jobId from session " + sid +
                 "; no transport key for respawn or bg-resume");
    // A listed job can be respawned as it was started, unless it ran under other settings.
    const bool same_settings =
        !settings || saved_job_settings(home.jobs_dir_for(key) / "state.json") == settings;
    // A respawn passes no settings, so it is chosen only if the plan has none or the job's saved
    // path is the same. A state file that cannot be read yields no path, which differs from a set
    // one and leads to a resume.
    if (listed && same_settings) {
      plan.mechanism = "respawn";
      plan.argv = {"claude", "respawn", key};
    } else {
      plan.mechanism = "bg-resume";
      plan.argv = {"claude", "--bg", "--resume", sid};
      if (settings) plan.argv.insert(plan.argv.end(), {"--settings", *settings});
      // The account's own directory is searched first, as that is where its sessions are kept; the
      // general home is the fallback on the next lines.
      const fs::path projects = config_dir ? *config_dir / "projects" : home.projects_dir();
      auto transcript = claude_drive::find_transcript_in(projects, sid);
      if (!transcript && config_dir) transcript = claude_drive::find_transcript_in(home.projects_dir(), sid);
      const auto pins = resume_pin::RowPins::from_json(state::encode_entry(*row));
      auto pin = resume_pin::resolve(pins, transcript, routed, sid, [](std::string_view model) {
        return claude_adopt::provider_from_route_settings(model);
      });
      // Both stay unset unless a pin or the receipt supplies them, and the resume then carries no
      // such flag. The receipt is consulted only when the refusal contains " records no model", so
      // that wording must stay in step with resume_pin.
      std::optional<std::string> model, effort;
      if (auto* p = std::get_if<resume_pin::Pin>(&pin)) {
        model = p->model, effort = p->effort;
      } else if (std::get<resume_pin::Unpinned>(pin).refusal.find(" records no model") != std::string::npos) {
        // Nothing names the model: the session's reap receipt remembers what it was resumed with.
        std::tie(model, effort) = receipt_resume_axes(sid);
      }
      // Added as separate flag and value words, the form that carry_pins later reads back.
      if (model) plan.argv.insert(plan.argv.end(), {"--model", *model});
      if (effort) plan.argv.insert(plan.argv.end(), {"--effort", *effort});
    }
    if (effective == Transition::Revive) {
      // The word after the script becomes $0 and the rest become "$@". For key 0a1b2c3d, the shell
      // might run "claude respawn 0a1b2c3d" and, if that succeeds, replace itself with "claude
      // attach 0a1b2c3d". Dropping the key would shift "claude" into $0 and break both commands.
      std::vector<std::string> wrapped = {"sh", "-c", kReviveScript, key};
      wrapped.insert(wrapped.end(), plan.argv.begin(), plan.argv.end());
      plan.argv = std::move(wrapped);
    }
  }

  // 16.
  plan.transition = effective;
  plan.name = row->name;
  plan.jiv_id = row->jiv_id;
  plan.node = row->node;
  plan.session_id = sid;
  plan.short_id = key;
  // "unknown" is left for rows with no account that were still allowed through: an attach, or an
  // unrouted session on the default provider.
  plan.launch_account = account.value_or("unknown");
  plan.claude_config_dir = config_dir ? std::optional(config_dir->string()) : std::nullopt;
  plan.route_settings_path = settings;
  plan.cwd = cwd;
  plan.substrate = substrate_of(*row);
  plan.mux = row->mux;
  if (recovered)
    plan.recovered = RecoveredRoute{recovered->requested_model, recovered->provider, recovered->route_settings_path};
  return plan;
}

// Reads the registry and resolves against the user's own Claude home. A route restored on the way
// is then saved, so that the next re-entry can find it on the row.
Result<ReentryPlan, std::string> resolve_reentry(const fs::path& registry, const std::string& name,
                                                 Transition transition, const std::optional<std::string>& session,
                                                 const std::optional<std::string>& cwd_override) {
  auto loaded = state::load_registry(registry);
  if (!loaded) return Err("registry unreadable at " + registry.string() + ": " + loaded.error().message());
  const auto home = claude_ask::ClaudeHome::from_env();
  JIV_ASSIGN_OR_RETURN(auto plan,
                       resolve(loaded->agents, name, transition, session, cwd_override, home, shell_account_binding));
  if (plan.recovered) {
    const auto& r = *plan.recovered;
    // The two structs hold their strings in different orders: provider first here, model first in
    // the plan's record. Swapping them would still compile. A failed write only prints a warning,
    // because the plan already carries the route.
    auto written = route_recovery::persist(registry, plan.session_id,
                                           route_recovery::Recovered{r.provider, r.model, r.route_settings_path});
    if (!written)
      std::fprintf(stderr, "jiv agents: restored route %s (%s); row not updated: %s\n", r.model.c_str(),
                   r.provider.c_str(), written.error().message().c_str());
    else if (*written)
      std::fprintf(stderr, "jiv agents: restored route %s (%s) from the transcript's birth identity; recorded on the row\n",
                   r.model.c_str(), r.provider.c_str());
  }
  return plan;
}

namespace {

// Accepts ASCII letters, digits and underscores with no leading digit: CLAUDE_CONFIG_DIR passes,
// while "2X", "A-B" and an empty name do not. The ranges are spelled out, so the locale has no
// say.
bool variable_name(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

// Checks a finished plan and returns a sentence naming the first problem, or nothing when it
// passes.
std::optional<std::string> plan_fault(const ReentryPlan& plan, std::string_view name) {
  constexpr const char* kProgram = "claude";
  // Compares only the first word, so a plan wrapped in a shell, as an effective revive is, gets a
  // fault here. The empty test comes first because front() needs at least one word.
  if (plan.argv.empty() || plan.argv.front() != kProgram)
    return "the re-entry plan for " + text::python_repr(name) + " runs " +
           (plan.argv.empty() ? std::string("nothing") : text::python_repr(plan.argv.front())) + ", not " + kProgram;
  for (const auto& [key, value] : plan.env)
    if (!variable_name(key))
      return "the re-entry plan for " + text::python_repr(name) + " sets " + text::python_repr(key) +
             ", which is not an environment variable name";
  return std::nullopt;
}

}  // namespace jiv::reentry
