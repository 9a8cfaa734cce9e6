#pragma once
// The keys modal's rows and keys: every binding of the installed key map with
// the fixed chords beside them, by section, narrowed by a typed filter; j/k to
// move, "/" to filter, Enter to run the selected binding as if its chord had
// been typed after the prefix, and the row that opens the key settings in the
// operator's editor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/input/dispatch.h"
#include "mux/view/keys_modal.h"

namespace jiv::keys {
class Scanner;
}  // namespace jiv::keys

namespace jiv::client {
class View;
struct AuxIo;

/// Opens the keys modal unfiltered.
void open_keys_modal(View& v);

namespace keys_modal {

/// A fresh keys modal for the installed key map, narrowed by `filter` when given.
KeysModal keys_modal_with_filter(const std::optional<std::string>& filter);
/// Applies one plain byte to the open modal; true when it was used.
bool keys_modal_byte(View& v, uint8_t byte);
/// Runs the selected row: a binding's event, or the key settings in the editor.
Result<DispatchFlow, std::string> keys_modal_execute_selected(View& v, keys::Scanner& scanner, AuxIo& aio);

/// One key while the keys modal is open (Esc closes, Enter runs, plain bytes
/// filter and move): the flow when it was taken, none when it was not.
Result<std::optional<DispatchFlow>, std::string> keys_modal_key(View& v, keys::Scanner& scanner, AuxIo& aio,
                                                                std::string_view key);

}  // namespace keys_modal
}  // namespace jiv::client
