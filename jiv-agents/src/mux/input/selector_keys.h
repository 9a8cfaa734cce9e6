#pragma once
// The sideline selector's keys: while a sideline row is selected every read
// comes here. Letters in the manner of a pager move the selection and act on
// the selected row (fold, peek, mark, pin, rename, detach, menu, reap, remove,
// reorder); the arrows are folded into those letters. Within one read the
// right arrows act first, then the shifted moves, then the other keys.

#include <cstddef>
#include <string_view>

#include "mux/input/modal_keys.h"

namespace jiv::client {

class View;
struct DispatchIo;

/// One read for the open selector; an empty read is the flush after the escape wait.
/// Not taken when no row is selected; an error when a send or a row action failed.
overlay_keys::Routed selector_keys(View& v, DispatchIo& io, std::string_view bytes);

/// Carries out the primary action of sideline row `index`: the failure text when a send failed.
std::optional<std::string> selector_apply_row_action(View& v, DispatchIo& io, size_t index);

}  // namespace jiv::client
