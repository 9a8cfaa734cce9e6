// The generic client path with the routing of ask and spawn between building the
// request and sending it, and the hand-over to the outside front end.
#include "client/rpc/routing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/text/visible.h"
#include "client/rpc/client.h"
#include "client/rpc/daemon_restart.h"
#include "client/rpc/node_seed_lookup.h"
#include "client/rpc/result_format.h"
#include "drivers/agy/agy_ask.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/workspace_trust.h"
#include "drivers/claude_bg/bg_ask.h"
#include "drivers/codex/codex_thread_args.h"
#include "drivers/codex_exec/codex_followup.h"
#include "drivers/gemini/gemini_dispatch.h"
#include "drivers/jivane/jivane_harness.h"
#include "drivers/opencode/opencode_route.h"
#include "drivers/zcode/zcode_ask.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/env/env.h"
#include "registry/state/read_only.h"
#include "registry/row/registry_doc.h"
#include "spawn/dispatch/placement.h"
#include "spawn/dispatch/programs.h"
#include "spawn/dispatch/spawn_cwd.h"
#include "spawn/dispatch/spawn_run.h"
#include "spawn/phase/spawn_phase.h"
#include "store/store_conn/store_conn.h"

extern char** environ;

namespace jiv::routing {

namespace fs = std::filesystem;
using request::Json;

namespace {

// An ask runner offers to ask the agent without the daemon: an exit code when it
// took the ask, none when it did not. Each harness driver fills its own slot.
// Every runner decides on the registry the routing has read: one read serves
// them all, instead of one open and decode of the store per runner.
using AskRunner = std::optional<int> (*)(const paths::AgentsHome&, const state::Registry& registry,
                                         const Json& params, const std::string& name);

struct AskSlot {
  const char* harness;
  AskRunner runner;
};

// The seven runners, in the order they are offered the ask: Claude, Codex, Gemini,
// agy, zcode, jivane, OpenCode.
const AskSlot kAskSlots[] = {
    {"claude", claude_ask::claude_ask_slot},
    {"codex", codex_ask::codex_ask_slot},
    {"gemini", gemini_ask::gemini_ask_slot},
    {"agy", agy_ask::agy_ask_slot},
    {"zcode", zcode_ask::zcode_ask_slot},
    {"jivane", jivane_harness::jivane_ask_slot},
    {"opencode", opencode_ask::opencode_ask_runner},
};

void append_ask_failed(const paths::AgentsHome& home, const std::string& stage, const std::string& name,
                       const std::optional<std::string>& error) {
  std::vector<claude_ask::EventField> fields = {{"stage", Json(stage)}, {"name", Json(name)}};
  if (error) fields.emplace_back("error", Json(*error));
  claude_ask::emit_event(home.events_jsonl(), "agent_ask_failed", fields);
}

std::optional<int> route_ask(const paths::AgentsHome& home, const Json& params, const std::string& name) {
  // A one-shot ask journals and writes the registry several times; each store is opened once.
  store_conn::KeepOpen keep;
  // Read without the write open: this read changes nothing, and the full open
  // (and its answer) is taken whenever the store is not ready for a plain read.
  auto reg = registry_read::load(home.registry_json());
  if (!reg) {
    append_ask_failed(home, "registry-read", name, reg.error().message());
    std::fprintf(stderr, "registry read failed: %s\n",
                 text::visible_controls(reg.error().message(), text::LineFeeds::Keep).c_str());
    return 12;
  }
  const bool codex_thread = codex_ask::is_codex_thread_target(*reg, name);
  const state::RegistryEntry* row = reg->find_name_or_full_session_id(name);
  if (!row) {
    append_ask_failed(home, "unknown-name", name, std::nullopt);
    std::fprintf(stderr, "unknown agent %s; spawn it first: jiv agents spawn %s --harness <harness>\n",
                 claude_ask::py_repr(name).c_str(), text::visible_controls(name).c_str());
    return 16;
  }
  for (const auto& slot : kAskSlots) {
    auto code = slot.runner(home, *reg, params, name);
    if (code) return code;
  }
  // A Codex thread no lane took is asked through the app-server, by the daemon.
  if (codex_thread) return std::nullopt;
  return request::unresolvable_ask_exit(params, name);
}

// A new thread's portal placement; the agent is already running, so a failure is only reported.
void place_portal(const Json& params, const std::string& name) {
  if (auto error = spawn_placement::place_thread_portal_after_spawn(params, name))
    std::fprintf(stderr, "%s\n", error->c_str());
}

std::vector<std::string> without_defaults_applied(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (a.rfind("--defaults-applied", 0) != 0) out.push_back(a);
  return out;
}

// A thread spawn whose provider's thread lane attaches to a server the harness
// keeps; any doubt about the contract makes it an ordinary spawn.
bool is_attach_spawn(const Json& params) {
  auto sub = params.find("substrate");
  if (sub == params.end() || !sub->is_string() || sub->get_ref<const std::string&>() != "thread") return false;
  auto p = params.find("provider");
  std::string provider = p != params.end() && p->is_string() ? p->get<std::string>() : "codex";
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return false;
  auto lane = contract->thread_lane(provider);
  auto needs = contract->attach_needs_server(provider);
  return lane && *lane == "attach" && needs && *needs;
}

std::optional<int> route_spawn(const paths::AgentsHome& home, const Json& params, const std::string& name,
                               const std::vector<std::string>& args) {
  // A spawn run here (a one-shot turn, a launch) journals at every step; each store is opened once.
  store_conn::KeepOpen keep;
  if (spawn_placement::spawn_needs_python_seam(params)) {
    std::string err = exec_python_front(args);
    std::fprintf(stderr,
                 "jiv-agents: config.agents.profiles is read only by the Python spawn seam, and exec of 'jiv agents "
                 "spawn' failed: %s. No configured route, model, effort or account was applied; policy state unknown; "
                 "refusing.\n",
                 err.c_str());
    return 2;
  }
  const std::string substrate = spawn_run::spawn_substrate(params);
  if (auto refusal = spawn_placement::validate_spawn_placement(params, substrate)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 2;
  }
  if (claude_workspace_trust::spawn_preflight_refuses(params, substrate)) return 2;
  if (substrate == "pane") {
    if (params.contains("provider") && params["provider"].is_string()) {
      std::string p = params["provider"].get<std::string>();
      if (!provider::is_known_provider(p)) {
        std::fprintf(stderr, "unknown provider %s; supported: %s\n", claude_ask::py_repr(p).c_str(),
                     provider::known_providers_csv().c_str());
        return 2;
      }
    }
    std::string err = exec_python_front(without_defaults_applied(args));
    std::fprintf(stderr,
                 "jiv-agents: substrate 'pane' is mux-hosted via the Python CLI, but exec of 'jiv agents spawn' "
                 "failed: %s. Install the jiv front door or run `jiv agents spawn ...` directly.\n",
                 err.c_str());
    return 127;
  }
  if (params.contains("account") && params["account"].is_string()) {
    std::string err = exec_python_front(without_defaults_applied(args));
    std::fprintf(stderr,
                 "jiv-agents: --account resolution runs in the Python CLI, but exec of 'jiv agents spawn' failed: %s. "
                 "Run `jiv agents spawn ...` directly.\n",
                 err.c_str());
    return 127;
  }
  auto [handled, code] = spawn_run::maybe_run_spawn(home, params, name, node_seed_lookup());
  if (!handled) return std::nullopt;
  if (code == 0) place_portal(params, name);
  return code;
}

}  // namespace

void append_event(const fs::path& journal, const std::string& type, const Json& data, const std::string& source) {
  events::EventEmitter(journal, source).emit_unchecked(type, data);
}

std::string exec_python_front(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"jiv", "agents"};
  argv.insert(argv.end(), words.begin(), words.end());
  ::setenv("JIV_AGENTS_RUNTIME", "python", 1);
  auto run = [&](const fs::path& prog) {
    std::vector<char*> cargv;
    argv[0] = prog.string();
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execve(prog.c_str(), cargv.data(), environ);
    return errno;
  };
  int err = ENOENT;
  if (auto jiv = programs::find_program("jiv")) err = run(*jiv);
  if (err == ENOENT) {
    if (auto py = programs::find_program("jiv-py")) err = run(*py);
  }
  return std::strerror(err);
}

int run_client_verb(const std::string& verb, std::span<const std::string> rest) {
  auto sw = request::output_switches(rest);
  auto built = request::build_request(verb, rest);
  if (!built) {
    // Refusals quote the words they refuse, as the user typed them.
    std::fprintf(stderr, "jiv-agents: %s\n", text::visible_controls(built.error().message()).c_str());
    return 2;
  }
  Json& params = built->params;
  std::string name = params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
  auto home = paths::AgentsHome::from_env();
  if (built->method == "agent.ask") {
    auto code = route_ask(home, params, name);
    if (code) return *code;
  } else if (built->method == "agent.spawn" && verb == "spawn") {
    std::vector<std::string> args = {verb};
    args.insert(args.end(), rest.begin(), rest.end());
    if (auto code = route_spawn(home, params, name, args)) return *code;
  }
  auto daemon_bin = client::resolve_daemon_bin();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "jiv-agents: could not resolve current dir (%s); daemon will pick a fallback cwd\n",
                 ec.message().c_str());
  } else {
    if (built->method == "agent.spawn") {
      auto dir = spawn_cwd::daemon_request_cwd(params, cwd, node_seed_lookup());
      if (auto* refused = std::get_if<spawn_cwd::RefuseDir>(&dir)) {
        std::fprintf(stderr, "jiv-agents: refusing to dispatch: %s\n", refused->reason.c_str());
        return 2;
      }
      if (auto* use = std::get_if<spawn_cwd::UseDir>(&dir)) cwd = use->path;
    }
    request::ensure_request_cwd(built->method, params, cwd);
  }
  // An attach spawn (a thread the harness's shared server holds) is admitted here:
  // the daemon only hands the thread over.
  std::optional<spawn_run::GateGuard> attach_admission;
  if (built->method == "agent.spawn" && is_attach_spawn(params)) {
    codex_thread::attach_codex_thread_state_dirs(params);
    auto flags = request::gate_flags_from_params(params);
    spawn_run::GateRequest gate;
    gate.name = name;
    gate.substrate = "bg";
    gate.force = flags.force;
    gate.no_wait = flags.no_wait;
    gate.route_provider = claude_adopt::gate_route_provider(params);
    gate.phase_seed = spawn_phase::params_seed(params);
    gate.session_phase = spawn_run::declared_session_phase();
    std::error_code here_ec;
    fs::path here = fs::current_path(here_ec);
    auto verdict = spawn_run::run_gate(here_ec ? fs::path(".") : here, home.registry_json(), gate);
    if (auto* refused = std::get_if<spawn_run::GateRefusal>(&verdict)) {
      if (refused->receipt) std::printf("%s\n", json_text::compact_dumps(*refused->receipt).c_str());
      return refused->exit_code;
    }
    attach_admission.emplace(std::move(std::get<spawn_run::GateGuard>(verdict)));
  }
  protocol::Request req;
  req.id = 1;
  req.method = built->method;
  req.params = params;
  // A removal's clean-up rules live in the daemon: an outdated one is replaced first.
  if (verb == "rm") {
    if (auto refused = client::restart_daemon_for_rm(home)) {
      std::fprintf(stderr, "rm refused: daemon-only restart failed: %s\n",
                   text::visible_controls(refused->message()).c_str());
      return 21;
    }
  }
  auto outcome = client::call(home, daemon_bin, req);
  if (!outcome && verb == "rm" && !name.empty()) {
    std::string line = client::rm_failure_line(name, outcome.error().message(), home);
    std::fputs(text::visible_controls(line.substr(0, line.size() - 1)).append("\n").c_str(), stderr);
    return 1;
  }
  int code = result_format::handle_outcome(verb, name, outcome, sw);
  if (code == 0 && built->method == "agent.spawn" && verb == "spawn") place_portal(params, name);
  return code;
}

}  // namespace jiv::routing
