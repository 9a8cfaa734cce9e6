#pragma once
// The operator's editor on the key settings: the terminal is handed over (the
// client's input reader paused, cooked mode, mouse and paste reports off, the
// main screen), the editor runs on the file, the terminal is taken back with
// every mode on and a full repaint, and the key map is read again whatever the
// editor did.

#include <filesystem>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>

namespace jiv::client {
class View;
struct AuxIo;
}  // namespace jiv::client

namespace jiv::client::editor {

/// The editor program: EDITOR, else VISUAL, when set and valid UTF-8 (empty too); else "vi".
std::string editor_name();

/// Runs the editor on `file` with the client's terminal and environment and
/// waits: true when it started and exited with status 0.
bool run_editor(const std::filesystem::path& file);

/// What the client does around the editor; each step may be empty.
struct Handover {
  std::function<void()> pause_input;   ///< the input reader stops before its next read
  std::function<void()> leave_raw;     ///< the terminal's own mode back
  std::function<void()> enter_raw;     ///< raw mode again
  std::function<void()> resume_input;  ///< the reader reads again
  std::function<void()> full_redraw;   ///< the next frame paints every cell
};

/// The whole hand-over around one editor run: true when the editor succeeded.
bool edit_file_suspended(const std::filesystem::path& file, const Handover& h,
                         const std::function<bool(const std::filesystem::path&)>& run = run_editor);

/// Lets the client's input reader be paused between reads: it waits here
/// instead of in `read`, so keys typed meanwhile stay in the terminal for the editor.
class InputGate {
 public:
  InputGate();
  ~InputGate();
  InputGate(const InputGate&) = delete;
  InputGate& operator=(const InputGate&) = delete;

  /// Blocks until `fd` has bytes to read while the gate is open.
  void wait_readable(int fd);
  /// Closes the gate; returns once the reader waits at it (or after a short bound
  /// when the reader is held elsewhere, such as a full queue).
  void pause();
  /// Opens the gate again.
  void resume();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, parked_ = false;
  int wake_[2] = {-1, -1};
};

}  // namespace jiv::client::editor

namespace jiv::client::keys_settings {

/// Edits the key settings file in the editor, then reloads and installs the key
/// map and says how it went; the open settings and keys modal are rebuilt.
void edit_keys_file(View& v, AuxIo& aio);

}  // namespace jiv::client::keys_settings
