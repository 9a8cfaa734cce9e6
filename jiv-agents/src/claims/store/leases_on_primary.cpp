/*
 * Lists one machine's expiring claims and renews a given list of them in a single UPDATE. The
 * listing runs on a Db, the renewal goes out through on_primary. Key, holder and acquisition time
 * link the two: a listed claim that has since changed hands matches no row and is not renewed.
 */
#include "claims/store/leases_on_primary.h"

#include <fmt/format.h>

namespace jiv::claim_store {

Result<std::vector<claims::ClaimRecord>, std::string> leased_on(Db& primary, std::string_view machine_id) {
  const std::string sql =
      fmt::format("SELECT {} FROM claims WHERE machine_id = ?1 AND expires_at IS NOT NULL", kColumns);
  JIV_ASSIGN_OR_RETURN(auto rows, primary.all(sql, {Value::text(std::string(machine_id))}));
  std::vector<claims::ClaimRecord> out;
  for (const auto& row : rows) {
    auto rec = decode(row);
    if (!rec) continue;
    if (!is_primary_key(rec->key)) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

Result<std::vector<std::string>, std::string> extend_leases(const store_remote::Remote& primary,
                                                            std::string_view machine_id, std::int64_t lease_ms,
                                                            const std::vector<claims::ClaimRecord>& claims) {
  // An empty list would leave VALUES without a tuple, which is not valid SQL.
  if (claims.empty()) return std::vector<std::string>{};
  std::vector<Value> params{Value::integer(lease_ms), Value::text(std::string(machine_id))};
  std::string groups;
  // ?1 and ?2 are the lease and the machine, so the first claim binds ?3 to ?5 and the second ?6
  // to ?8. The pushes below must keep the tuple's order.
  int n = 3;
  for (const auto& c : claims) {
    if (!groups.empty()) groups += ",";
    groups += fmt::format("(?{},?{},?{})", n, n + 1, n + 2);
    n += 3;
    params.push_back(Value::text(c.key));
    params.push_back(Value::text(c.holder));
    params.push_back(Value::integer(c.acquired_at));
  }
  const std::string sql = fmt::format(
      "UPDATE claims SET expires_at = max(expires_at, {} + ?1) WHERE machine_id = ?2 AND expires_at IS NOT NULL AND "
      "(key, holder, acquired_at) IN (VALUES {}) RETURNING key",
      kStoreNow, groups);
  JIV_ASSIGN_OR_RETURN(auto reply, on_primary(primary, sql, params));
  std::vector<std::string> keys;
  for (const auto& row : reply.rows)
    if (!row.empty())
      if (const auto* k = row.front().as_text()) keys.push_back(*k);
  return keys;
}

}  // namespace jiv::claim_store
