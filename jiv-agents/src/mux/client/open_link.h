#pragma once
// What the attached client does with a link the server sends it (a click on a
// link in a pane): a mail id or a handle opens the Messages board on it, a mail
// line's sender opens a placement menu for that agent, and a file or a web link
// goes to the system opener off the loop, its outcome coming back as a message.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mux/links/open.h"
#include "mux/messages/board.h"
#include "mux/view/menu.h"

namespace jiv::client {
class View;
}

namespace jiv::client::open_link {

/// Where a link leads.
struct Route {
  enum class Kind : uint8_t { Message, Handle, Sender, File, Url };
  Kind kind = Kind::Url;
  std::string target;            ///< the mail id, handle, sender, path, or the link itself
  std::optional<uint32_t> line;  ///< File: the line number, which the opener is not given
  bool operator==(const Route&) const = default;
};
/// The first route that takes the link: a mail id, a sender, a handle, a file, else a web link.
Route route_of(std::string_view uri);

/// A file or web link's outcome: the link as received, and the failure notice or none.
struct Opened {
  std::string uri;
  std::optional<std::string> failure;
  bool operator==(const Opened&) const = default;
};
using Post = std::function<void(Opened)>;
/// Starts a task that is never joined.
using Spawn = std::function<void(std::function<void()>)>;
void detached(std::function<void()> task);

/// The loop's call for each link: an in-client route comes back for `finish`;
/// a file or a web link is opened by a task of its own (none comes back), its
/// outcome posted once.
std::optional<Route> start(std::string_view uri, const Post& post, const link::Opener& opener = link::spawn_opener,
                           const Spawn& spawn = detached);

/// The outcome as the loop lands it: whether it rings the bell first, and the notice.
std::pair<bool, std::string> notice_of(const Opened& o);

/// The in-client routes: a mail id or a handle opens the Messages board afresh
/// with the request pending until its next document lands; a sender opens the
/// placement menu of the agent row of that exact name, or says why it cannot.
void finish(const Route& r, View& v, messages_view::Board& board);

/// The placement menu of an agent reached through a sender link, its selection
/// on the saved open target ("right", "left", "up", "down" or "tab"; else the first row).
RowMenu sender_menu(const proto::AgentRow& row, const std::optional<std::string>& open_target);

}  // namespace jiv::client::open_link
