#pragma once
// Node references: the many ways users and agents name a node (its id, in
// capitals, without the dash, only its hex digits, its slug, a short prefix)
// turned into one row of an already-read list; node-id forms; a row's pull
// requests. Nothing here touches the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::node_ref {

using graph_store::Json;
using graph_store::Rows;

/// 1 to 8 characters: a lower-case ASCII letter, then lower-case letters or digits.
bool valid_prefix(std::string_view text);
/// A prefix, an optional "-", and 4 to 8 lower-case hex digits.
bool is_wellformed_node_id(std::string_view text);
/// Well formed, or beginning with the configured id prefix or with "ab-".
bool has_node_id_prefix(std::string_view text);
/// The text with its dash moved: removed, or put after each of the first eight bytes.
std::vector<std::string> dash_variants(std::string_view text);

/// The row a reference names (exact id, slug, bare hex, dash variants), or none.
const Json* resolve_tiers(const Rows& rows, std::string_view reference);
/// `resolve_tiers` with the configured id prefix given.
const Json* resolve_tiers(const Rows& rows, std::string_view reference, std::string_view configured_prefix);
/// The index of the row a reference names (short "ab-" prefix, exact id, dash
/// variants); an ambiguous prefix is reported on stderr and names none.
std::optional<size_t> find_node_index(const Rows& rows, std::string_view reference);
/// The id a command-line option's reference names, or the refusal text.
Result<std::string, std::string> resolve_asserted_id(std::string_view reference, const Rows& rows,
                                                     std::string_view label,
                                                     std::optional<std::string_view> changing_id);

/// One pull request a row names.
struct PrRef {
  std::int64_t number = 0;
  std::optional<std::string> url;
  bool operator==(const PrRef&) const = default;
};
/// The row's pull requests, the primary first, each number once.
std::vector<PrRef> node_pr_refs(const Json& row);

}  // namespace jiv::backlog::node_ref
