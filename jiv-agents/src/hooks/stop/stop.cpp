/*
 * Answers a stop event with an exit code and, for a block, a message in the harness's form.
 * run_input sets the order: normalise the payload, build the Fire, give distress remedies and
 * event rules the first say, resolve a manifest, arbitrate any goal, and only then call the
 * decision engine. The engine's output goes through translate, which journals the decision,
 * releases a claim where the reason permits and runs finalize. State that outlives one stop is on
 * disk: a per-session counter of missing verdicts and a delivery marker that lets a failed
 * finalize be retried.
 */
#include "hooks/stop/stop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "claims/store/lease.h"
#include "drivers/grok/grok_store.h"
#include "fleet/build_dirs/managed.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/rules/event_rules.h"
#include "hooks/stop/delivery.h"
#include "loopcheck/engine/manifest.h"
#include "loopcheck/reads/bounded_run.h"
#include "needs/distress/distress.h"
#include "needs/distress/help_router.h"
#include "teams/lead_state/lead_state.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"
#include "registry/state/read_only.h"
#include "session/finalize/finalize.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::stop {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using goal_arbitration::emit_stop_decision;
using V = goal_arbitration::ContinuationVerdict;

namespace {

// Caps the manifest reads here at 1 MiB; the log cap below is 16 MiB and applies to the tail of
// the engine's stderr log.
constexpr size_t kManifestCap = 1u << 20;
constexpr size_t kLogCap = 16u << 20;

// Gives the same empty string for a failed read and for an empty file, so it serves only callers
// that treat a missing field as normal. Code that must tell the two apart calls safe_read
// directly.
std::string read_or_empty(const fs::path& p) {
  auto t = safe_read::read_regular(p, kManifestCap);
  return t ? std::move(*t) : std::string();
}

// The error_code overload turns a filesystem error into false, where the plain overload would
// throw out of the hook.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// canonical fails on a path that does not exist; the path then comes back as given, so callers
// still have something to work with.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

void err_line(const std::string& s) {
  std::string line = "target stop-hook: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The payload fields of a stop, after the Grok envelope has had its say.
struct StopPayload {
  std::string session_id, turn_id, transcript_path, cwd;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> goal;
  std::string text;  // what the rules and the engine are handed
};

// Tells an absent or non-string value (none) from an empty string (present). The Grok fallbacks
// depend on this: an empty sessionId is taken as it is and does not fall through to the
// environment.
std::optional<std::string> opt_str(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Grok's lowercase stop envelope; returns false when the run ends here.
bool normalize_grok_envelope(Json& payload, StopPayload& p) {
  // A payload of another shape passes untouched, with true, and keeps the fields run_input has
  // already read from it.
  if (opt_str(payload, "hookEventName") != std::optional<std::string>("stop")) return true;
  // A subagent's stop, or one without a promptId, ends run_input with exit 0 before rules,
  // manifest lookup or journaling.
  if (payload.contains("subagentType")) return false;
  if (!payload.contains("promptId")) return false;
  if (auto s = opt_str(payload, "sessionId"))
    p.session_id = *s;
  else
    p.session_id = env::nonempty("GROK_SESSION_ID").value_or("");
  if (auto c = opt_str(payload, "cwd"))
    p.cwd = *c;
  else
    p.cwd = opt_str(payload, "workspaceRoot").value_or("");
  p.last_assistant_message = opt_str(payload, "lastAssistantMessage");
  // The transcript comes from the session store, looked up by the id settled above, so that id has
  // to be fixed first. On a miss the path is cleared, and a session that still resolves to a
  // manifest later lands in unavailable_block.
  auto found = grok_store::lookup_session(grok_store::grok_sessions_root(), p.session_id);
  using K = grok_store::Lookup::Kind;
  if (found.kind == K::found) {
    p.transcript_path = found.path.string();
  } else {
    p.transcript_path.clear();
    const char* why = found.kind == K::unreadable ? "unreadable" : found.kind == K::duplicate ? "duplicate" : "none";
    err_line("grok session store read for " + p.session_id + ": " + why);
  }
  // The message is added under the snake_case key before the dump, so readers of p.text find it
  // under the name other payloads use. The replace handler matters because the default one throws
  // on invalid UTF-8.
  if (p.last_assistant_message) payload["last_assistant_message"] = *p.last_assistant_message;
  p.text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return true;
}

// Prefers the worktree's space directory and falls back to .jiv under the repository root. The
// fallback is returned without an existence check, so callers test it or read it through a
// function that tolerates a missing file.
fs::path local_manifest(const fs::path& hook_dir) {
  fs::path space = paths::worktree_space_dir(hook_dir) / "target-state.md";
  if (path_exists(space)) return space;
  return paths::worktree_repo_root(hook_dir) / ".jiv" / "target-state.md";
}

fs::path unavail_counter(const fs::path& hook_dir, const Fire& fire) {
  // file_key makes the session key fit for a file name: a key holding slashes stays a single name
  // inside the events space.
  return hook::events_space(hook_dir) / (".loop-check-unavail-" + file_key(fire.session_key));
}

// The list names the reasons that keep the claim, so an unknown reason releases it: "Budget" gives
// false, while "NoWork" or a newly introduced reason gives true.
bool releases_claim(std::string_view reason) {
  for (std::string_view kept : {"Budget", "Aborted", "NoProgress", "DonePlanned", "DoneBatched", "Interrupted",
                                "DoneUnreviewed", "DoneAwaitingMerge", "DoneAwaitingReview"})
    if (reason == kept) return false;
  return true;
}

void tail_stderr_log(const fs::path& hook_dir) {
  auto text = safe_read::read_regular_tail(hook::events_space(hook_dir) / "loop-check.stderr.log", kLogCap);
  if (!text) return;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // Splits without yielding an empty last line: "a\nb\n" and "a\nb" both give a and b. The views
  // point into the text read above, which has to outlive the printing loop.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  // Keeps the last five lines: with eight lines printing starts at index 3, and with five or fewer
  // it starts at 0.
  size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    std::fwrite(lines[i].data(), 1, lines[i].size(), stderr);
    std::fputc('\n', stderr);
  }
}

int run_owned(const Services& s, const fs::path& hook_dir, const Resolved& r, const Fire& fire,
              std::string_view manifest_text, std::string_view payload_text) {
  // The engine runs in process but takes its settings in command-line form, so parse_args checks
  // them as it would check typed words. A rejected list counts as an unavailable checker, not as
  // an allow.
  std::vector<std::string> words = {
      "loop-check",   "--driver",           r.driver, "--state",       r.manifest.string(),
      "--transcript", fire.transcript_path, "--cwd",  r.root.string(), "--hook-input-stdin"};
  auto parsed = loopcheck::args::parse_args(words);
  if (!parsed) {
    err_line("loop-check args rejected: " + parsed.error().message());
    return unavailable_block(hook_dir, fire, r.driver, "argument error");
  }
  auto [status, output] = s.decide(*parsed, payload_text);
  auto verdict = json_text::parse(text::trim(output));
  // The verdict is judged by its shape alone: a JSON object with a decision is translated even
  // when the status is not zero. The status only selects the warning once no verdict was found.
  if (verdict && verdict->is_object() && verdict->contains("decision"))
    return translate(s, hook_dir, output, r, fire, manifest_text);
  if (status != 0)
    err_line("WARNING: jiv-agents loop-check exited " + std::to_string(status) +
             " with no decision for an active session");
  else
    err_line("WARNING: jiv-agents loop-check returned unexpected output (not JSON) for an active session");
  if (!output.empty()) err_line("loop-check output: " + output);
  tail_stderr_log(hook_dir);
  return unavailable_block(hook_dir, fire, r.driver, "checker produced no verdict");
}

// Finalize of a DoneDelivery verdict, behind a preserved copy of the manifest.
int deliver(const Services& s, const fs::path& hook_dir, const Resolved& r, const Fire& fire,
            const std::string& message) {
  // A marker left by an earlier attempt is reused. Otherwise its path is derived from the
  // manifest's own text and the session, which is why an unreadable manifest blocks here.
  auto marker = delivery_pending_for(hook_dir, fire, r.manifest);
  if (!marker) {
    auto text = safe_read::read_regular(r.manifest, kManifestCap);
    if (!text) return emit_block_for_harness("generic delivery state could not be preserved; will retry");
    marker = marker_path(git_delivery_prefix(paths::worktree_repo_root(hook_dir)), retry_id_for(*text, fire));
  }
  // On a retry the resolved manifest is the marker itself, so there is nothing to copy. Otherwise
  // the copy must be complete before finalize runs, because finalize is pointed at the copy and a
  // later stop may have nothing else to retry from.
  if (!manifest_lookup::paths_eq(*marker, r.manifest)) {
    auto text = safe_read::read_regular(r.manifest, kManifestCap);
    bool ok = false;
    if (text) {
      std::error_code ec;
      fs::create_directories(marker->parent_path(), ec);
      // A failure to create the directory needs no check of its own, since this write then fails
      // too and the stop is blocked.
      ok = static_cast<bool>(atomic_file::write_file_atomic(*marker, *text, 0600));
    }
    if (!ok) return emit_block_for_harness("generic delivery state could not be preserved; will retry");
  }
  int code = s.finalize({"--state", marker->string(), "--transcript", fire.transcript_path, "--cwd", r.root.string(),
                         "--reason", "DoneDelivery"});
  // Returning here leaves the marker in place, and that is what lets the next stop find it and try
  // again.
  if (code != 0) return emit_block_for_harness("generic delivery finalization failed; will retry");
  // The marker is looked up afresh after finalize, so one that is already gone needs no removal.
  // One that cannot be removed blocks the stop, since it would otherwise set off another finalize.
  if (auto again = delivery_pending_for(hook_dir, fire, r.manifest)) {
    std::error_code ec;
    fs::remove(*again, ec);
    if (ec) return emit_block_for_harness("generic delivery retry state cleanup failed; will retry");
  }
  if (!message.empty()) err_line(message);
  return 0;
}

// A call for help in the stopping turn is journaled, and a remedy the session
// can apply itself ends the stop with it. The run is the one the decision
// journals under (the resident manifest's session identity), so the engine's
// own scan of the same turn finds the row and writes none of its own.
std::optional<std::string> distress_remedy(const fs::path& hook_dir, const Fire& fire,
                                           const std::optional<std::string>& last_message) {
  if (fire.transcript_path.empty()) return std::nullopt;
  // The session's primary id stands in until the local manifest is shown to belong to this
  // session; another resident's identity must not be journaled as the run.
  std::string run = fire.primary_id;
  std::optional<std::string> node;
  const fs::path local = local_manifest(hook_dir);
  if (resident_matches(local, fire.session_key)) {
    const std::string text = read_or_empty(local);
    node = loopcheck::settings::manifest_node(text);
    if (auto m = loopcheck::settings::parse_manifest(text); m && m->session_identity && !m->session_identity->empty())
      run = *m->session_identity;
  }
  const fs::path events = paths::events_path(hook_dir);
  const auto emitted =
      distress::scan_and_emit(events, loopcheck::default_global_events_path().value_or(events), hook_dir, run, node,
                              fire.harness, fire.transcript_path, last_message);
  // No emitted row means no remedy. When a row was emitted but its route is not InSession, the row
  // stays journaled and the stop goes on to the event rules.
  if (!emitted) return std::nullopt;
  // Timers and hand-offs are the router's business; only a remedy answers here.
  auto route = help_router::route(emitted->help_class, emitted->rung);
  if (auto* in = std::get_if<help_router::InSession>(&route)) return std::move(in->remedy);
  return std::nullopt;
}

}  // namespace

Services default_services() {
  Services s;
  s.decide = loopcheck::decide_with_payload;
  s.finalize = finalize::run_finalize;
  s.codex_goal = goal_arbitration::default_codex_goal_source();
  // Adapts the event rules' own fire type to RuleFire, so that tests can supply fires without that
  // library. A notice's title and body travel as first and second, and notify below maps them back
  // in the same order.
  s.rules = [](const fs::path& dir, std::string_view payload) {
    std::vector<RuleFire> out;
    // The stop journals its decision into the same journal after the rules.
    for (auto& f : event_rules::eval_stop(dir, payload, event_store::ThenWrite::yes)) {
      RuleFire r{f.action, f.message, std::nullopt};
      if (f.notice) r.notice = RuleFire::Notice{f.notice->title, f.notice->body, f.notice->pointer};
      out.push_back(std::move(r));
    }
    return out;
  };
  s.notify = [](const RuleFire::Notice& n) {
    event_rules::notify_operator(event_rules::Fire::Notice{n.first, n.second, n.pointer});
  };
  return s;
}

// Compares the key with the harness ids first. Once one of those is present it decides alone, and
// jiv_id or session_id is consulted only when none is.
bool resident_matches(const fs::path& manifest, std::string_view key) {
  if (key.empty()) return false;
  auto text = safe_read::read_regular(manifest, kManifestCap);
  if (!text) return false;
  if (auto resident = first_raw_field(*text, {"harness_session_id", "claude_session_id", "claude_transcript_id"})) {
    if (key == *resident) return true;
    // Accepts a key that ends in a dash and the resident id: "rollout-2025-abc" matches "abc",
    // while "xabc" does not. The size test also demands something before the dash, so "-abc"
    // fails.
    std::string tail = "-" + *resident;
    return key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
  }
  auto id = first_raw_field(*text, {"jiv_id", "session_id"});
  return id && *id == key;
}

std::optional<Resolved> resolve_across_worktrees(const fs::path& dir, const std::vector<std::string>& candidates) {
  bool any = false;
  // With only blank candidates the search ends before the repository probe and before git is
  // started.
  for (const auto& cand : candidates) any = any || !text::trim(cand).empty();
  if (!any) return std::nullopt;
  std::vector<fs::path> trees;
  // Every stop of every agent comes through here: git is asked only where a
  // repository can be, and only when there is a session to look for.
  if (paths::probe_repo(dir).kind != paths::RepoProbe::Kind::NotRepo)
    if (auto listed = manifest_lookup::git_worktree_paths(dir)) trees = std::move(*listed);
  bool listed_dir = false;
  // The starting directory is searched even when git did not list it, but then last; paths_eq
  // keeps it from being added twice.
  for (const auto& t : trees) listed_dir = listed_dir || manifest_lookup::paths_eq(t, dir);
  if (!listed_dir) trees.push_back(dir);
  // Candidates form the outer loop, so an earlier candidate found in the last worktree beats a
  // later candidate found in the first.
  for (const auto& cand : candidates) {
    if (text::trim(cand).empty()) continue;
    for (const auto& tree : trees) {
      fs::path file = tree / ".jiv" / "target-state.md";
      auto text = safe_read::read_regular(file, kManifestCap);
      if (!text) continue;
      auto id = manifest_lookup::parse_manifest_identity(*text);
      if (!id.matches(cand)) continue;
      Resolved r;
      r.driver = "target";
      // An owner_cwd recorded in the manifest takes precedence over the worktree that holds the
      // file, so root and manifest may lie in different directories.
      r.root = id.owner_cwd.empty() ? fs::path(text::utf8_lossy(tree.string())) : fs::path(id.owner_cwd);
      r.manifest = canonical_or(file);
      return r;
    }
  }
  return std::nullopt;
}

// Tries sources in a fixed order: the local manifest if this session is its resident, a matching
// manifest in a worktree, a pending delivery marker, then the registry for a lead. The first three
// give the driver "target", the last gives "lead".
std::optional<Resolved> resolve_manifest(const fs::path& hook_dir, const Fire& fire) {
  fs::path local = local_manifest(hook_dir);
  if (path_exists(local) && resident_matches(local, fire.session_key)) return Resolved{"target", hook_dir, local};
  if (auto across = resolve_across_worktrees(hook_dir, fire.raw_identity_candidates)) return across;
  // Reached when no live manifest matches, for example after the original was removed while its
  // delivery was still waiting. The marker then stands in as the manifest, which run_input
  // recognises as a retry.
  if (auto marker = delivery_pending_for(hook_dir, fire, std::nullopt)) return Resolved{"target", hook_dir, *marker};
  if (fire.session_key.empty()) return std::nullopt;
  auto registry = registry_read::load(paths::AgentsHome::from_env().registry_json());
  if (!registry) return std::nullopt;
  const std::string& key = fire.primary_id.empty() ? fire.session_key : fire.primary_id;
  const state::RegistryEntry* row = lead_state::find_by_session(registry->agents, key, fire.harness);
  // A registry row counts only while its status is live and it has a non-blank role scope, since
  // the lead manifest's path is built from that scope.
  if (!row || !lead_state::live_status(row->status)) return std::nullopt;
  if (!row->role_scope || text::trim(*row->role_scope).empty()) return std::nullopt;
  std::vector<fs::path> dirs;
  // The row's recorded directory is tried before the hook's own, so a lead that stops from
  // elsewhere is still matched to its manifest.
  if (!row->cwd.empty()) dirs.emplace_back(row->cwd);
  dirs.push_back(hook_dir);
  for (const auto& d : dirs) {
    auto path = lead_state::manifest_path(hook::events_space(d), *row->role_scope);
    if (path && is_regular(*path)) return Resolved{"lead", hook_dir, *path};
  }
  return std::nullopt;
}

// Holds the session for three stops in a row without a verdict and lets it go from the fourth on.
// The count lives in a file because each stop may be a new process; translate deletes it when a
// verdict arrives.
int unavailable_block(const fs::path& hook_dir, const Fire& fire, std::string_view driver, std::string_view reason) {
  std::error_code ec;
  fs::create_directories(hook::events_space(hook_dir), ec);
  fs::path counter = unavail_counter(hook_dir, fire);
  uint64_t count = 1;
  // A missing or unparsable counter starts again at 1, and so does one at the maximum, where
  // adding one would wrap to 0. A stored "2" gives 3 and blocks as (3/3); a stored "3" gives 4 and
  // allows.
  if (auto t = safe_read::read_regular(counter, 64))
    if (auto prev = text::parse_decimal<uint64_t>(text::trim(*t)); prev && *prev < UINT64_MAX) count = *prev + 1;
  (void)atomic_file::write_file_atomic(counter, std::to_string(count), 0600);
  hook::emit_tick(hook_dir, "blocked", "unavailable", driver, fire.session_key);
  if (count >= 4) {
    err_line(std::string(reason) + "; checker unavailable " + std::to_string(count) +
             " times; allowing stop (ship gate off for this stop)");
    emit_stop_decision(hook_dir, fire, std::nullopt, driver, "refusal", "allow", "unavailable", "");
    return 0;
  }
  emit_stop_decision(hook_dir, fire, std::nullopt, driver, "refusal", "block", "unavailable", "");
  return emit_block_for_harness("checker unavailable (" + std::to_string(count) + "/3), keeping session running");
}

int translate(const Services& s, const fs::path& hook_dir, std::string_view output, const Resolved& r, const Fire& fire,
              std::string_view manifest_text) {
  auto v = json_text::parse(text::trim(output));
  Json verdict = v && v->is_object() ? std::move(*v) : Json::object();
  std::string decision = hook::str_field(verdict, "decision");
  // A missing or non-string decision is read as "allow". run_owned already turns away output
  // without the key, so this mostly concerns a key of the wrong type or a direct call.
  if (!verdict.contains("decision") || !verdict["decision"].is_string()) decision = "allow";
  std::string reason = hook::str_field(verdict, "termination_reason");
  std::string message = hook::str_field(verdict, "message");
  std::error_code ec;
  // Any translated verdict, a block included, ends the run of unavailable stops, so the next
  // failure counts from 1.
  fs::remove(unavail_counter(hook_dir, fire), ec);
  hook::emit_tick(hook_dir, decision, reason, r.driver, fire.session_key);
  std::string klass = reason.empty() ? "live-allow" : "terminal";
  // A decision that is neither "allow" nor "block" is journaled as "refuse" but then follows the
  // allow path: "maybe" with reason "NoWork" is recorded as refuse, terminal, and is still
  // finalized.
  std::string event_decision = decision == "allow" ? "allow" : "refuse";
  if (decision == "block") {
    klass = "actionable-block";
    event_decision = "block";
  }
  emit_stop_decision(hook_dir, fire, r.manifest, r.driver, "loop_check", event_decision, klass, manifest_text);
  if (decision == "block") return emit_block_for_harness(message);
  // Without a termination reason the loop is still live, so the stop passes with claim and
  // manifest untouched.
  if (reason.empty()) {
    if (!message.empty()) err_line(message);
    return 0;
  }
  if (r.driver == "lead") {
    err_line("lead terminal (" + reason + "); the lead loop has no plan to stamp");
    return 0;
  }
  if (releases_claim(reason)) {
    // manifest_text is empty on a delivery retry, so the claim fields are then read from
    // r.manifest, which in that case is the marker's copy.
    std::string text = manifest_text.empty() ? read_or_empty(r.manifest) : std::string(manifest_text);
    std::string key = first_raw_field(text, {"target_claim_key"}).value_or("");
    std::string holder = first_raw_field(text, {"target_claim_holder"}).value_or("");
    // Only claims whose key begins with "node:" and that name a holder are released. The result is
    // dropped, so a failed release does not hold up the stop.
    if (key.rfind("node:", 0) == 0 && !holder.empty())
      (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
  }
  // Delivery goes its own way because a failed finalize there blocks and is retried; for the other
  // reasons below a failure is only noted and the stop still passes.
  if (reason == "DoneDelivery") return deliver(s, hook_dir, r, fire, message);
  int code = s.finalize({"--state", r.manifest.string(), "--transcript", fire.transcript_path, "--cwd", r.root.string(),
                         "--reason", reason});
  if (code != 0) err_line("finalize note (non-blocking): exit " + std::to_string(code));
  if (!message.empty()) err_line(message);
  return 0;
}

int run_input(const Services& s, const std::optional<std::string>& input) {
  if (!input) {
    err_line("unreadable payload; allowing");
    return 0;
  }
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  dir = canonical_or(dir);
  Json payload = hook::parse_payload(*input);
  StopPayload p;
  p.text = *input;
  p.session_id = hook::str_field(payload, "session_id");
  p.turn_id = hook::str_field(payload, "turn_id");
  p.transcript_path = hook::str_field(payload, "transcript_path");
  p.cwd = hook::str_field(payload, "cwd");
  p.last_assistant_message = opt_str(payload, "last_assistant_message");
  if (auto g = goal_arbitration::goal_payload(payload))
    p.goal = g->dump(-1, ' ', false, Json::error_handler_t::replace);
  // Has to run before the directory and the Fire are settled, because it may replace the session
  // id, transcript, cwd and message they are built from.
  if (!normalize_grok_envelope(payload, p)) return 0;
  if (!p.cwd.empty()) dir = canonical_or(p.cwd);
  const fs::path& hook_dir = dir;
  Fire fire = build_fire(p.session_id, p.transcript_path, p.turn_id, p.last_assistant_message, p.goal);

  // A remedy for a call for help comes before the rules and before the manifest lookup, so it
  // reaches visitor sessions as well.
  if (auto remedy = distress_remedy(hook_dir, fire, p.last_assistant_message)) return emit_block_for_harness(*remedy);
  auto fires = s.rules(hook_dir, p.text);
  // Notices go out in a loop of their own, so a blocking fire early in the list cannot swallow the
  // notices behind it.
  for (const auto& f : fires)
    if (f.notice) s.notify(*f.notice);
  for (const auto& f : fires)
    if (f.action == "block" || f.action == "nudge") return emit_block_for_harness(f.message);

  auto resolved = resolve_manifest(hook_dir, fire);
  if (!resolved) {
    // The line is printed only for a stop that names a session; one without an id is still
    // journaled as a visitor but leaves stderr empty.
    if (!fire.primary_id.empty()) {
      std::string tried;
      for (const auto& c : fire.raw_identity_candidates) tried += (tried.empty() ? "" : " ") + c;
      // The ids come from the harness's payload.
      std::string line = "loop-check: no manifest names session " + text::visible_controls(fire.primary_id) +
                         "; visitor allowed (tried: " + text::visible_controls(tried) + ")\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    emit_stop_decision(hook_dir, fire, std::nullopt, "visitor", "none", "allow", "visitor", "");
    return 0;
  }
  const Resolved& r = *resolved;
  auto pending = delivery_pending_for(hook_dir, fire, r.manifest);
  // When the marker was resolved in place of a manifest, both paths are equal and this stop only
  // repeats the finalize. The manifest text then stays empty and the check for another session's
  // manifest is skipped.
  bool retry = pending && manifest_lookup::paths_eq(*pending, r.manifest);
  std::string manifest_text;
  if (!retry) {
    manifest_text = read_or_empty(r.manifest);
    auto session = first_raw_field(manifest_text, {"claude_session_id", "claude_transcript_id"});
    if (!session) session = first_raw_field(manifest_text, {"harness_session_id"});
    auto base = transcript_basename(fire.transcript_path);
    // Compares the transcript's name with the session in the manifest, accepting a dashed tail as
    // resident_matches does. If either is missing nothing can be compared and the run goes on; a
    // mismatch lets the stop through without asking the engine.
    if (session && base && !base->empty()) {
      std::string tail = "-" + *session;
      bool same = *base == *session ||
                  (base->size() > tail.size() && base->compare(base->size() - tail.size(), tail.size(), tail) == 0);
      if (!same) {
        emit_stop_decision(hook_dir, fire, r.manifest, r.driver, "none", "allow", "foreign-manifest", manifest_text);
        return 0;
      }
    }
  }
  // The engine needs a transcript to judge, so its absence counts as an unavailable checker and
  // uses up one of the three holds.
  if (fire.transcript_path.empty() || !is_regular(fire.transcript_path))
    return unavailable_block(hook_dir, fire, r.driver, "no transcript for an active session");
  // Either the Fire or the manifest may mark the session as codex; that route is also given the
  // codex goal source, which the other does not take.
  bool codex = (fire.harness && *fire.harness == "codex") ||
               first_raw_field(manifest_text, {"harness"}) == std::optional<std::string>("codex");
  V verdict = codex ? goal_arbitration::arbitrate_codex_continuation(r.driver, fire, manifest_text, s.codex_goal)
                    : goal_arbitration::arbitrate_continuation(r.driver, fire, manifest_text);
  if (verdict.kind == V::Kind::delegated) {
    emit_stop_decision(hook_dir, fire, r.manifest, r.driver, "goal", "allow", "delegated-to-goal", manifest_text);
    return 0;
  }
  if (verdict.kind == V::Kind::refused) {
    emit_stop_decision(hook_dir, fire, r.manifest, r.driver, "refusal", "refuse", "refusal", manifest_text);
    return emit_block_for_harness(verdict.message);
  }
  // The target driver's loop builds with cargo in its children: they build under
  // the managed base of the checkout unless a build directory is already set.
  if (r.driver == "target") cargo_build_dirs::fill_build_dir_env(r.root);
  // A retry hands translate a ready-made DoneDelivery verdict, so the engine is not asked again
  // about work it has already judged delivered.
  if (retry)
    return translate(
        s, hook_dir,
        R"({"decision":"allow","termination_reason":"DoneDelivery","message":"retrying generic delivery finalization"})",
        r, fire, manifest_text);
  return run_owned(s, hook_dir, r, fire, manifest_text, p.text);
}

int run() { return run_input(default_services(), hook::read_stdin_exact()); }

}  // namespace jiv::stop
