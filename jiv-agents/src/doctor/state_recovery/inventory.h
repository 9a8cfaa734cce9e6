#pragma once
// The store families a recovery walks, and which tables of a store own rows,
// with their columns and the positions of the columns that identify a row.
// A store of a shape the inventory does not recognise is refused.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_cli::recovery {

/// The families in the order every step walks them; the live store of each is
/// `db/{family}.db` in the state root.
inline constexpr std::array<std::string_view, 5> RECOVERY_FAMILIES = {"questions", "decisions", "events", "approvals",
                                                                      "graph-archive"};

/// True for the families whose stores are event journal stores.
bool event_family(std::string_view family);

/// One table that owns rows.
struct OwningTable {
  std::string table;                ///< as stored in sqlite_master
  std::vector<std::string> columns;  ///< in cid order; an event store's without `seq`
  std::vector<std::size_t> key;      ///< positions in `columns` of the identity, in primary-key order
};

/// The owning tables of the store on `c` for `family` (any other word is a
/// non-event family), never empty; the first refusal otherwise. Reads only.
Result<std::vector<OwningTable>, std::string> tables(store_conn::Conn& c, std::string_view family);

}  // namespace jiv::event_cli::recovery
