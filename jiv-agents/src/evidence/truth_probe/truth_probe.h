#pragma once
// What agent sessions are doing right now, for any program that asks. The daemon
// keeps the transcript cursors warm, so a probe asks it first with one
// `agent.truth` request for all its handles, and answers in its own process when
// no daemon answers in time or answers something it cannot use. Inside the daemon
// the probe never talks to its own socket.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "evidence/truth_record/truth_record.h"
#include "protocol/wire/protocol.h"

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::session_truth {
struct TruthFields;
}

namespace jiv::truth_probe {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
using Deadline = truth_record::Deadline;

/// One session's truth as a consumer reads it.
using TruthProbe = truth_record::TruthProbe;
/// The parsed answers, and whether a deadline cut the measuring short.
using ProbeResult = truth_record::ProbeResult;

/// The longest single socket wait.
inline constexpr std::chrono::seconds kSocketLimit{5};

/// The probe for all handles: the daemon first, else in this process.
ProbeResult family1_truth_probe_many_measured_within(const std::vector<std::string>& handles, Deadline deadline);
/// The same with the clock the deadline is measured on given (tests move it).
ProbeResult probe_many_on(const std::vector<std::string>& handles, Deadline deadline,
                          const std::function<SteadyClock::time_point()>& now);

/// The probe for all handles by a caller that holds the registry's rows already
/// (a pass planning over one read of them): the daemon first, else answered in
/// this process over `rows` instead of a second read of the registry.
ProbeResult probe_many_over(std::span<const state::RegistryEntry> rows, const std::vector<std::string>& handles,
                            Deadline deadline);

std::optional<TruthProbe> family1_truth_probe(const std::string& handle);
std::optional<TruthProbe> family1_truth_probe_with_timeout(const std::string& handle,
                                                           std::chrono::steady_clock::duration timeout);
/// The state, "unreachable" in place of a live-looking state the session cannot be reached in.
std::optional<std::string> family1_truth_state(const std::string& handle);
/// The reachability of each handle answered, in one probe within the deadline (the claim witness's question).
std::map<std::string, std::optional<std::string>> reachability_within(const std::vector<std::string>& handles,
                                                                       Deadline deadline);
/// The state for the resume road: a live-looking session whose pane or process is gone is "stalled".
std::optional<std::string> family1_truth_state_for_resume(const std::string& handle);
std::string fold_for_liveness(const TruthProbe& probe);
std::string fold_for_resume(const TruthProbe& probe);

/// The payloads of the handles in order, answered in this process; true when the deadline cut them short.
std::pair<std::vector<std::pair<std::string, Json>>, bool> answer_payloads(const std::vector<std::string>& handles,
                                                                           Deadline deadline);
std::pair<std::vector<std::pair<std::string, Json>>, bool> answer_payloads_on(
    const std::vector<std::string>& handles, Deadline deadline, const std::function<SteadyClock::time_point()>& now);

/// None unless "state" is one of the seven state words.
std::optional<TruthProbe> parse_truth_payload(const Json& payload);
/// What `parse_truth_payload` reads of the payload of these fields, read off the fields.
std::optional<TruthProbe> probe_of_fields(session_truth::TruthFields&& fields);

/// True only inside the daemon whose home is the current agents home.
bool in_daemon();

/// The daemon's answer to `agent.truth`: every string handle once, in order of first mention.
protocol::Response truth_rpc(const protocol::Request& request);
/// The same over registry rows the caller already holds (the daemon's shared copy).
protocol::Response truth_rpc_over(const protocol::Request& request, std::span<const state::RegistryEntry> rows);

/// Starts the daemon's one warm-up of the truth cursors over its registry, on its own thread.
void start_daemon_warm(const std::filesystem::path& agents_home);
/// True once the warm-up has ended (or could not start).
bool warm_done();

}  // namespace jiv::truth_probe
