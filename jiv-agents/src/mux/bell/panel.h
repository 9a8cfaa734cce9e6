#pragma once
// The bell as the view holds it: opening and closing keep the view's open flag
// and close counter, the hooks the tab bar and the composition call, and the
// mail projection read the fetch task runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "mux/bell/bell.h"

namespace jiv::client {
class View;
}

namespace jiv::client::bell {

/// The questions data the view holds for the bell. The view keeps no questions
/// fold yet, so the bell reads them as not loaded.
Questions questions_of(const View& v);

/// The time the bell's rules read: the wall clock's second the composition shows.
int64_t now_ms();

/// Opens the panel: fresh announcement and question fetches are due, the
/// announcements are seen and the keyboard leaves the feed.
void open_panel(View& v);
/// Closes the panel.
void close_panel(View& v);
/// The notifications-bell binding and the button: closes an open panel, else opens it.
void toggle_panel(View& v);
/// The panel's keys, folded (the arrows as j and k); keeps the view's flags.
Outcome panel_keys(View& v, std::string_view folded);
/// A press at (row, col) of the screen; none when it is not the bell's.
std::optional<Outcome> panel_press(View& v, uint16_t row, uint16_t col);
/// Lands a fetch answer and keeps the selection in the current tab's rows.
void land(View& v, uint64_t generation, GatherResult result);

/// Makes the view's tab bar and composition show the bell.
void install_painter();

/// How long the mail projection read may run.
inline constexpr uint64_t kGatherSecs = 30;
/// Runs `program mail-threads --format json` (found on the search path) for at
/// most `secs`: the parsed document, or the error text of the failure.
GatherResult gather(const std::string& program = "jiv-agents", uint64_t secs = kGatherSecs);

}  // namespace jiv::client::bell
