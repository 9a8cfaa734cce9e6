#pragma once
// `jiv doctor event recover`: the option scan, the usage text, the dry run that
// prints the audit of a state root, the copy proof on a copy under the
// temporary directory, and the approval gate in front of a live apply. What the
// command decides from outside itself comes in as a record, so tests never
// reach the account's own state.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jiv::event_cli::recovery {

/// The decision inputs of one run.
struct RunInputs {
  std::optional<std::filesystem::path> operator_root;  ///< the password database's home + "/.jiv"
  std::filesystem::path executable;                    ///< the running program
  std::filesystem::path temp_dir;                      ///< the system's temporary directory
  /// The live store fence's refusal for a store, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path&)> fence;
  /// The longest the decisions child may take to answer.
  std::chrono::milliseconds decisions_bound{60000};
  /// The longest an online backup of one store may take.
  std::chrono::milliseconds snapshot_bound{30000};
};

/// The inputs of the running process: passwd home, /proc/self/exe, the temporary directory.
RunInputs live_inputs();

/// The options as scanned.
struct RecoverOptions {
  std::optional<std::filesystem::path> root, packet;
  std::optional<std::string> packet_digest, approval;
  std::vector<std::filesystem::path> sidecars;
  bool apply = false, copy_proof = false;
};

/// The root a run without a usable --root works on: the parent of
/// JIV_AGENTS_HOME when it has one, else $HOME/.jiv (".jiv" without HOME).
std::filesystem::path default_root();

/// Runs the command over the words after `recover`; the exit status (0, 1 or 2).
int run(std::span<const std::string> args, const RunInputs& in);

}  // namespace jiv::event_cli::recovery
