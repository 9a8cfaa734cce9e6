#pragma once
// The in-process road of `jiv-agents spawn`: the order of the spawn checks, the
// spawn gate call, the new agent's message, and the table from harness and
// substrate to a driver. A spawn it declines goes to the daemon.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "spawn/dispatch/spawn_cwd.h"

namespace jiv::spawn_run {

namespace fs = std::filesystem;
using json_text::Json;

/// What every driver returns.
struct SpawnOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

/// What the Claude drivers receive besides the common inputs.
struct FlagBundle {
  std::vector<std::string> extra_dirs;  ///< JIV_WORKER_ADD_DIRS, split at ":"
  std::vector<std::string> harness_args;
  std::optional<std::string> add_dir, agent, tools, deny_tools;
};

/// Everything a driver may take; each driver reads the inputs its harness uses.
struct DriverCall {
  const paths::AgentsHome* home = nullptr;
  std::string name;
  std::string message;  ///< with the relay-compression block
  std::string from_name;
  spawn_cwd::DispatchCwd cwd;
  bool yolo = false;
  std::optional<uint64_t> timeout;
  std::optional<std::string> model, permission_mode, effort, node;
  FlagBundle flags;
  const Json* params = nullptr;
};

/// A harness driver for one substrate.
using Driver = SpawnOutput (*)(const DriverCall&);

/// What the spawn gate is asked.
struct GateRequest {
  std::string name;
  std::string substrate;  ///< "bg" for thread
  bool force = false;
  bool no_wait = false;
  std::optional<std::string> route_provider;
  std::optional<std::string> phase_seed;
  std::optional<std::string> session_phase;  ///< the work phase the spawn was declared for
};

/// A gate refusal: the gate printed its text; the receipt is printed with --json.
struct GateRefusal {
  int exit_code = 1;
  std::optional<Json> receipt;
};

/// An admission; `release` gives the gate's claims back and runs once, at the latest when dropped.
class GateGuard {
 public:
  GateGuard() = default;
  explicit GateGuard(std::function<void()> release) : release_(std::move(release)) {}
  GateGuard(GateGuard&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  GateGuard& operator=(GateGuard&&) = delete;
  GateGuard(const GateGuard&) = delete;
  ~GateGuard() { release(); }
  /// Releases now; later calls do nothing.
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

/// The gate's two doors as the spawn path calls them.
struct GateDoors {
  /// Harness, substrate word ("thread" for bg) and extra dirs: an exit code on refusal (text already printed).
  std::function<std::optional<int>(const std::string&, const std::string&, const std::vector<std::string>&)>
      state_root_grant;
  /// Caller's directory, registry path and request: an admission or a refusal.
  std::function<std::variant<GateGuard, GateRefusal>(const fs::path&, const fs::path&, const GateRequest&)> run_gate;
};

/// The spawn gate (or its test door) for one request: an admission to hold while
/// the spawn runs, or a refusal the gate has already reported.
std::variant<GateGuard, GateRefusal> run_gate(const fs::path& cwd, const fs::path& registry, const GateRequest& req);

/// The process-wide gate doors; an empty door is the spawn gate itself. Tests put their
/// own doors here to reach the drivers without the machine's load deciding.
GateDoors& gate_doors();

/// The work phase that the umbrella's spawn seam was told for the spawn this process
/// runs (its `--session-phase`); the gate weighs it beside the phase of the seed.
std::optional<std::string>& declared_session_phase();

/// The driver of a harness on a substrate, or null when that line has not landed.
struct DriverLine {
  const char* provider;
  enum class Thread { Driver, Decline, Refuse } thread;
  enum class Headless { Driver, Decline } headless;
  Driver thread_driver = nullptr;
  Driver headless_driver = nullptr;
};

/// The driver table, one line per known harness.
const std::vector<DriverLine>& driver_table();

/// A spawn parameter's text, when it is a string; `param_nonempty` also drops an empty one.
std::optional<std::string> param_text(const Json& params, const char* key);
std::optional<std::string> param_nonempty(const Json& params, const char* key);

/// True when the registry holds a row of that name. A home with no registry yet
/// holds none, and is not read: a read would create its store, and a refused
/// spawn must leave nothing behind.
bool registry_names(const fs::path& registry, const std::string& name);

/// The provider of a spawn: `provider`, else the calling session's harness (claude when it is none of ours).
std::string spawn_provider(const Json& params);

/// The substrate of a spawn with "thread" read as "bg"; the default follows the resolved provider.
std::string spawn_substrate(const Json& params);

/// (handled, exit code); not handled means nothing was spawned and the daemon should be asked.
std::pair<bool, int> maybe_run_spawn(const paths::AgentsHome& home, const Json& params, const std::string& name,
                                     const spawn_cwd::NodeLookup& node_lookup = {});

}  // namespace jiv::spawn_run
