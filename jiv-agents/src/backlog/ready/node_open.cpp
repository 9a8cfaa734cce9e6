/*
 * Decides whether a row is open by testing its members for truthiness, with completion tested
 * first so that it closes a node whatever its supersession says.
 */
#include "backlog/ready/node_open.h"

namespace jiv::backlog_ready {

namespace {

using json_text::Json;

bool truthy_member(const Json& row, const char* key) {
  if (!row.is_object()) return false;
  auto it = row.find(key);
  if (it == row.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

bool node_is_open(const Json& row) {
  if (truthy_member(row, "completed_at")) return false;
  if (!truthy_member(row, "superseded_by")) return true;
  // A superseded node needs this object to stay open: `superseded_by` alone closes it, and an
  // empty `supersession` beside it keeps it open.
  auto it = row.is_object() ? row.find("supersession") : row.end();
  return it != row.end() && it->is_object() && !truthy_member(*it, "verified_at");
}

}  // namespace jiv::backlog_ready
