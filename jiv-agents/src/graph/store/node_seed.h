#pragma once
// Which backlog node a spawn's prompt names: a prompt whose first line starts with a
// dispatch verb token ("/work", "$jiv:review" …) may name the node right after it.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::node_seed {

/// True for a dispatch verb token: "/" or "$", an optional "jiv:" namespace, then a
/// lower-case letter or digit and more lower-case letters, digits, "_" or "-".
bool is_dispatch_verb_token(std::string_view word);

/// True for a node id: 1 to 8 characters (a-z first, then a-z or 0-9), "-", 4 to 8 hex digits.
bool has_node_id_shape(std::string_view text);

/// The lower-cased node id that the second or third word of the text's first line
/// names after a dispatch verb token; nothing otherwise.
std::optional<std::string> scan_seed_node(std::string_view text);

}  // namespace jiv::node_seed
