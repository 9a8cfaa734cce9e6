/*
 * Runs theme imports off the UI loop on detached threads and hands each outcome back through a
 * mutex-guarded queue paired with an eventfd. A start function moves its arguments into a thread,
 * whose task function builds one ImportMsg and pushes it. The picker path first turns a program's
 * output into a source, then joins the typed-source path. Failures travel as the string side of
 * the result, and the generation passes through untouched so the receiver can match a report to
 * its import.
 */
#include "mux/settings/theme_import_task.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::theme_import {

// If eventfd fails, the descriptor is -1 and messages still queue, but nothing wakes a poller.
// Non-blocking mode keeps a read of a zero counter from stalling while the lock is held.
ImportQueue::ImportQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ImportQueue::~ImportQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ImportQueue::push(ImportMsg msg) {
  std::lock_guard lock(mu_);
  msgs_.push_back(std::move(msg));
  uint64_t one = 1;
  // Written under the lock: after unlocking, a consumer could empty the queue first, and this late
  // write would leave the descriptor readable with no message.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

std::optional<ImportMsg> ImportQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (msgs_.empty()) return std::nullopt;
  ImportMsg msg = std::move(msgs_.front());
  msgs_.pop_front();
  // The wake descriptor stays readable exactly while messages wait.
  if (msgs_.empty() && wake_fd_ >= 0) {
    // One read resets the whole counter: two pushes make it 2, the first pop leaves it, and the
    // second clears it.
    uint64_t n = 0;
    (void)!::read(wake_fd_, &n, sizeof n);
  }
  return msg;
}

ImportMsg run_source_task(const ThemeSource& source, std::string text, const std::filesystem::path& cwd,
                          const std::optional<std::filesystem::path>& theme_dir, std::uint64_t generation) {
  ImportMsg msg{std::move(text), source_label(source), std::string(), generation};
  auto preview = preview_with_theme_dir(source, cwd, theme_dir);
  if (preview)
    msg.result = std::move(*preview);
  else
    msg.result = std::move(preview).error();
  return msg;
}

ImportMsg run_picker_task(const std::vector<std::string>& picker, const std::filesystem::path& cwd,
                          const std::optional<std::filesystem::path>& theme_dir, std::uint64_t generation,
                          std::uint64_t timeout_secs) {
  ImportMsg cancelled{"", "", std::string(kPickerCancelled), generation};
  if (picker.empty()) return cancelled;
  bounded_cmd::Command cmd(picker[0], std::vector<std::string>(picker.begin() + 1, picker.end()));
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  if (!ran || ran->timed_out || !ran->success()) return cancelled;
  std::string picked(text::trim(text::utf8_lossy(ran->out), text::Blanks::Unicode));
  if (picked.empty()) return cancelled;
  auto source = parse_source(picked, cwd);
  // A refused path serves as both text and label, as there is no parsed source to label.
  if (!source) return ImportMsg{picked, picked, std::move(source).error(), generation};
  return run_source_task(*source, picked, cwd, theme_dir, generation);
}

// The thread's own shared_ptr keeps the queue alive until the push, even if the caller has let go
// of it.
void start_source_task(std::shared_ptr<ImportQueue> queue, ThemeSource source, std::string text,
                       std::filesystem::path cwd, std::optional<std::filesystem::path> theme_dir,
                       std::uint64_t generation) {
  // Nothing keeps a handle: the task runs to its end and reports once.
  std::thread([queue = std::move(queue), source = std::move(source), text = std::move(text), cwd = std::move(cwd),
               theme_dir = std::move(theme_dir), generation]() mutable {
    queue->push(run_source_task(source, std::move(text), cwd, theme_dir, generation));
  }).detach();
}

void start_picker_task(std::shared_ptr<ImportQueue> queue, std::vector<std::string> picker, std::filesystem::path cwd,
                       std::optional<std::filesystem::path> theme_dir, std::uint64_t generation) {
  std::thread([queue = std::move(queue), picker = std::move(picker), cwd = std::move(cwd),
               theme_dir = std::move(theme_dir), generation] {
    queue->push(run_picker_task(picker, cwd, theme_dir, generation));
  }).detach();
}

std::optional<std::vector<std::string>> local_picker() {
  // A dialog over a remote session would open on a screen the operator cannot see.
  if (env::var("SSH_CONNECTION") || env::var("SSH_TTY")) return std::nullopt;
  if (!bounded_cmd::search_env_path("zenity")) return std::nullopt;
  return std::vector<std::string>{"zenity", "--file-selection", "--title=Choose a theme file"};
}

}  // namespace jiv::theme_import
