#pragma once
// The live side of a retask: the payload door behind `jiv-agents rename` with
// no argument, the seams that drive the worker's pane through the `jiv` mux
// verbs and read and write the registry, the source node's preflight, and the
// receipt of a retask a transport failure stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loops/retask/retask.h"

namespace jiv::retask::transport {

/// What a finished `jiv` child left: its exit code and its two streams.
struct CommandOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

/// Runs `jiv` with the arguments, bounded, in the directory when one is given.
using CommandRunner = std::function<Result<CommandOutput, TransportFailure>(
    const std::vector<std::string>& args, std::uint64_t timeout_secs, const std::optional<std::filesystem::path>& cwd)>;

/// The runner over the `jiv` program: a failure to run, a time-out or a signal
/// is a failure of the kind the third argument names (wait, send, else read).
CommandRunner live_runner();

/// A mux pane: its session and its pane number.
struct PaneRef {
  std::string session;
  std::uint64_t pane_id = 0;
};

/// The seams of one retask and what they learnt on the way.
struct LiveSeams {
  std::string mux_session;  ///< empty without a pane reference
  std::string pane_id;      ///< the pane number in decimal; empty without one
  std::string node;
  std::filesystem::path registry;
  std::filesystem::path graph;
  RetaskRow row;
  std::optional<std::string> current_session;  ///< the successor's id once the restamp confirmed it
  std::optional<std::string> registry_name;    ///< the new name once the rename went through
  CommandRunner runner;
  bool cleared = false;  ///< "/clear" was submitted and accepted
  /// The pause between two registry polls of the restamp.
  std::function<void(std::chrono::milliseconds)> sleep;

  /// Seams over the live runner for `row`.
  static LiveSeams live(RetaskRow row, const std::optional<PaneRef>& pane, std::string node,
                        std::filesystem::path registry, std::filesystem::path graph);

  /// The pane's screen; empty when the read exits non-zero.
  Result<std::string, TransportFailure> read_frame();
  /// The harness's readiness verdict on the frame, with the pane's title when listed.
  std::optional<Json> ready_frame(const std::string& frame);
  /// Types `text` as literal keys (submitted when asked); whether the mux accepted them.
  Result<bool, TransportFailure> send(const std::string& text, bool submit);
  /// Waits until the pane has been quiet for 400 ms (at most 8 s).
  Result<void, TransportFailure> settle();
  /// The session that replaced the cleared one, as a restamp receipt; null when
  /// none was registered within 40 polls.
  Result<Json, TransportFailure> restamp();
  /// Renames the worker's row for the node; the name it now carries.
  std::optional<std::string> rename(const std::string& new_name);
  /// Records the verified tier on the worker's row; an error text when it could not.
  std::optional<std::string> project_tier(const std::string& model, const std::string& effort);
  /// The source node's preflight.
  Json source_preflight();

  /// The executor's seams over this object, which must outlive them.
  RetaskSeams seams();
};

/// Whether the worker may leave its source node: ready, or the refusal.
Json source_preflight_inner(LiveSeams& seams);

/// A refused receipt with `reason` and then `extra`'s keys.
Json refused(std::string_view reason, const Json& extra);

/// The permission mode a Claude worker's transcript last recorded.
std::optional<std::string> live_permission_mode(const state::RegistryEntry& entry);

/// The retask's view of a registry row.
RetaskRow retask_row_from_entry(const state::RegistryEntry& entry);

/// The receipt of a retask a transport failure stopped, saying how far it came.
Json refused_receipt_from_transport(const RetaskRow& row, const LiveSeams& seams, const TransportFailure& failure);

/// The door: one payload on standard input, one receipt on standard output.
int run_payload();

}  // namespace jiv::retask::transport
