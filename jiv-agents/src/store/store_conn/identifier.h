#pragma once
// SQL identifiers built from names a store or a caller gives: every store tool
// that names a table or column in a statement quotes it here.

#include <string>
#include <string_view>

namespace jiv::store_conn {

/// `name` as an SQL identifier: double-quoted, inner quotes doubled, so a
/// table or column name read from a store can never end the identifier.
std::string quoted_identifier(std::string_view name);

}  // namespace jiv::store_conn
