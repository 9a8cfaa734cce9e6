#include "mux/input/editor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/text/text.h"
#include "mux/input/aux.h"
#include "mux/input/keys.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/settings/config_lookup.h"
#include "mux/view/view.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::client {

namespace editor {

namespace {

// Mouse and paste reports off, then the main screen with its cursor: the
// editor must not receive the client's report modes.
constexpr std::string_view kHandOver = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1049l\x1b[?25h";
// The alternate screen without a cursor, then the client's mouse modes again.
constexpr std::string_view kTakeBack = "\x1b[?1049h\x1b[?25l\x1b[?1002h\x1b[?1003h\x1b[?1006h";

void out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal's errors change nothing here
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

std::string editor_name() {
  for (const char* name : {"EDITOR", "VISUAL"})
    if (auto v = env::var(name); v && text::valid_utf8(*v)) return *v;
  return "vi";
}

bool run_editor(const std::filesystem::path& file) {
  // The value is one program name: no shell, no splitting into words.
  const std::string program = editor_name();
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool edit_file_suspended(const std::filesystem::path& file, const Handover& h,
                         const std::function<bool(const std::filesystem::path&)>& run) {
  call(h.pause_input);
  out(kHandOver);
  call(h.leave_raw);
  const bool ok = run(file);
  // Whatever was typed for the editor and left unread is not the client's.
  (void)::tcflush(0, TCIFLUSH);
  call(h.enter_raw);
  out(kTakeBack);
  call(h.resume_input);
  call(h.full_redraw);
  return ok;
}

InputGate::InputGate() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

InputGate::~InputGate() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void InputGate::wait_readable(int fd) {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mu_);
      if (paused_) {
        parked_ = true;
        cv_.notify_all();
        cv_.wait(hold, [&] { return !paused_; });
        parked_ = false;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the read that follows reports the error
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (fds[0].revents != 0) return;
  }
}

void InputGate::pause() {
  std::unique_lock<std::mutex> hold(mu_);
  paused_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "p", 1);
  // A reader parked on a full queue cannot come here; the editor runs anyway.
  cv_.wait_for(hold, std::chrono::seconds(1), [&] { return parked_; });
}

void InputGate::resume() {
  std::lock_guard<std::mutex> hold(mu_);
  paused_ = false;
  cv_.notify_all();
}

}  // namespace editor

namespace keys_settings {

void edit_keys_file(View& v, AuxIo& aio) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const std::filesystem::path file = mux_config::keys_file_path(cwd);
  // The editor may be saving the file for the first time.
  std::filesystem::create_directories(file.parent_path(), ec);
  const bool ok = aio.edit_file ? aio.edit_file(file) : editor::edit_file_suspended(file, editor::Handover{});
  // The map is read again whatever the editor did: the file may have changed anyway.
  auto [map, problems] = keys::load_keymap(cwd.string());
  if (aio.install_keys) aio.install_keys(std::move(map));
  else keys::reinstall(std::move(map));
  if (!problems.empty())
    v.set_notice(problems.front());
  else if (ok)
    v.set_notice("keys reloaded from " + file.string());
  else
    v.set_notice("editor: failed or exited non-zero; keys reloaded from config as it stands");
  if (v.aux.popup) reopen_settings_keeping_sel(v);
  if (v.aux.keys_modal) v.aux.keys_modal = keys_modal::keys_modal_with_filter(v.aux.keys_modal->filter);
}

}  // namespace keys_settings
}  // namespace jiv::client
