#pragma once
// Opening the link of a release-note line from the update modal: the system
// opener runs off the loop's thread while the action waits for it, and the
// outcome is the notice.

#include <string_view>

#include "mux/links/open.h"

namespace jiv::client {
class View;
}

namespace jiv::client::update_menu {

/// Opens the web link `url` (`link::open_url`, on a thread of its own, waited
/// for) and shows "opened {}" with its short form, "open failed: {}" with the
/// opener's error, or "open failed: opener task failed" when the task itself broke.
void open_pr(View& v, std::string_view url, const link::Opener& opener = link::spawn_opener);

}  // namespace jiv::client::update_menu
