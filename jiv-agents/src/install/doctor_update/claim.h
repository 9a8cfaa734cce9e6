#pragma once
// The machine-wide update claim (`update:jiv`) and the update journal, both
// through `jiv-agents` run as a bounded child. A second update skips, or joins
// the running one and reports its outcome; a joined holder is proven by its
// process start time, so a pid the kernel handed to a new process ends the wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "install/doctor_update/io.h"

namespace jiv::doctor_update {

/// The `jiv-agents` program the update runs (JIV_AGENTS_BIN, else its companion).
std::string agents_program();

/// This process's holder name, "jiv-update-pid{pid}".
std::string update_holder();

/// The pid a holder name carries when it is "jiv-update-pid" and an unsigned
/// 32-bit decimal (an optional "+", then digits only); nothing otherwise.
std::optional<uint32_t> holder_pid(const std::string& holder);

/// How the join watches the other update: the probe (0, or the errno signal 0
/// met), the start-time reader, the pause between probes and the longest wait.
struct JoinWatch {
  std::function<int(uint32_t)> probe;
  std::function<std::optional<uint64_t>(uint32_t)> start_time;
  Pause pause = real_pause;
  std::chrono::seconds limit = std::chrono::seconds(1800);
  /// The real probes of this machine.
  static JoinWatch real();
};

/// Takes the claim for an update of `revision`: nothing when it is held (go
/// on), else the status to stop with (0 nothing left to do, 1 cannot go on).
/// Every message is printed here.
std::optional<int> acquire_update_claim(const std::optional<std::string>& revision, Streams io,
                                        const JoinWatch& watch = JoinWatch::real());

/// Releases this process's claim; a refused release is printed and the update goes on.
void release_update_claim(Streams io);

/// The state root's `events.jsonl`.
std::string journal_file();

/// Journals one update event (`started`, `built`, `installed`, `failed`) with its
/// fields in order; a failed journal run is silent and changes nothing.
void journal_call(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::optional<std::string>& mail_from = std::nullopt);

/// The newest update event: the event store's, else the newest whole one in the
/// last MiB of the journal text; nothing when neither holds one.
std::optional<nlohmann::ordered_json> last_update_event();

}  // namespace jiv::doctor_update
