#pragma once
// The needs fold: the text of the question journals and the ship ledger turned
// into the things that wait on the operator (open questions, mail escalations,
// loops stopped on their budget and green pull requests wedged on review).

#include <cstdint>
#include <string_view>
#include <vector>

#include "needs/inbox/need_item.h"

namespace jiv::needs {

/// The need items of `journal_text` (JSON lines), with the session items' node,
/// name and title from `ledger_text`. Rows other than questions older than `since`
/// are ignored; a review wedge counts from `fires_floor` fires. `live` is false on
/// every item. Never fails.
std::vector<NeedItem> fold(std::string_view journal_text, std::string_view ledger_text, std::uint64_t since,
                           std::uint64_t fires_floor);

/// The fold's final order: every operator question before every other item, the
/// questions newest first (`ts`, then `session_id`, both descending), the rest oldest
/// first (`ts`, `session_id`, then `kind`, ascending).
void order_need_items(std::vector<NeedItem>& items);

}  // namespace jiv::needs
