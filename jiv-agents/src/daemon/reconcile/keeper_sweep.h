#pragma once
// The start-up sweep of pane keeper sockets (mux/threads beside the agents
// home): sockets nobody listens on are removed and their rows exited; keepers
// that answer for another identity exit their row; keepers that answer for the
// row's own identity bind it back to live. All row changes land in one
// transaction, each guarded by the socket and session the scan saw.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "daemon/context/context.h"
#include "registry/row/registry_doc.h"

namespace jiv::reconcile {

/// How a keeper answered the identify probe.
struct KeeperAnswer {
  enum class Kind {
    NoListener,  ///< refused, or no socket file
    Silent,      ///< accepted (or failed otherwise) but gave no identity in time
    Answered,    ///< gave its identity
    Unverified,  ///< a listener is there, but it could not be asked who it is
  } kind = Kind::Silent;
  json_text::Json identity;  ///< Answered: the identify answer
};

/// Probes one keeper socket within `limit`.
using KeeperProbe = std::function<KeeperAnswer(const std::filesystem::path& sock, std::chrono::milliseconds limit)>;

/// The probe of the running system: a refused or missing socket has no
/// listener; a listener is sent the keeper's hello frame and answers with its
/// info frame, or is silent.
KeeperAnswer probe_keeper_identify(const std::filesystem::path& sock, std::chrono::milliseconds limit);

/// One planned row change.
struct KeeperSweepChange {
  std::string name;
  std::optional<std::string> messaging_socket_path;  ///< guard: as the scan saw it
  std::optional<std::string> harness_session_id;     ///< guard: as the scan saw it
  std::optional<uint32_t> keeper_child_pid;
  state::AgentStatus status{};
};

/// What the sweep did.
struct KeeperSweepReport {
  std::vector<std::string> rebound;
  std::vector<std::pair<std::string, std::string>> dead;
  std::vector<std::pair<std::string, std::string>> wedged;
  std::vector<std::string> unlinked;
  std::vector<std::string> superseded;
  size_t sockets = 0;
};

/// The sweep's reach: the probe and the budget clock.
struct KeeperSweepSeams {
  KeeperProbe probe = probe_keeper_identify;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// The changes applied inside the transaction; the names of those not applied.
std::vector<std::string> apply_keeper_sweep_changes(state::Registry& reg, const std::vector<KeeperSweepChange>& changes,
                                                    const std::string& now);

/// Runs the sweep once.
Result<KeeperSweepReport, std::string> keeper_registry_sweep(const paths::AgentsHome& home,
                                                             const daemon::Emitter& emitter,
                                                             const KeeperSweepSeams& seams = {});

}  // namespace jiv::reconcile
