#pragma once
// The spawn admission gate. Every spawn passes it in the spawning process before
// a harness is launched; it admits with a guard that holds the spawn's claims,
// or refuses with an exit code, a verdict line and a journaled event.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::spawn_gate {

using Json = json_text::Json;

/// What the gate is asked to admit.
struct GateInput {
  std::string name;                             ///< the new agent's name; may be empty
  std::string substrate;                        ///< the launch substrate; only "headless" is told apart
  std::optional<std::string> route_provider;    ///< the provider the spawn is routed to
  std::optional<std::string> node;              ///< the backlog node
  std::optional<std::string> account;           ///< the provider account
  std::optional<std::string> caller_session;    ///< the session id of the asking agent
  std::optional<std::string> succession_scope;  ///< the team scope of a lead's succession
  std::optional<std::string> seed;              ///< the first message
  std::optional<std::string> session_phase;     ///< the declared work phase
  std::optional<std::uint32_t> holder_pid;      ///< the pid that holds the claims; none: this process
  bool force = false;                           ///< skip the load caps (not the lane cap)
  bool no_wait = false;                         ///< refuse instead of queueing
};

/// One refusal: its event fields, the receipt a caller may print, and the exit code.
struct Refusal {
  Json event = Json::object();
  std::optional<Json> receipt;
  std::int32_t exit_code = 1;

  /// A refusal with `code`, `receipt` and no event fields.
  static Refusal with_receipt(std::int32_t code, std::optional<Json> receipt);
  /// The refusal with event field `key` set; an existing key keeps its place.
  Refusal ev(const std::string& key, Json value) &&;
};

/// A claim key and its holder.
struct ClaimPair {
  std::string key;
  std::string holder;
};

/// What an admission holds; releasing (or dropping) it frees the claims once.
class GateGuard {
 public:
  GateGuard() = default;
  GateGuard(GateGuard&& o) noexcept;
  GateGuard& operator=(GateGuard&& o) noexcept;
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard();

  std::optional<ClaimPair> gate_claim;               ///< "gate:spawn" while held
  std::optional<ClaimPair> worker_claim;             ///< "worker:{name}" once taken
  std::optional<std::filesystem::path> claims_root;  ///< the machine-wide root when the gate began

  /// Frees the gate claim only.
  void release_gate_mutex();
  /// Frees the gate claim, then the worker claim.
  void release();
};

/// Admitted with a guard, or refused.
using Decision = std::variant<GateGuard, Refusal>;

/// Decides, journals and reports a refusal on stderr. What callers call.
Decision run_gate(const std::filesystem::path& cwd, const std::filesystem::path& registry, GateInput input);
/// Decides without the event and the report.
Decision decide_gate(const std::filesystem::path& cwd, const std::filesystem::path& registry, GateInput input);

/// The one-line text of a refusal.
std::string verdict_line(const Refusal& r);
/// The fault refusal (exit 78) for a provider, a reason code and an error text.
Refusal gate_fault_refusal(const std::optional<std::string>& provider, const std::string& reason,
                           const std::string& error);
/// JIV_NODE trimmed when set and not blank.
std::optional<std::string> gate_node();

/// An `agents` setting read as a floating-point number; none when absent or not a number.
std::optional<double> agents_float_setting(const std::filesystem::path& cwd, const char* key);

/// The arguments as a refusal event keeps them: long ones cut, secret values redacted.
std::vector<std::string> refusal_argv(const std::vector<std::string>& args);

/// True when JIV_SPAWN_GATE is exactly "0" and the spawn comes from the operator:
/// an agent never bypasses the caps.
bool operator_bypass();

/// How the queue tells time and waits; tests replace it.
struct Waits {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
/// The real clock and sleep.
const Waits& real_waits();
/// `decide_gate` with another clock.
Decision decide_gate_with(const std::filesystem::path& cwd, const std::filesystem::path& registry, GateInput input,
                          const Waits& waits);
/// `run_gate` with another clock.
Decision run_gate_with(const std::filesystem::path& cwd, const std::filesystem::path& registry, GateInput input,
                       const Waits& waits);


// ---- territory and blueprint caps ----

/// The backlog nodes one team owns, or the unowned nodes of one project.
struct NodeTerritory {
  std::string name;  ///< the owner's canonical scope, or "loose:{project}"
  std::set<std::string> nodes;
  bool leadless = false;  ///< true for a project territory
};

/// The territory of `node`, or none; notes saying why are appended, nothing is printed.
std::optional<NodeTerritory> territory_of_node(const std::filesystem::path& cwd, const std::filesystem::path& registry,
                                               const std::string& node, std::vector<std::string>& notes);
/// None, or the refusal line when the territory's live `node:` claims fill `cap`
/// or the territory cannot be counted. Notes go to stderr.
std::optional<std::string> check_territory_cap(const std::filesystem::path& cwd, const std::filesystem::path& registry,
                                               const std::string& node, std::uint32_t cap);
/// The exit-86 refusal of a territory answer line.
Refusal territory_refusal(const std::string& line);
/// The `territory-verdict` verb: a node's territory and live count as JSON on stdout.
int run_territory_verdict(std::span<const std::string> words);

/// None, or the refusal line when a blueprint spawn meets the global or the
/// per-territory blueprint cap among `rows` (the live rows).
std::optional<std::string> check_blueprint_cap(const std::filesystem::path& cwd, const std::filesystem::path& registry,
                                               const std::string& name, const std::optional<std::string>& node,
                                               const std::vector<state::RegistryEntry>& rows);
/// The exit-88 refusal of a blueprint answer line.
Refusal blueprint_refusal(const std::string& line);

}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate_admission {

/// True when JIV_AGENT_SELF is set and not empty: the spawn comes from an agent.
bool gate_agent_origin();
/// The machine-runaway refusal (exit 82) while the brake holds for an agent spawn.
std::optional<spawn_gate::Refusal> process_admission_gate();

}  // namespace jiv::spawn_gate_admission
