#pragma once
// The theme import panel of the settings modal's theme tab: the operator types a
// file, folder or GitHub file URL (or asks for the file picker), the import runs
// as one background task, and its preview lands only while the panel that
// started it is still the current one.

#include <string>
#include <string_view>

namespace jiv::theme_import {
struct ImportMsg;
}  // namespace jiv::theme_import

namespace jiv::client {
class View;
struct AuxIo;
}  // namespace jiv::client

namespace jiv::client::theme_import_ui {

/// The longest source text the path field takes, in characters.
inline constexpr size_t kPathLimit = 1024;

/// Opens the panel on an empty path field.
void open(View& v);
/// Closes the panel; a task still running no longer lands.
void cancel(View& v);
/// Starts the system file picker, or says there is none.
void pick(View& v, AuxIo& aio);
/// A submitted path text: a source starts its import, an empty text asks for the
/// picker; true when the submission was taken.
bool submit(View& v, AuxIo& aio, std::string_view text);
/// One key while the path field is typed in (text, Backspace, Enter); true when taken.
bool path_key(View& v, AuxIo& aio, std::string_view key);
/// A task's report: shown when its generation is the panel's; true when it was.
bool apply_result(View& v, theme_import::ImportMsg msg);

}  // namespace jiv::client::theme_import_ui
