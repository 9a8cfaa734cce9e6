/*
 * Carries a spawn from its JSON parameters to a harness driver inside this process.
 * maybe_run_spawn resolves provider and substrate, runs the checks that can refuse, fills one
 * DriverCall, takes the gate's admission and then follows the provider's line in driver_table.
 * Codex threads skip the gate here. The gate doors and the declared session phase are process-wide
 * values that must be set before the spawn to have effect.
 */
#include "spawn/dispatch/spawn_run.h"

#include <cstdio>
#include <memory>

#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_drive.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "merge/posture/merge_posture.h"
#include "os/env/env.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "spawn/dispatch/agy_line.h"
#include "spawn/dispatch/claude_bg_line.h"
#include "spawn/dispatch/claude_lines.h"
#include "spawn/dispatch/codex_line.h"
#include "spawn/dispatch/flag_checks.h"
#include "spawn/dispatch/gemini_line.h"
#include "spawn/dispatch/grok_line.h"
#include "spawn/dispatch/jivane_line.h"
#include "spawn/dispatch/opencode_lines.h"
#include "spawn/dispatch/placement.h"
#include "spawn/dispatch/spawn_payload.h"
#include "spawn/dispatch/zcode_line.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/spawn_gate.h"
#include "spawn/phase/spawn_phase.h"

namespace jiv::spawn_run {

namespace {

using Thread = DriverLine::Thread;
using Headless = DriverLine::Headless;

std::optional<std::string> text_of(const Json& params, const char* key) { return param_text(params, key); }
std::optional<std::string> nonempty_of(const Json& params, const char* key) { return param_nonempty(params, key); }

bool flag_of(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// A negative, fractional or textual timeout reads as none: 30 gives 30, while -1, 1.5 and "30"
// give nothing.
std::optional<uint64_t> timeout_of(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("timeout");
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::vector<std::string> extra_dirs_from_env() { return claude_ask::state_dirs_from_env(); }

// Entries that are not strings are dropped and the rest keep their order, so ["-x", 3] gives just
// "-x".
std::vector<std::string> string_args(const Json& params) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find("harness_args");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

std::optional<int> state_root_grant(const std::string& provider, const std::string& substrate,
                                    const std::vector<std::string>& dirs) {
  // The grant check is asked about "thread", while the rest of this path says "bg", so the word is
  // turned back here.
  const std::string lane = substrate == "bg" ? "thread" : substrate;
  if (const auto& door = gate_doors().state_root_grant) return door(provider, lane, dirs);
  auto refusal = spawn_gate::state_root_grant_gate(provider, lane, dirs);
  if (!refusal) return std::nullopt;
  return refusal->exit_code;
}

// The pointer stays valid for the life of the process because the table is a function static. Null
// means the provider has no line, which later sends the spawn to the daemon.
const DriverLine* line_of(const std::string& provider) {
  for (const auto& line : driver_table())
    if (provider == line.provider) return &line;
  return nullptr;
}

// A lane the table says has a driver, whose driver is not built yet: the spawn
// is refused for it before anything is taken.
std::optional<int> driver_pending(const DriverLine* line, const std::string& provider, const std::string& substrate) {
  if (!line) return std::nullopt;
  // Only a line marked Driver with a null function is pending. A null function beside Decline or
  // Refuse is normal, as with codex threads, and is dealt with after the gate.
  const bool pending = (substrate == "bg" && line->thread == Thread::Driver && !line->thread_driver) ||
                       (substrate == "headless" && line->headless == Headless::Driver && !line->headless_driver);
  if (!pending) return std::nullopt;
  std::fprintf(stderr,
               "jiv-agents: spawn: the %s harness driver is not built into this jiv-agents yet; nothing was spawned\n",
               provider.c_str());
  return 1;
}

int print_output(const SpawnOutput& out) {
  if (!out.err.empty()) std::fputs(out.err.c_str(), stderr);
  if (!out.out.empty()) std::fputs(out.out.c_str(), stdout);
  std::fflush(stdout);
  return out.exit_code;
}

}  // namespace

std::optional<std::string> param_text(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> param_nonempty(const Json& params, const char* key) {
  auto v = param_text(params, key);
  return v && !v->empty() ? v : std::nullopt;
}

bool registry_names(const fs::path& registry, const std::string& name) {
  std::error_code ec;
  auto db = registry_read::database_path(registry);
  // Either the registry path or its database may be the one on disk, so both must be absent before
  // the load is skipped. The error-code form of exists makes an unreadable path count as absent
  // instead of throwing.
  if (!fs::exists(registry, ec) && !(db && fs::exists(*db, ec))) return false;
  auto reg = state::load_registry(registry);
  return reg && reg->find(name);
}

std::variant<GateGuard, GateRefusal> run_gate(const fs::path& cwd, const fs::path& registry, const GateRequest& req) {
  // A door that is set replaces the real gate entirely; the request reaches it unchanged.
  if (const auto& door = gate_doors().run_gate) return door(cwd, registry, req);
  spawn_gate::GateInput in;
  in.name = req.name;
  in.substrate = req.substrate;
  in.route_provider = req.route_provider;
  in.seed = req.phase_seed;
  in.session_phase = req.session_phase;
  in.force = req.force;
  in.no_wait = req.no_wait;
  auto decision = spawn_gate::run_gate(cwd, registry, std::move(in));
  if (auto* refused = std::get_if<spawn_gate::Refusal>(&decision))
    return GateRefusal{refused->exit_code, refused->receipt};
  // std::function needs a copyable callable, so the gate's guard is moved behind a shared pointer
  // that the lambda can copy. The claims are given back when the outer guard calls the lambda.
  auto held = std::make_shared<spawn_gate::GateGuard>(std::move(std::get<spawn_gate::GateGuard>(decision)));
  return GateGuard([held] { held->release(); });
}

GateDoors& gate_doors() {
  // One object serves the whole process, so a door set through the returned reference is seen by
  // later calls until it is changed again.
  static GateDoors doors;
  return doors;
}

std::optional<std::string>& declared_session_phase() {
  static std::optional<std::string> phase;
  return phase;
}

// How maybe_run_spawn reads a line: Driver calls the function, Decline reports the spawn as not
// handled, and Refuse prints a refusal and exits with 2. So a codex thread goes to the daemon, a
// gemini thread is refused, and a headless pi spawn goes to the daemon. A new Driver entry needs
// its function too, or driver_pending refuses the spawn.
const std::vector<DriverLine>& driver_table() {
  // The harness drivers fill their own lines as they land.
  static const std::vector<DriverLine> table = {
      {"claude", Thread::Driver, Headless::Driver, &claude_bg_driver, &claude_headless_driver},
      {"codex", Thread::Decline, Headless::Driver, nullptr, &codex_headless_driver},
      {"opencode", Thread::Driver, Headless::Driver, &opencode_thread_driver, &opencode_headless_driver},
      {"gemini", Thread::Refuse, Headless::Driver, nullptr, &gemini_headless_driver},
      {"agy", Thread::Refuse, Headless::Driver, nullptr, &agy_headless_driver},
      {"grok", Thread::Refuse, Headless::Driver, nullptr, &grok_headless_driver},
      {"zcode", Thread::Refuse, Headless::Driver, nullptr, &zcode_headless_driver},
      {"jivane", Thread::Refuse, Headless::Driver, nullptr, &jivane_headless_driver},
      {"pi", Thread::Refuse, Headless::Decline},
      {"cursor-agent", Thread::Refuse, Headless::Decline},
  };
  return table;
}

// A `provider` string is taken as it stands, even when no driver line has that name. Only the
// fallback is limited to the listed names: a call from a grok session without `provider` gives
// claude.
std::string spawn_provider(const Json& params) {
  if (auto p = text_of(params, "provider")) return *p;
  auto harness = claims::resolve_harness();
  if (harness && (*harness == "agy" || *harness == "codex" || *harness == "claude" || *harness == "gemini" ||
                  *harness == "opencode"))
    return *harness;
  return "claude";
}

std::string spawn_substrate(const Json& params) {
  std::string s;
  if (auto given = text_of(params, "substrate")) {
    s = *given;
  } else {
    // The default follows the provider the spawn will really use, so a provider-less
    // spawn from a Gemini session is not treated as a Codex one.
    Json probe = Json::object();
    // The probe carries the provider alone, so no other parameter can sway the default.
    probe["provider"] = spawn_provider(params);
    s = spawn_placement::default_substrate(probe);
  }
  return s == "thread" ? "bg" : s;
}

// The order matters: the cheap refusals (name taken, state-root grant, node rule, flags, missing
// driver) come before the gate, so a spawn they stop never holds an admission. Past the gate, the
// table decides between a driver, a refusal and the daemon. A false first value must only be
// returned while nothing has been started, because the caller then asks the daemon.
std::pair<bool, int> maybe_run_spawn(const paths::AgentsHome& home, const Json& params, const std::string& name,
                                     const spawn_cwd::NodeLookup& node_lookup) {
  // The message decides the merge posture the new agent inherits, before anything starts.
  if (auto message = text_of(params, "message")) merge_posture::apply_env_from_message(*message);
  const std::string substrate = spawn_substrate(params);
  const std::string provider = spawn_provider(params);

  if (registry_names(home.registry_json(), name)) {
    std::fprintf(stderr, "agent %s already exists; use 'jiv agents rm %s' first or pick another name\n",
                 claude_ask::py_repr(name).c_str(), name.c_str());
    return {true, 2};
  }

  // A provider that is not known skips the grant check and is left to the later steps.
  if (provider::is_known_provider(provider))
    if (auto code = state_root_grant(provider, substrate, extra_dirs_from_env())) return {true, *code};

  DriverCall call;
  // The call borrows `home` and `params` by pointer, so a driver may use them only while this
  // function runs.
  call.home = &home;
  call.name = name;
  call.params = &params;
  // A missing message becomes an empty one, which enrich_spawn_payload leaves empty, so no block
  // is sent alone.
  call.message = spawn_payload::enrich_spawn_payload(text_of(params, "message").value_or(""));
  call.from_name = text_of(params, "from_name").value_or("jiv");

  const fs::path caller = spawn_cwd::caller_dir();
  // The node rule is asked before `cwd` and `here` are looked at. If it names a directory, that
  // one is used and resolve_dispatch_cwd is not called; only an empty answer falls through to it.
  auto node = spawn_cwd::node_cwd_or_refuse(params, caller, node_lookup);
  if (const auto* refuse = std::get_if<spawn_cwd::RefuseDir>(&node)) {
    std::fprintf(stderr, "jiv-agents: refusing to dispatch: %s\n", refuse->reason.c_str());
    return {true, 2};
  }
  if (const auto* use = std::get_if<spawn_cwd::UseDir>(&node))
    call.cwd = {use->path, !paths::components_equal(use->path, caller)};
  else
    call.cwd = spawn_cwd::resolve_dispatch_cwd(params);

  call.timeout = timeout_of(params);
  call.yolo = flag_of(params, "yolo");
  call.model = text_of(params, "model");
  call.permission_mode = text_of(params, "permission_mode");
  call.effort = text_of(params, "effort");
  call.node = text_of(params, "node");

  if (auto refusal = spawn_flags::check_spawn_flags(spawn_flags::read_flag_inputs(params, provider, substrate))) {
    std::fputs(refusal->c_str(), stderr);
    return {true, 2};
  }

  call.flags.extra_dirs = extra_dirs_from_env();
  call.flags.harness_args = string_args(params);
  // An empty string counts as not given for these four, unlike `model` or `effort` above, which
  // keep an empty text.
  call.flags.add_dir = nonempty_of(params, "add_dir");
  call.flags.agent = nonempty_of(params, "agent");
  call.flags.tools = nonempty_of(params, "tools");
  call.flags.deny_tools = nonempty_of(params, "deny_tools");

  const DriverLine* line = line_of(provider);
  // Decided before the gate: a spawn no driver can run takes no admission, no
  // claim and no journal line.
  if (auto code = driver_pending(line, provider, substrate)) return {true, *code};
  // The daemon runs Codex threads and takes its own gate there.
  std::optional<GateGuard> guard;
  if (!(provider == "codex" && substrate == "bg")) {
    GateRequest req;
    req.name = name;
    req.substrate = substrate;
    req.force = flag_of(params, "force");
    req.no_wait = flag_of(params, "no_wait");
    req.route_provider = claude_adopt::gate_route_provider(params);
    req.phase_seed = spawn_phase::params_seed(params);
    req.session_phase = declared_session_phase();
    // The gate is given the caller's directory, not the one chosen for the agent in call.cwd.
    auto verdict = run_gate(caller, home.registry_json(), req);
    if (auto* refused = std::get_if<GateRefusal>(&verdict)) {
      // The receipt goes to stdout only when JSON output was asked for and the gate supplied one;
      // the exit code is the gate's either way.
      if (flag_of(params, "json_out") && refused->receipt)
        std::printf("%s\n", json_text::compact_dumps(*refused->receipt).c_str());
      return {true, refused->exit_code};
    }
    // The guard is declared outside this block so that the admission is held until the function
    // returns, across the driver run and its printing. emplace is needed because GateGuard has no
    // move assignment.
    guard.emplace(std::move(std::get<GateGuard>(verdict)));
  }

  // A provider without a line, or a substrate other than these two, is left to the daemon.
  // Returning drops the guard, so the admission taken above is given back first.
  if (!line || (substrate != "bg" && substrate != "headless")) return {false, 0};
  if (substrate == "bg") {
    if (line->thread == Thread::Decline) return {false, 0};
    if (line->thread == Thread::Refuse) {
      std::fprintf(stderr, "%s\n", harness_capabilities::thread_substrate_refusal(provider).c_str());
      return {true, 2};
    }
    // The pointer cannot be null here: driver_pending has already returned for a Driver lane
    // without a function. The headless call below relies on the same check.
    return {true, print_output(line->thread_driver(call))};
  }
  if (line->headless == Headless::Decline) return {false, 0};
  return {true, print_output(line->headless_driver(call))};
}

}  // namespace jiv::spawn_run
