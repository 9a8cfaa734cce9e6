#pragma once
// The bell as the view holds it: opening and closing keep the view's open flag
// and close counter, the hooks the tab bar and the composition call, and the
// reader of the questions data the client holds beside the view.

#include <cstdint>
#include <functional>
#include <string_view>

#include "mux/bell/bell.h"

namespace jiv::client {
class View;
}

namespace jiv::client::bell {

/// Reads the questions data for the bell, afresh on every call.
using QuestionsSource = std::function<Questions()>;
/// Installs the reader of the client's questions desk; an empty one uninstalls
/// it. The last installation wins.
void install_questions(QuestionsSource source);
/// The questions data for the bell: the installed reader's answer, else not loaded.
Questions questions_of(const View& v);

/// The time the bell's rules read: the wall clock's second the composition shows.
int64_t now_ms();

/// Opens the panel under a new generation: a fresh announcement fetch is due
/// (the questions desk fetches afresh when it sees the generation), the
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

/// Keeps the selection in the current tab's rows after the questions `q` changed.
void clamp(View& v, const Questions& q);

/// Makes the view's tab bar and composition show the bell.
void install_painter();

}  // namespace jiv::client::bell
