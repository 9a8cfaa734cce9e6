#pragma once
// Whether a running program is still the build on disk: the fingerprint of an
// executable (canonical path, modification time, size) and its comparison.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::drift {

/// The identity of an executable file on disk.
struct ExeFingerprint {
  std::filesystem::path path;  ///< canonical path
  uint64_t mtime_nanos = 0;    ///< modification time, nanoseconds since the epoch
  uint64_t size = 0;           ///< bytes
  bool operator==(const ExeFingerprint&) const = default;

  /// The fingerprint of a file; none when it cannot be canonicalised, examined or dated.
  static std::optional<ExeFingerprint> of(const std::filesystem::path& p);
  /// The fingerprint of the running process's executable, or none.
  static std::optional<ExeFingerprint> current();
};

/// The outcome of comparing a recorded fingerprint with a current one.
enum class Outcome { same, drift, undetermined };

/// same when both exist and are equal, drift when both exist and differ, else undetermined.
Outcome classify(const std::optional<ExeFingerprint>& recorded, const std::optional<ExeFingerprint>& current);

/// Re-fingerprints the recorded path and classifies the recorded fingerprint against it.
Outcome self_drift(const ExeFingerprint& recorded);

/// Whether the running daemon is the installed build.
enum class DriftState { fresh, drifted, down, unknown };

/// "fresh", "drifted", "down" or "unknown".
std::string drift_label(DriftState s);

/// The operator warning for a drifted daemon, naming its pid when known; none otherwise.
std::optional<std::string> drift_warning(DriftState s, std::optional<uint64_t> pid);

/// The path of the running program, or none when it cannot be read.
std::optional<std::filesystem::path> running_program();

/// "store keeper: {program} ({where})" for the first command that runs a jiv-agents
/// store keeper, {where} telling whether it is the running program's build; none without one.
std::optional<std::string> keeper_path_note(const std::vector<std::string>& commands,
                                            const std::optional<std::filesystem::path>& running);

}  // namespace jiv::drift
