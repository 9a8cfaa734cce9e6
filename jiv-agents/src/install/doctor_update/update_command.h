#pragma once
// The update command, `jiv doctor update` (also `jiv update`): its options and
// how they combine, the readiness check, the refusal while a project loop is in
// progress, the dry run, and the real run that strings the legs together under
// the machine-wide update claim and ends with one summary line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <vector>

#include "install/doctor_update/io.h"

namespace jiv::doctor_update {

/// The parsed arguments of one update.
struct UpdateOptions {
  bool dry_run = false;           ///< --dry-run, -N
  bool force = false;             ///< --force, -F
  bool force_native_leg = false;  ///< --rust
  bool skip_native_leg = false;   ///< --no-rust
  bool check = false;             ///< --check
  std::optional<std::string> source;
};

/// The update's arguments when `words` (after the program name) are
/// `update ...` or `doctor update ...`; nothing otherwise.
std::optional<std::vector<std::string>> classify(std::span<const std::string> words);

/// The options of `args`, or the whole message and exit status of the first bad word.
struct ParseRefusal {
  std::string message;
  int code = 2;
};
std::variant<UpdateOptions, ParseRefusal> parse_options(const std::vector<std::string>& args);

/// Whether the project's loop is in progress: `refusal` is printed, and the
/// update refuses unless forced. Reads `{root}/.jiv/target-state.md`.
struct TargetState {
  bool in_progress = false;
  std::optional<std::string> warning;  ///< an unreadable file, counted as in progress
};
TargetState target_state(const std::filesystem::path& root);

/// The native programs leg: the checkout's front-end directory, the force flag,
/// dry or real, the failed-steps list; its status word. It lives above this area.
using NativeLeg = std::function<std::string(const std::filesystem::path&, bool, bool, std::vector<std::string>&, Streams)>;

/// This program's own path, the sender of the role mail an ended update sends; nothing when unknown.
std::optional<std::string> running_program();

/// What the run is handed rather than reaching for itself.
struct UpdateSeams {
  NativeLeg native_leg;
  /// The program whose `agents mail team` sends the role mail of an ended update.
  /// A test hands a stand-in: its own binary as the sender would run the tests again.
  std::function<std::optional<std::string>()> mail_sender = running_program;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  Pause pause = real_pause;
};

/// Prints the readiness report for `source` as one line of compact JSON: 0, or 1 when it cannot be serialised.
int run_check(const std::optional<std::string>& source, Streams io);

/// The whole command for its argument words: 0, 1 or 2.
int run(const std::vector<std::string>& args, const UpdateSeams& seams, Streams io);

}  // namespace jiv::doctor_update
