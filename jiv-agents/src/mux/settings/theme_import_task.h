#pragma once
// The background side of a theme import: a task reads, fetches and parses off
// the UI loop and reports once, through an unbounded queue the panel drains.
// Each task runs to its end; the panel drops a result whose generation is no
// longer its own.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/settings/theme_import.h"

namespace jiv::theme_import {

/// The notice of a "choose file…" row on a system without a file picker.
inline constexpr std::string_view kNoPicker = "no file picker on this system";
/// The result of a picker that was closed, failed, timed out or chose nothing.
inline constexpr std::string_view kPickerCancelled = "file picker: cancelled";
/// How long the operator may keep the file picker open.
inline constexpr std::uint64_t kPickerTimeoutSecs = 600;

/// The one report of an import task.
struct ImportMsg {
  std::string text;                           ///< the source text worked on (typed, or the picked path)
  std::string label;                          ///< the source's label, or the picked text when it did not parse
  std::variant<Preview, std::string> result;  ///< the preview, or the message that ended it
  std::uint64_t generation = 0;               ///< the import generation when the task started
};

/// Where tasks report: unbounded, any thread may push; the UI loop polls
/// `wake_fd` (readable while messages wait) and takes them with `try_pop`.
class ImportQueue {
 public:
  ImportQueue();
  ~ImportQueue();
  ImportQueue(const ImportQueue&) = delete;
  ImportQueue& operator=(const ImportQueue&) = delete;

  void push(ImportMsg msg);
  std::optional<ImportMsg> try_pop();
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mu_;
  std::deque<ImportMsg> msgs_;
  int wake_fd_ = -1;
};

/// The typed-source task's work: the preview of `source`, labelled with `source_label`.
ImportMsg run_source_task(const ThemeSource& source, std::string text, const std::filesystem::path& cwd,
                          const std::optional<std::filesystem::path>& theme_dir, std::uint64_t generation);

/// The picker task's work: runs `picker` (program, then its arguments) for at most
/// `timeout_secs`, then imports the path it printed.
ImportMsg run_picker_task(const std::vector<std::string>& picker, const std::filesystem::path& cwd,
                          const std::optional<std::filesystem::path>& theme_dir, std::uint64_t generation,
                          std::uint64_t timeout_secs = kPickerTimeoutSecs);

/// Starts `run_source_task` in the background; its message goes to `queue`.
void start_source_task(std::shared_ptr<ImportQueue> queue, ThemeSource source, std::string text,
                       std::filesystem::path cwd, std::optional<std::filesystem::path> theme_dir,
                       std::uint64_t generation);

/// Starts `run_picker_task` in the background; its message goes to `queue`.
void start_picker_task(std::shared_ptr<ImportQueue> queue, std::vector<std::string> picker, std::filesystem::path cwd,
                       std::optional<std::filesystem::path> theme_dir, std::uint64_t generation);

/// The file picker's command line: zenity's file dialog when `zenity` is on PATH
/// and this is no remote session (SSH_CONNECTION, SSH_TTY); none otherwise.
std::optional<std::vector<std::string>> local_picker();

}  // namespace jiv::theme_import
