#pragma once
// Pressing a node id anywhere in the client: its plan note when the queue card
// names one that makes a vault link, else its pull request, else its detail on
// the backlog board. The opener runs off the loop; its outcome comes back as a
// notice through `post`.

#include <functional>
#include <string>

#include "mux/view/view.h"

namespace jiv::client::node_link {

/// Shows a notice from any thread (the loop shows it when it next runs).
using PostNotice = std::function<void(std::string)>;
/// Runs a task off the loop.
using Spawn = std::function<void(std::function<void()>)>;

/// Opens the most useful view of node `id`: plan, pull request, or detail.
void open(View& v, const std::string& id, const PostNotice& post, const Spawn& spawn);
/// Opens the detail of node `id` on the backlog board, opening the board when it is closed.
void open_detail(View& v, std::string id);
/// Opens a pull request's address off the loop; a failure comes back as "open failed: ...".
void open_pr(const std::string& url, const PostNotice& post, const Spawn& spawn);

/// A thread of its own per task, as the client's background tasks run.
void spawn_thread(std::function<void()> task);

}  // namespace jiv::client::node_link
