#pragma once
// `jiv inbox outstanding --json`: the operator's open questions as one JSON
// document, the one the session finalizer reads to tell whether a session has
// already asked, and the board its questions queue from.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jiv::front::gate_verbs::outstanding_list {

/// The outstanding document of a questions index's text: `questions`, each open
/// question in the order the operator's listing ranks them, as `id`,
/// `question`, `ts`, `session_id`, `subject` and `node` (null where its row has
/// no text for it).
nlohmann::ordered_json document(std::string_view index_text);

/// The verb: `tail` holds the words after "--json" (none are taken). 0 with the
/// document, 1 when the index cannot be read, 2 for usage.
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::outstanding_list
