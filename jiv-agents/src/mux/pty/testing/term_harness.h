#pragma once
// A program on a pseudo-terminal of a chosen size, for end-to-end tests: keys go
// to the master, resizes reach the program as SIGWINCH, and every byte it writes
// is recorded and kept on a screen, so a test asserts on text, the cursor and the
// mode sequences the program sent.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct VTerm;

namespace jiv::mux_pty::testing {

class TermHarness {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  /// Starts argv on a rows by cols terminal with the environment changes given;
  /// none when it cannot start.
  static std::unique_ptr<TermHarness> start(uint16_t rows, uint16_t cols, const std::vector<std::string>& argv,
                                            const Env& env = {},
                                            const std::optional<std::filesystem::path>& cwd = std::nullopt);
  ~TermHarness();
  TermHarness(const TermHarness&) = delete;
  TermHarness& operator=(const TermHarness&) = delete;

  /// Types bytes into the program.
  void keys(std::string_view bytes);
  /// Resizes the terminal; the kernel tells the program with SIGWINCH.
  void resize(uint16_t rows, uint16_t cols);

  /// Waits until the screen shows `text`.
  bool wait_for_screen(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Waits until the recorded bytes hold `bytes`.
  bool wait_for_bytes(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Waits for the program to exit; its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Every byte the program wrote so far.
  std::string bytes() const;
  /// Whether the program wrote `sequence` (a mode switch such as "\x1b[?2004h").
  bool saw(std::string_view sequence) const;
  /// One screen row, trailing blanks dropped.
  std::string row(int r) const;
  /// The screen's rows joined by newlines, trailing blank rows dropped.
  std::string screen() const;
  /// Where `text` first stands on the screen, as (row, column) of its first cell,
  /// from 0: a wide character counts the two cells it covers. None when absent.
  std::optional<std::pair<int, int>> find(std::string_view text) const;
  /// The cursor as (row, column), from 0.
  std::pair<int, int> cursor() const;
  pid_t pid() const { return pid_; }

 private:
  TermHarness() = default;
  void read_loop();

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  mutable std::mutex mu_;
  std::string bytes_;
  std::size_t fed_ = 0;  ///< how much of `bytes_` the engine has; the rest begins a cut character
  VTerm* vt_ = nullptr;
  std::thread reader_;
  std::atomic<bool> reader_done_{false};  ///< the reader took the last byte and ended
};

}  // namespace jiv::mux_pty::testing
