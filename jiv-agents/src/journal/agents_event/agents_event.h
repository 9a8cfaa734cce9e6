#pragma once
// One call for an agent verb to journal what it did. Best-effort: a failed
// append prints one warning and the verb goes on as if it had been written.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::agents_event {

/// The fields of an event's data, in order.
using Fields = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

/// Appends {ts, type, source "agents", data} to the journal's store; data is
/// marked `caller_kind` "mux" when JIV_CALLER_KIND says so. Never fails.
void append_agents_event(const std::filesystem::path& journal, std::string_view type, const Fields& fields);

}  // namespace jiv::agents_event
