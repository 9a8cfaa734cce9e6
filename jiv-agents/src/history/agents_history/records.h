#pragma once
// The one view every history stage takes of the records it reads: the records
// are never decoded into types, so identifiers, member values and event
// sessions and times are read here under one rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::agents_history {

using Json = nlohmann::ordered_json;

/// Identifier equality: equal lengths, ASCII letters folded, every other byte as it is.
bool eq(std::string_view a, std::string_view b);

/// The member's string when it holds something other than white space, as
/// stored (untrimmed); none for an absent member, another JSON type, a blank
/// string, or a value that is not an object.
std::optional<std::string> str_at(const Json& value, std::string_view key);

/// Appends `value` unless a deeply equal one (member order aside) is listed.
void push_unique(std::vector<Json>& list, const Json& value);

namespace render {

/// The session a journal event names: its own `session_id`, then its
/// `harness_session_id`, then the same two inside `data`; the first with a value decides.
std::optional<std::string> event_sid(const Json& event);

/// The event's time text as recorded: `timestamp`, else `ts`, else `created_at`.
std::optional<std::string> event_time(const Json& event);

}  // namespace render
}  // namespace jiv::agents_history
