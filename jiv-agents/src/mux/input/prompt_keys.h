#pragma once
// The keys of the prompts that take typed text: the new-workspace name, the
// rename of a tab, workspace or agent, the move-to position of a tab, the
// recruit target, and the scrollback search field. Each takes the bytes of one
// read (an empty read is the flush after the escape wait) and sends at most the
// one message its commit names.

#include <string>
#include <string_view>

#include "mux/input/modal_keys.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

/// The fold input of one read: none (the flush) for an empty read.
input_folds::Read read_or_flush(std::string_view bytes);
/// Rings the terminal bell through the client's io.
void ring_bell(DispatchIo& io);
/// Removes the text's last character (all of its UTF-8 bytes); nothing on an empty text.
void drop_last_char(std::string& text);

Routed create_keys(View& v, DispatchIo& io, std::string_view bytes);
Routed rename_keys(View& v, DispatchIo& io, std::string_view bytes);
Routed move_to_keys(View& v, DispatchIo& io, std::string_view bytes);
/// The recruit prompt: Enter recruits the marked agents into the typed workspace.
Routed recruit_keys(View& v, DispatchIo& io, std::string_view bytes);
Routed search_keys(View& v, DispatchIo& io, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
