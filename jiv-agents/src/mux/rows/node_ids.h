#pragma once
// What an agent row's name, working directory and spawner tell: the backlog
// node its name designates, the git branch it works on, and the name of the
// agent whose session spawned it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::agents_view {

/// Non-empty, a lower-case ASCII letter first, then lower-case letters and digits.
bool is_prefix_token(std::string_view s);
/// A prefix token, "-", then 4 to 8 lower-case hexadecimal digits.
bool is_well_formed_node_id(std::string_view s);
/// The node ids a name may designate, in the order they are tried, without repeats.
std::vector<std::string> node_id_candidates(std::string_view name);
/// The first candidate that is a known id, or whose bare suffix names exactly one.
std::optional<std::string> resolve_node_id(std::string_view name, const std::set<std::string>& known);
/// The branch (or the first 8 digits of a detached head) of the checkout holding
/// `dir`, read from its git files; none when the first `.git` found cannot tell.
std::optional<std::string> resolve_branch(const std::filesystem::path& dir);

namespace spawned_by_name {
/// Fills each row's spawner name from the row whose session id matches its
/// `spawned_by_session` (trimmed, ASCII case folded); a session id two names
/// share gives none.
void derive_spawned_by_name(std::vector<RegistryAgent>& rows);
}  // namespace spawned_by_name

}  // namespace jiv::agents_view
