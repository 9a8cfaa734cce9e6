#pragma once
// A URL's query string and path segments decoded, for every HTTP surface of
// the web side (the bridge's pages, the backlog routes, the attention API).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::attention_api {

/// `text` with each "%HH" decoded (either case of hex digit) and, with
/// `plus_is_space`, each literal '+' read as a space; none when a '%' is not
/// followed by two hex digits. The bytes are not checked for UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

/// A query string's key and value pairs, decoded as a form encodes them ('+'
/// is a space), in order, repeats kept; empty pairs between '&'s are skipped
/// and a pair without '=' has an empty value. None when any part is malformed.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<QueryPairs> decode_query_pairs(std::string_view query);

}  // namespace jiv::attention_api
