#pragma once
// What a finished `agents spawn` child meant, read from its exit, standard output
// and standard error alone: the receipt line it printed, a one-line refusal
// reason, a composer launch's final state, the refusal event for a spawn that
// nobody journaled, and the notice a node or plan dispatch shows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mux/records/launch.h"

namespace jiv::mux_agents::dispatch_launch {

/// The last stdout line that is a JSON object naming a pane, or a name and a short id.
std::optional<nlohmann::ordered_json> spawn_receipt(std::string_view stdout_text);

/// The first 160 characters of `text`, unmarked.
std::string cut_160(std::string_view text);

/// A one-line reason from a failed child's output; empty when nothing useful was printed.
std::string refusal_detail(std::string_view stderr_text, std::string_view stdout_text);

/// A composer launch's final state from the child's exit and output.
proto::LaunchState decode_launch_outcome(bool success, std::string_view stdout_text, std::string_view stderr_text);

/// An agents-journal envelope: ts, type, source, then data.
nlohmann::ordered_json agents_envelope(std::string_view ts, std::string_view type, std::string_view source,
                                       nlohmann::ordered_json data);

/// The `agent_spawn_refused` envelope for a refused spawn (`argv` without its program).
nlohmann::ordered_json spawn_refused_event(const std::vector<std::string>& argv, int32_t exit_code,
                                           std::string_view stdout_text, std::string_view stderr_text,
                                           std::string_view ts);

/// Appends one envelope to the agents event journal; a failed append is dropped.
using AppendEvent = std::function<void(const nlohmann::ordered_json& envelope)>;

/// Journals a refused spawn through `append` unless it succeeded or the spawn
/// gate journaled it itself.
void note_spawn_refused(const std::vector<std::string>& argv, int32_t exit_code, std::string_view stdout_text,
                        std::string_view stderr_text, const AppendEvent& append);

/// The operator's one-line notice for a node or plan dispatch; `slug` names the
/// node when not empty, else its id does.
std::string dispatch_notice(bool success, std::string_view stdout_text, std::string_view stderr_text,
                            std::string_view node, std::string_view slug);

}  // namespace jiv::mux_agents::dispatch_launch
