/*
 * Wraps a name in double quotes, doubling inner ones: a"b becomes "a""b".
 */
#include "store/store_conn/identifier.h"

namespace jiv::store_conn {

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace jiv::store_conn
