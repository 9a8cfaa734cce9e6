/*
 * Puts the user's terminal on a named agent's session, or refuses with a printed reason.
 * run_attach_with checks the words, resolves the registry row and then tries the routes in a fixed
 * order: the mux portal, the Claude arm, the form declared in the harness contract, the pi arm,
 * and last a refusal worded from the capability table. A route that passes hands the row to the
 * next one; any other answer ends the verb with its exit code. Launches, claim lookups and the
 * terminal check go through AttachSeams so they can be replaced.
 */
#include "resume/attach/attach.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "claims/store/lease.h"
#include "client/verbs/client_verbs.h"
#include "client/verbs/py_text.h"
#include "client/verbs/trace_verb.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/claude_bg/claude_resume.h"
#include "drivers/pi/pi.h"
#include "evidence/scrape/scrape.h"
#include "evidence/truth_probe/truth_probe.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "loops/reentry/reentry_plan.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "resume/lifecycle/lifecycle_child.h"
#include "resume/routes/resume_wake.h"

namespace jiv::attach {
namespace fs = std::filesystem;
using json_text::Json;
using client_verbs::py_repr_str;
namespace hc = harness_capabilities;

namespace {

constexpr const char* kForm = "interactive_attach";
// The portal is a short exchange with the mux server that prints where the
// terminal landed; it never holds the terminal itself.
constexpr uint64_t kPortalSecs = 60;

// Messages go to stderr, which leaves stdout to the portal's own output.
void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::optional<std::string> text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  // A value of another type, such as null or a number, is treated as if the key were missing.
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, mistyped and empty values all come back as an empty string, so callers need only one
// test.
std::string nonempty_text(const Json& row, const char* key) { return text_of(row, key).value_or(""); }

void journal(const fs::path& events, std::string_view type, const agents_event::Fields& fields) {
  agents_event::append_agents_event(events, type, fields);
}

void refused(const fs::path& events, const std::string& name, const std::string& provider, const std::string& reason,
             agents_event::Fields more = {}) {
  agents_event::Fields f{{"name", name}, {"provider", provider}, {"reason", reason}};
  // Extra fields follow the three fixed ones, so each refusal event starts with name, provider and
  // reason.
  for (auto& kv : more) f.push_back(std::move(kv));
  journal(events, "agent_attach_refused", f);
}

// The exit code a waited child leaves to the verb: its own, 1 after a signal.
int exit_of(const ChildEnd& end) { return end.code.value_or(1); }

// ---- the mux thread portal ----

enum class PortalEnd { attached, go_on, exit };

struct PortalAnswer {
  PortalEnd end = PortalEnd::go_on;
  int code = 0;
};

PortalAnswer try_portal(const std::string& name, const std::string& harness, const fs::path& events,
                        const AttachSeams& seams) {
  auto run = seams.portal(name);
  // No run at all is no verdict on the row, so the harness arms still get their turn.
  if (!run) return {};
  if (run->status == 0) {
    std::fwrite(run->out.data(), 1, run->out.size(), stdout);
    std::fflush(stdout);
    journal(events, "agent_attached",
            {{"name", name}, {"provider", harness.empty() ? "claude" : harness}, {"route", "mux-thread-pane"}});
    return {PortalEnd::attached, 0};
  }
  // A jiv without the portal, or a row it does not serve: the arms decide.
  if (run->status == 2 || run->status == 20 || run->status == 24) return {};
  // The portal's error text is preferred, with its normal output as the fallback. Either goes to
  // stderr, since this is a failure.
  const std::string& shown = run->err.empty() ? run->out : run->err;
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  // Claude has an arm of its own to fall back on, so the failure is only journaled. For any other
  // harness it is final: a portal status of 3 ends the verb with 3, while a Claude row goes on.
  if (harness == "claude") {
    refused(events, name, harness, "portal-reach-refused");
    return {};
  }
  return {PortalEnd::exit, run->status};
}

// ---- the Claude arm ----

int claude_arm(const Json& row, const std::string& name, const paths::AgentsHome& home, const fs::path& events,
               const AttachSeams& seams) {
  const std::string short_id = nonempty_text(row, "short_id");
  if (short_id.empty()) {
    say("registry entry " + py_repr_str(name) + " has no short id on file; cannot attach.");
    return 12;
  }
  // Asked before the PATH check and the plan, so a row that gets a pointer is answered without
  // anything being launched.
  if (auto pointer = seams.pointer(row, name)) {
    say(*pointer);
    refused(events, name, "claude", "exited-revivable-pointer");
    return 13;
  }
  if (!client_verbs::which_on_path("claude")) {
    say("claude CLI not on PATH");
    return 14;
  }
  auto planned = seams.plan(home.path() / "registry.json", name);
  // A plan can fail to be made, or be made and carry a fault. Both end up in `refusal`, so once
  // the check below has passed, `planned` is known to hold a usable plan.
  std::optional<std::string> refusal;
  if (!planned)
    refusal = planned.error();
  else
    refusal = reentry::plan_fault(*planned, name);
  if (refusal) {
    say("jiv agents attach: refused: " + *refusal);
    refused(events, name, "claude", "reentry-plan-refused", {{"detail", *refusal}});
    return 3;
  }
  const reentry::ReentryPlan& plan = *planned;
  // Runs only for a plan that passed its fault check, and before the launch that uses the same
  // plan's environment.
  seams.guard_birth(plan);
  std::vector<std::pair<std::string, std::string>> env(plan.env.begin(), plan.env.end());
  std::optional<fs::path> cwd;
  std::error_code ec;
  // A recorded directory that is gone does not stop the attach; the launch simply gets no cwd. The
  // pi arm refuses in that case, because there the directory is part of the session's identity.
  if (!plan.cwd.empty() && fs::is_directory(plan.cwd, ec)) cwd = fs::path(plan.cwd);
  ChildEnd end = seams.run(plan.argv, cwd, env);
  // `missing` must be tested before `error`: the production launcher sets both when the program is
  // not found, and the other order would exit 1 instead of 14.
  if (end.missing) {
    say("claude CLI not on PATH");
    return 14;
  }
  if (!end.error.empty()) {
    // A failed launch is journaled under the same event type as a success. The null exit and the
    // error fields tell the two apart.
    journal(events, "agent_attached",
            {{"name", name},
             {"provider", "claude"},
             {"short_id", short_id},
             {"claude_exit", nullptr},
             {"error", end.error},
             {"error_type", "OSError"}});
    say("claude attach failed: " + end.error);
    return 1;
  }
  // A nonzero exit still counts as an attach, because the child did run; its code is both
  // journaled and returned.
  journal(events, "agent_attached",
          {{"name", name}, {"provider", "claude"}, {"short_id", short_id}, {"claude_exit", exit_of(end)}});
  return exit_of(end);
}

}  // namespace

// An empty answer passes the row to the next arm, and a number is final. On success the function
// does not return at all, because the harness program replaces this process.
Handled attach_via_declared_form(const std::string& harness, const Json& row, const std::string& name,
                                 const fs::path& events, const AttachSeams& seams) {
  if (!client_verbs::is_interactive_thread_row(row)) return std::nullopt;
  auto contract_ref = hc::packaged_cache().get();
  if (!contract_ref) return std::nullopt;
  const hc::HarnessContract& contract = contract_ref->get();
  auto render = [&](std::optional<std::string_view> sid, std::optional<std::string_view> short_id) {
    return contract.render_session_argv_composed(harness, kForm, sid, short_id, true);
  };
  // Placeholder ids ask whether the harness declares this form at all. Without the probe, a
  // harness that lacks the form would be told its session id is missing instead of getting the
  // capability refusal.
  if (!render("probe-session", std::nullopt) && !render(std::nullopt, "probeid")) return std::nullopt;

  const auto sid = text_of(row, "harness_session_id");
  const auto short_id = text_of(row, "short_id");
  // The full session id is tried first and the short id only when that yields no command. A row
  // holding just a short id is thus still attachable if the contract can render one.
  auto argv = render(sid ? std::optional<std::string_view>(*sid) : std::nullopt, std::nullopt);
  if (!argv || argv->empty())
    argv = render(std::nullopt, short_id ? std::optional<std::string_view>(*short_id) : std::nullopt);
  if (!argv || argv->empty()) {
    say(harness + " worker " + py_repr_str(name) +
        " has no session id on file yet; nothing to attach to. Follow it instead: jiv agents peek " + name +
        " --follow");
    refused(events, name, harness, "no-session-id-yet");
    return 13;
  }
  const std::string& program = argv->front();
  if (!client_verbs::which_on_path(program)) {
    say(program + " not on PATH");
    return 14;
  }
  // The launched program draws on this terminal, so a script or pipe is refused before the exec
  // event is written.
  if (!seams.stdin_is_tty()) {
    say("attach needs a terminal (" + harness +
        " draws its own interface, and jiv never renders one). From a script, read instead: jiv agents peek " +
        name + " --follow");
    refused(events, name, harness, "no-tty");
    return 13;
  }
  // Written before the exec because nothing after a successful one runs. It records the attempt,
  // hence its own event type.
  journal(events, "agent_attach_exec", {{"name", name}, {"provider", harness}, {"session_id", sid.value_or("")}});
  std::optional<fs::path> cwd;
  if (auto c = text_of(row, "cwd"); c && !c->empty()) cwd = fs::path(*c);
  // Coming back from this call means the exec failed, so there is no success branch.
  const std::string error = seams.exec(*argv, cwd);
  say("jiv agents attach: failed to exec " + program + ": " + error);
  return 1;
}

AttachRefusal attach_table_refusal(const std::string& harness, const std::string& name) {
  // Stays `unmeasured` when the contract cannot be loaded or does not list the harness.
  std::string state = "unmeasured";
  if (auto contract = hc::HarnessContract::packaged()) {
    auto it = contract->harness.find(harness);
    if (it != contract->harness.end()) state = std::string(hc::feature_state(it->second, "attach"));
  }
  const std::string label = harness.empty() ? "an undeclared harness" : harness;
  // Native has an arm, the portal, which has already passed on this row by now. The advice is
  // therefore to start a server, and the exit code is 24 instead of 13.
  if (state == "native")
    return {"attach-lane-no-server", 24,
            "attach to " + py_repr_str(name) + " (" + label +
                "): the capability row records features.attach = \"native\", and the wired arm is the daemon-kept "
                "lane (the mux thread portal), but this row declares no attachable thread of its own and no live mux "
                "server answered. Start one with 'jiv mux serve' and retry; 'jiv agents logs " +
                name + " --follow' shows live output meanwhile."};
  // Any state other than absent and capable gets the last wording. The raw state still reaches the
  // reason, so `capable` gives `features-attach-capable`.
  std::string why = state == "absent"    ? "has no attachable session"
                    : state == "capable" ? "can hold a live session, but jiv has wired no attach arm for it"
                                         : "has not had attach reachability measured";
  std::string fix = harness.empty() ? "Re-register the row with its harness ('jiv agents register')"
                                    : "Settle the row with 'jiv agents harness probe " + harness + "'";
  return {"features-attach-" + state, 13,
          "attach to " + py_repr_str(name) + " (" + label + ") is refused: its capability row records features.attach = \"" +
              state + "\" - it " + why + ". " + fix + ". 'jiv agents logs " + name +
              " --follow' still shows live output."};
}

Handled attach_pi_session(const Json& row, const std::string& name, const fs::path& events,
                          const AttachSeams& seams) {
  const std::string sid = nonempty_text(row, "harness_session_id");
  // Without a session id this arm has nothing to join, so the row falls through to the table
  // refusal. Past this point each path returns a code.
  if (sid.empty()) return std::nullopt;
  const std::string quoted = "\"" + name + "\"";
  const std::string cwd = nonempty_text(row, "cwd");
  if (cwd.empty()) {
    say("jiv agents attach: registry row " + quoted +
        " records no cwd, and a pi session is the pair (cwd, session id). Attaching from the wrong directory would "
        "CREATE a second session under this id rather than joining the live one, so this is refused.");
    refused(events, name, "pi", "pi-row-has-no-cwd");
    return 13;
  }
  if (!client_verbs::which_on_path("pi")) {
    say("pi CLI not on PATH");
    return 14;
  }
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable path counts as gone and is refused.
  if (!fs::is_directory(cwd, ec)) {
    say("jiv agents attach: the cwd recorded for " + quoted + " is gone: " + cwd +
        ". A pi session is the pair (cwd, session id), so there is nothing here to attach to.");
    refused(events, name, "pi", "pi-row-cwd-missing", {{"detail", cwd}});
    return 13;
  }
  // The lookup result is passed to the duplicate check, which refuses when the pair of directory
  // and session id does not name one session to resume.
  const auto lookup = pi::lookup_sessions(cwd, sid);
  if (auto dup = pi::duplicate_resume_refusal(cwd, sid, lookup)) {
    say("jiv agents attach: " + *dup);
    refused(events, name, "pi", "pi-session-id-ambiguous", {{"session_id", sid}});
    return 13;
  }
  // The claim store keeps its keys escaped, so the directory inside this key
  // names no path of its own.
  auto [state, record] = seams.claim(pi::create_claim_key(cwd, sid));
  // A suspect claim blocks as a live one does: if its holder is still creating the session,
  // attaching now would make a second one. The check comes right before the launch to keep that
  // window short.
  if (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) {
    const std::string holder = record && !record->holder.empty() ? record->holder : "an unnamed holder";
    say("jiv agents attach: a pi session CREATE is in flight for \"" + sid + "\" in " + cwd + ", held by " + holder +
        ". pi writes its session file at the first turn ATTEMPT, so the store cannot tell a session being made right "
        "now from one that is absent, and attaching into that window CREATES a second session under this id rather "
        "than joining. Wait for the holder to finish, then attach again.");
    refused(events, name, "pi", "pi-create-in-flight", {{"session_id", sid}, {"detail", holder}});
    return 13;
  }
  // The session is looked up by directory and id, so the child must start in the recorded
  // directory. No extra environment is passed.
  ChildEnd end = seams.run(pi::pi_attach_argv(sid), fs::path(cwd), {});
  if (end.missing) {
    say("pi CLI not on PATH");
    return 14;
  }
  if (!end.error.empty()) {
    say("jiv agents attach: pi session attach failed: " + end.error);
    return 1;
  }
  journal(events, "agent_attached",
          {{"name", name}, {"provider", "pi"}, {"session_id", sid}, {"pi_exit", exit_of(end)}});
  return exit_of(end);
}

int run_attach_with(std::span<const std::string> words, const paths::AgentsHome& home, const AttachSeams& seams) {
  if (words.empty()) {
    say("jiv-agents: attach needs a <name>");
    return 2;
  }
  // Flags are looked for in all words before the words are counted, so `a --x` reports the flag
  // rather than an extra name. A word with a single dash is left to the name check.
  for (const auto& w : words)
    if (w.rfind("--", 0) == 0) {
      say("jiv-agents: unknown attach flag: " + w);
      return 2;
    }
  if (words.size() > 1) {
    say("jiv-agents: attach takes one NAME (got extra: " + client_verbs::echo_extra(words[1]) + ").");
    return 2;
  }
  const std::string& name = words[0];
  // The name is checked before the registry is read, and the check supplies its own exit code.
  if (auto ok = client_verbs::validate_lifecycle_name(name); !ok) {
    say(ok.error().message);
    return ok.error().code;
  }
  const fs::path registry = home.path() / "registry.json";
  auto rows = client_verbs::load_registry_entries(registry);
  if (!rows) {
    say("registry read failed: " + rows.error().message());
    return 12;
  }
  auto row = client_verbs::resolve_entry_with_heal_scoped(*rows, name, registry, false, std::nullopt,
                                                          lifecycle_child::token_healer());
  if (!row) {
    say(row.error().message());
    return 2;
  }
  std::string harness = nonempty_text(*row, "harness");
  // Rows that carry only `provider` are routed by it. If both are empty the harness stays empty,
  // and the refusal text speaks of an undeclared harness.
  if (harness.empty()) harness = nonempty_text(*row, "provider");
  const fs::path events = client_verbs::trace_events_path(home);

  // The portal comes first for every harness. Its code is used only when it did not pass.
  auto portal = try_portal(name, harness, events, seams);
  if (portal.end != PortalEnd::go_on) return portal.code;

  // The Claude arm always answers with a code, so a Claude row never reaches the declared form or
  // the table.
  if (harness == "claude") return claude_arm(*row, name, home, events, seams);
  // The declared form goes ahead of the pi arm, so a pi row gets the special handling only when
  // this route passes on it.
  if (auto code = attach_via_declared_form(harness, *row, name, events, seams)) return *code;
  if (harness == "pi")
    if (auto code = attach_pi_session(*row, name, events, seams)) return *code;
  AttachRefusal r = attach_table_refusal(harness, name);
  say(r.message);
  refused(events, name, harness, r.reason);
  return r.code;
}

AttachSeams AttachSeams::production() {
  AttachSeams s;
  s.portal = [](const std::string& name) -> std::optional<PortalRun> {
    auto out =
        bounded_cmd::output_with_timeout_result(bounded_cmd::Command(scrape::jiv_bin(), {"mux", "thread", name}),
                                                kPortalSecs);
    if (!out) return std::nullopt;
    // A portal that ends without an exit code, as after a signal, counts as status 1. That is not
    // one of the codes that pass silently, so it is treated as a real failure.
    return PortalRun{out->exit_code().value_or(1), std::move(out->out), std::move(out->err)};
  };
  s.run = [](const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
             const std::vector<std::pair<std::string, std::string>>& env) {
    // `argv` must hold at least the program name, since it is split here without a check.
    bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.cwd = cwd;
    for (const auto& [k, v] : env) cmd.env[k] = v;
    ChildEnd end;
    // Looking the program up first separates a missing program, which the callers turn into 14,
    // from other launch errors, which become 1.
    if (!client_verbs::find_on_path(argv.front())) {
      end.missing = true;
      end.error = std::strerror(ENOENT);
      return end;
    }
    auto ran = resume_wake::run_waited(cmd);
    if (!ran) {
      end.error = ran.error();
      return end;
    }
    end.code = ran->code.value_or(1);
    return end;
  };
  s.exec = [](const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
    // This changes the directory of the whole process, which is acceptable because either the exec
    // follows or the verb ends. On failure nothing is executed and the system's reason is
    // returned.
    if (cwd && ::chdir(cwd->c_str()) != 0) return std::string(std::strerror(errno));
    // execvp wants writable, null-terminated pointers. They point into this copy, so `words` must
    // not change once `raw` is filled.
    std::vector<std::string> words = argv;
    std::vector<char*> raw;
    for (auto& w : words) raw.push_back(w.data());
    raw.push_back(nullptr);
    // An exec discards stdio buffers without writing them, so text still waiting there would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execvp(raw[0], raw.data());
    // Reached only when execvp failed; errno is read at once, before another call can overwrite
    // it.
    return std::string(std::strerror(errno));
  };
  s.stdin_is_tty = [] { return ::isatty(STDIN_FILENO) == 1; };
  s.plan = [](const fs::path& registry, const std::string& name) {
    return reentry::resolve_reentry(registry, name, reentry::Transition::Attach, std::nullopt, std::nullopt);
  };
  s.pointer = [](const Json& row, const std::string& name) {
    return claude_resume::claude_attach_pointer(claude_ask::ClaudeHome::from_env(), row, name,
                                                truth_probe::family1_truth_state);
  };
  s.claim = [](const std::string& key) { return claims::status(key, std::nullopt); };
  s.guard_birth = [](const reentry::ReentryPlan& plan) { claude_supervisor::guard_birth_for_plan(plan.env); };
  return s;
}

int run_attach(std::span<const std::string> words, const paths::AgentsHome& home) {
  return run_attach_with(words, home, AttachSeams::production());
}

}  // namespace jiv::attach
