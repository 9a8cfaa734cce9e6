#pragma once
// Carrying out a chosen menu entry: the one command it sends, the overlay it
// opens, the background task it starts, or the notice that says why nothing
// happened. The result is the failure text when a message could not be written.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mux/input/folds.h"
#include "mux/view/menu.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::row_menu {

/// The one-line mail box addressed to one agent.
struct MailComposer {
  std::string name;
  std::string text;
};

/// What the key side keeps beside the view: the pending bytes of each overlay's
/// fold and the mail composer.
struct InputState {
  input_folds::Pending menu_pending, composer_pending;
  bool menu_was_open = false;
  std::optional<MailComposer> composer;
};

using Failure = std::optional<std::string>;

/// Runs the selected entry of the open menu (the split toggle keeps it open).
Failure row_menu_execute_selected(View& v, DispatchIo& io, InputState& in);
/// Runs one action on one target.
Failure execute_row_menu_action(MenuTarget target, MenuAction action, View& v, DispatchIo& io, InputState& in);
/// Flips the split target, relabels the open menu and stores the choice.
void toggle_split_opens(View& v, DispatchIo& io);

/// Whether a session id may be handed to the release child: 1 to 128 of
/// [A-Za-z0-9._:-], no "..", no leading "-".
bool usable_session_id(std::string_view id);
/// The release-hold child's run and the notice its outcome gives; the child is
/// killed and reaped when it outlives `limit`.
std::string run_release_hold(const std::string& agents_bin, const std::string& session, const std::string& name,
                             std::chrono::seconds limit);
/// Starts the release on its own thread; its notice goes to `post` (none drops it).
void start_release_hold(std::string agents_bin, std::string session, std::string name,
                        std::function<void(std::string)> post);

}  // namespace jiv::client::row_menu
