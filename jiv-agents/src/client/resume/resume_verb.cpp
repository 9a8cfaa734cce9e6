/*
 * Turns the resume words into a registry row, chooses a route for the row's harness, and then
 * prints the command, wakes or respawns the session, or replaces this process with the harness
 * program. The helpers find the row and read its fields leniently; run_resume carries the decision
 * through in a fixed order. Refusals that need no reservation come first, then the gate reserves,
 * then the session claim is taken, and the chdir, journal entry and exec come last. Once the gate
 * has reserved, most failing exits pass through give_back, so its reservations do not outlive a
 * resume that did not happen.
 */
#include "client/resume/resume_verb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/text/text.h"
#include "client/verbs/client_verbs.h"
#include "client/verbs/py_text.h"
#include "client/verbs/trace_verb.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/claude_bg/claude_resume.h"
#include "drivers/codex/codex_route.h"
#include "evidence/truth_probe/truth_probe.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "loops/reentry/reentry_plan.h"
#include "registry/adopt/adopt_identity.h"
#include "registry/doors/registry_json.h"
#include "registry/identity/resolve_tier.h"
#include "resume/keeper_revival/keeper_revival.h"
#include "resume/lifecycle/lifecycle_child.h"
#include "resume/routes/pane_relaunch.h"
#include "resume/routes/resume_args.h"
#include "resume/routes/resume_gate.h"
#include "resume/routes/resume_receipt.h"
#include "resume/routes/resume_route.h"
#include "resume/routes/resume_wake.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::client_verbs::resume {
namespace fs = std::filesystem;
namespace hc = harness_capabilities;
namespace route = resume_route;
using json_text::Json;

namespace {

constexpr const char* kForm = "interactive_resume";

// A missing key, a null and a value of another type all read as absent, so an odd row does not
// throw here.
std::optional<std::string> text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty string counts as absent as well, so the fallback is used for both.
std::string nonempty_or(const Json& row, const char* key, const std::string& fallback) {
  auto v = text_of(row, key);
  return v && !v->empty() ? *v : fallback;
}

int say(int code, const std::string& line) {
  std::fprintf(stderr, "jiv agents resume: %s\n", line.c_str());
  return code;
}

// Both halves are needed to point at a pane: a non-empty session name and a pane_id that is an
// integer of zero or more. Pane 0 counts; -1 or "3" as text does not.
bool has_mux_pane(const Json& row) {
  auto mux = row.find("mux");
  if (mux == row.end() || !mux->is_object()) return false;
  auto session = mux->find("session");
  auto pane = mux->find("pane_id");
  bool named = session != mux->end() && session->is_string() && !session->get<std::string>().empty();
  bool pane_ok = pane != mux->end() &&
                 (pane->is_number_unsigned() || (pane->is_number_integer() && pane->get<std::int64_t>() >= 0));
  return named && pane_ok;
}

// Looser than has_mux_pane: the session name alone is enough, so a row can have a mux session here
// and still have no pane.
std::optional<std::string> mux_session(const Json& row) {
  auto mux = row.find("mux");
  if (mux == row.end() || !mux->is_object()) return std::nullopt;
  auto v = text_of(*mux, "session");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Folds its own copy to lower case before the shape test, so an id typed in capitals gets the same
// advice; the caller's name stays as typed.
bool lowercase_uuid_shaped(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return resume_wake::is_uuid_shaped(name);
}

// The row NAME names, or the exit code of a refusal already printed.
std::variant<Json, int> find_row(const resume_args::ResumeArgs& a, const paths::AgentsHome& home) {
  fs::path registry = home.path() / "registry.json";
  auto rows = load_registry_entries(registry);
  // An unreadable registry is reported as such and not as an unknown name, which would send the
  // user looking for the wrong cause.
  if (!rows) return say(13, "registry read failed: " + rows.error().message());
  std::optional<fs::path> child_cwd;
  if (a.cwd) child_cwd = fs::path(*a.cwd);
  auto row = resolve_entry_with_heal_scoped(*rows, a.name, registry, a.cross_project, child_cwd,
                                            lifecycle_child::token_healer());
  if (row) return std::move(*row);
  // Only when no row matched: a name shaped like a session id may belong to a session that has a
  // manifest but no row. Its identity is then stored, and the new row is used as if it had been
  // found.
  if (resolve_tier::is_session_shaped(a.name)) {
    auto manifest = manifest_lookup::find_manifest_for_session(a.name);
    if (manifest && *manifest) {
      auto adopted = adopt_identity::persist_manifest_identity(**manifest, home.path());
      if (!adopted) return say(13, "manifest adoption failed: " + adopted.error());
      return std::move(*adopted);
    }
  }
  // The hint is printed as it stands, without the usual prefix, and takes the place of the general
  // advice below.
  if (auto hint = resume_receipt::resume_hint(home.path(), a.name)) {
    std::fputs(hint->c_str(), stderr);
    return 13;
  }
  std::string advice = lowercase_uuid_shaped(a.name)
                           ? "or run `jiv agents adopt " + a.name + "` to register it first"
                           : std::string("or pass a full session id to resume an orphaned session");
  return say(13, row.error().message() + ". Use `jiv agents list` to see registered agents, " + advice + ".");
}

// A Claude row named by a second id of its own cannot be resumed under that id.
std::optional<int> second_id_refusal(const Json& row, const std::string& name) {
  auto matched = resolve_tier::entry_matched_full_id(row, name);
  auto hsid = text_of(row, "harness_session_id");
  // Nothing to refuse when the name matched no full id, when the row has no primary id to compare
  // with, or when the match is the primary itself.
  if (!matched || !hsid || hsid->empty() || *matched == *hsid) return std::nullopt;
  std::string quoted = text::debug_quoted(nonempty_or(row, "name", name));
  auto related = text_of(row, "related_session_id");
  // The two kinds of second id get different advice: a related id can be re-entered through
  // recover, while any other match is treated as a predecessor that can only seed a new session.
  if (related && !related->empty() && *related == *matched)
    return say(13, *matched + " is the related session id of claude row " + quoted +
                       ", a second valid id of the same row. Resume re-enters the primary; name the related one with "
                       "`jiv agents recover " +
                       quoted + " --session " + *matched + "`, or resume the row by name.");
  return say(13, *matched + " is a predecessor of claude row " + quoted +
                     ", and this runtime cannot restore its model or route. Seed a new session from it with `jiv "
                     "agents spawn --resume " +
                     *matched + "`, or resume the row by name.");
}

int not_on_path(const std::string& program) { return say(14, program + " CLI not on PATH"); }

}  // namespace

int run_resume(std::span<const std::string> words, const paths::AgentsHome& home) {
  auto parsed = resume_args::parse_and_validate(words);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const auto& a = std::get<resume_args::ResumeArgs>(parsed);
  const std::string& name = a.name;

  auto found = find_row(a, home);
  if (auto* code = std::get_if<int>(&found)) return *code;
  const Json row = std::move(std::get<Json>(found));

  // Falls back to provider when harness is absent or empty, so a row with only provider "codex" is
  // handled as codex.
  std::string harness = nonempty_or(row, "harness", text_of(row, "provider").value_or(""));
  if (harness == "claude")
    if (auto code = second_id_refusal(row, name)) return *code;
  auto contract_ref = hc::packaged_cache().get();
  if (!contract_ref) return say(13, "resume contract is unavailable: " + contract_ref.error().message());
  const hc::HarnessContract& contract = contract_ref->get();

  const bool pane = has_mux_pane(row);
  const std::string sid = registry_json::resume_session_id(row, harness);
  const auto chosen =
      route::resume_route(harness, text_of(row, "substrate"), pane, ::isatty(STDIN_FILENO) == 1, name, sid, contract);
  const auto* refused = std::get_if<route::Refused>(&chosen);
  // Reads through refused, so it may be called only where that pointer is known to be set.
  auto refuse_route = [&] {
    std::fprintf(stderr, "%s\n", refused->text.c_str());
    return 13;
  };
  // With a pane, the refusal also stops --print-command. Without one, the print branch runs first
  // and is handed the refused route to deal with.
  if (pane && refused) return refuse_route();
  if (a.print_command) return route::print_resume_command(name, row, harness, sid, a.cwd, home, contract, chosen);
  if (refused) return refuse_route();
  const bool client = std::holds_alternative<route::ClientResume>(chosen);
  const bool server = std::holds_alternative<route::ServerResume>(chosen);
  const bool codex_thread = harness == "codex" && std::holds_alternative<route::Terminal>(chosen);

  if (a.account && client && *a.account != text_of(row, "launch_account").value_or("")) {
    auto binding = reentry::shell_account_binding(*a.account);
    if (!binding)
      return say(13, "--account " + text::debug_quoted(*a.account) + " does not resolve: " + binding.error() +
                         ". --account never re-binds an existing row; re-spawn the worker under the account you want.");
  }

  claude_ask::ClaudeHome claude = claude_ask::ClaudeHome::from_env();
  std::string cwd;
  // A directory given on the command line wins over anything recorded; the client route then works
  // it out from the Claude home and the row, and other routes take the row's value as it is.
  if (a.cwd)
    cwd = *a.cwd;
  else if (client)
    cwd = reentry::resolve_resume_cwd(claude, text::utf8_lossy(text_of(row, "cwd").value_or("")),
                                      text::utf8_lossy(text_of(row, "claude_session_uuid").value_or("")));
  else
    cwd = text_of(row, "cwd").value_or("");
  if (cwd.empty()) return resume_gate::missing_cwd_refusal(name, sid);

  std::vector<std::string> argv;
  // Set only when the client plan names a session to resume. A client route without it is an
  // attach, which goes through neither the gate nor the session claim below.
  std::optional<std::string> session_key;
  if (client) {
    auto plan = claude_resume::claude_resume_argv(claude, row, name, truth_probe::family1_truth_state_for_resume);
    if (auto* code = std::get_if<int>(&plan)) return *code;
    auto& p = std::get<claude_resume::ResumePlan>(plan);
    argv = std::move(p.argv);
    session_key = std::move(p.session_id);
  } else {
    if (!route::interactive_resume_supported(harness))
      return say(13, "harness " + py_repr_str(harness) + " resume not supported by this jiv version.");
    // Checked only on this side, because the client route takes its id from its own plan.
    if (sid.empty())
      return say(
          13, "agent " + py_repr_str(name) + " has no recorded session_id for harness " + py_repr_str(harness) + ".");
    auto built = codex_thread ? pane_relaunch::build_resume_argv_tokens_split(harness, sid, cwd, true)
                              : pane_relaunch::build_resume_argv(harness, sid, cwd);
    // An empty command is refused here because argv[0] is read further down.
    if (!built || built->empty()) return say(13, "harness " + py_repr_str(harness) + " resume contract is invalid.");
    argv = std::move(*built);
  }

  auto codex = codex_route::resume_route(harness, row, cwd, argv);
  const auto mux = mux_session(row);
  const std::string row_name = nonempty_or(row, "name", name);

  std::optional<reentry::ReentryPlan> plan;
  if (client) {
    // The planner gets the directory settled above, so both agree even when --cwd replaced the
    // recorded one.
    auto resolved = reentry::resolve_reentry(home.path() / "registry.json", row_name,
                                             session_key ? reentry::Transition::Resume : reentry::Transition::Attach,
                                             std::nullopt, cwd);
    if (!resolved) return say(3, "refused: " + resolved.error());
    plan = std::move(*resolved);
    plan->carry_pins(argv);
  }

  auto identity =
      pane_relaunch::mesh_identity_assignments(text_of(row, "name").value_or(name), harness, text_of(row, "node"));
  // Past this point identity holds the assignments, which the server route below takes out without
  // asking again.
  if (auto* why = std::get_if<std::string>(&identity)) return say(13, *why + "; refusing an unattributable resume");

  // A server route may be finished by the wake without starting argv[0], so a missing program is
  // no refusal for it here.
  if (!server && !which_on_path(argv[0])) return not_on_path(argv[0]);
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return resume_gate::gone_cwd_refusal(cwd, name);
  // Asked before the gate, so a paused entry is turned away with nothing reserved.
  if (auto v = resume_gate::pause_refusal_for_entry(home, name, sid, row, cwd); v.refused) return v.code;

  if (client) {
    auto parked = resume_wake::parked_claude_route(
        resume_wake::ParkedInputs{harness, row, name, row_name, cwd, a.message, home.path()});
    // The parked route may complete the resume by itself; it returns before any reservation, so
    // there is nothing to give back.
    if (parked.handled) return parked.code;
  }
  // A refusal after the gate gives back the nodes it reserved, so they do not
  // stand for 15 minutes against every other session when nothing was resumed.
  // Only what this gate took goes back: a reservation it renewed is a running
  // resume's of the same session. The one exception is another live writer of
  // this session: it shares the reservations' holder.
  std::optional<resume_gate::Reservation> reserved;
  auto give_back = [&](int code) {
    // The release uses the same key the gate is given below, the plan's session or else the row's
    // id. Success, or a failure with nothing reserved, passes straight through.
    if (code != 0 && reserved) resume_gate::release_revival_claims(session_key.value_or(sid), *reserved);
    return code;
  };
  if (!client || session_key) {
    auto v = resume_gate::gate_and_reserve(home, name, session_key.value_or(sid));
    // Returned directly: reserved is not yet set, so give_back would have nothing to release.
    if (v.refused) return v.code;
    reserved = std::move(v.reserved);
  }
  // The revival gives the claims back itself: a revived session whose message
  // did not land keeps them.
  if (std::holds_alternative<route::KeeperRebind>(chosen))
    return keeper_revival::revive(
        {home.path(), row_name, harness, sid, cwd, argv, a.message, reserved.value_or(resume_gate::Reservation{})});
  // A Claude row with neither a mux session nor a session to resume is reached through the live
  // route, which ends the verb whatever its result.
  if (harness == "claude" && !mux && !session_key) {
    resume_wake::LiveInputs in;
    in.row = row;
    in.handle = name;
    in.agent_name = row_name;
    in.cwd = cwd;
    in.message = a.message;
    in.message_already_queued = a.message_already_queued;
    in.from_name = a.from_name;
    // Points at the local plan, or is null without one, so it is good only for the length of this
    // call.
    in.plan = plan ? &*plan : nullptr;
    in.agents_home = home.path();
    return give_back(resume_wake::claude_live_route(in));
  }
  if (server) {
    resume_wake::CodexInputs in{
        row, name, sid, a.message, cwd, row_name, std::get<std::vector<std::string>>(identity), home.path()};
    // A wake that did not handle the request falls through, and the resume carries on towards a
    // terminal.
    if (auto woken = resume_wake::codex_resume_wake_route(in); woken.handled) return give_back(woken.code);
  }
  if (codex_route::resume_verdict(codex, row, row_name)) return give_back(3);
  if (codex_thread) {
    auto composed = hc::compose_pre_exec(harness, kForm, std::move(argv));
    if (!composed || composed->empty())
      return give_back(say(13, "harness " + py_repr_str(harness) + " resume contract is invalid."));
    argv = std::move(*composed);
    // Composing may put another program in front, so the earlier PATH check no longer covers
    // argv[0].
    if (!which_on_path(argv[0])) return give_back(not_on_path(argv[0]));
  }
  if (session_key)
    if (auto refusal = resume_wake::acquire_resume_session_claim(*session_key)) {
      // Not sent through give_back: the other writer shares the reservations' holder, so a release
      // here would take its reservations too.
      std::fprintf(stderr, "%s\n", refusal->message.c_str());
      return refusal->code;
    }
  // By now the claim on a resumed session is held, so the respawn does not start beside another
  // writer. It also runs before this process changes directory or environment.
  if (plan && (plan->mechanism == "bg-resume" || plan->mechanism == "respawn"))
    return give_back(resume_wake::respawn_and_deliver(*plan, name, a.message, home.path()));

  // Named before the chdir, so a relative home still names the same journal after it.
  std::error_code events_ec;
  const fs::path events = fs::absolute(trace_events_path(home), events_ec);
  if (::chdir(cwd.c_str()) != 0) {
    // Saved before the message is built, as later calls may overwrite errno.
    std::string err = std::strerror(errno);
    return give_back(
        say(13, "cwd " + py_repr_str(cwd) + " for agent " + py_repr_str(name) + " is no longer reachable: " + err +
                    ". the row is the resume handle; rm deletes it and the session binding with it. rm is for a "
                    "path that is gone for good - recover the path (or rm, then `jiv agents adopt <id>` to rebind "
                    "from a live cwd) instead of clearing this refusal."));
  }
  // Written before the exec because a successful one does not return; if the exec fails, the entry
  // remains.
  agents_event::append_agents_event(events, "agent_resumed",
                                    {{"name", name}, {"provider", harness}, {"session_id", sid}, {"cwd", cwd}});
  if (plan) {
    // The environment is changed only now, after the refusals, and a planned value replaces an
    // inherited one of the same name.
    for (const auto& [k, v] : plan->env) ::setenv(k.c_str(), v.c_str(), 1);
    claude_supervisor::guard_birth_for_plan(plan->env);
  }
  // Variables are taken only from a row route that holds a CodexRoute; the other alternatives add
  // nothing.
  if (const auto* rr = std::get_if<codex_route::RowRoute>(&codex))
    if (const auto* r = std::get_if<codex_route::CodexRoute>(rr))
      for (const auto& [k, v] : r->env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> cargv;
  // These pointers refer to the strings in argv, which must not change before the exec.
  for (auto& w : argv) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execvp(cargv[0], cargv.data());
  // Reached only when the exec failed; the reservations are then given back and the verb ends with
  // exit 1.
  std::string err = std::strerror(errno);
  return give_back(say(1, "failed to exec " + argv[0] + ": " + err));
}

}  // namespace jiv::client_verbs::resume
