#pragma once
// Stored text on a terminal. Names, session ids, paths and messages come from
// rows any agent of the user can write; printed raw, an escape sequence in one
// retitles the window, moves the cursor or clears the screen. Human output shows
// such characters as escapes instead; JSON output has its own escaping and is
// never passed through here.

#include <string>
#include <string_view>

namespace jiv::text {

/// Whether `visible_controls` keeps line feeds.
enum class LineFeeds {
  Escape,  ///< table cells and one-line fields: a line feed is shown as \n too
  Keep,    ///< messages that span lines on purpose
};

/// `s` with every control character shown as an escape: TAB, LF and CR as \t \n
/// \r, the other C0 controls, DEL and the C1 controls (U+0080 to U+009F) as \xHH.
/// Every other byte, backslashes and ill-formed UTF-8 included, is kept, so text
/// without controls comes back unchanged.
std::string visible_controls(std::string_view s, LineFeeds lf = LineFeeds::Escape);

}  // namespace jiv::text
