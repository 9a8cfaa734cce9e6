#pragma once
// `jiv mux thread reseat <agent-name | pane-id> [--portal N] [--server S]`: the
// server moves a live pane-hosted worker into a portal seat keeping its PTY, then
// the worker's registry rows lose their mux reference, so a workspace restore
// never rebuilds it and `jiv agents rm` leaves the pane's child alone. Both
// halves are safe to repeat, which is what a half-done run tells the user to do.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::mux_cli::thread_reseat {

/// The row an agent-name target names, with the pane it is hosted in.
struct ReseatTarget {
  std::string name, session;
  uint64_t pane_id = 0;
  bool operator==(const ReseatTarget&) const = default;
};

/// Why the verb failed, with the exit code of its kind.
struct ReseatFail {
  enum class Kind { UnknownRow, NotPaneHosted, RegistryUnreadable, MuxUnreachable, ServerRefused, RegistryFlipFailed };
  Kind kind = Kind::UnknownRow;
  std::string text;     ///< what the kind carries
  std::string landing;  ///< RegistryFlipFailed: the server's notice
  int code = 16;
  /// The message printed after "jiv mux thread reseat: ".
  std::string detail() const;
  bool operator==(const ReseatFail&) const = default;
};

/// The first row whose name, else whose harness session id, is the target, with its mux reference.
Result<ReseatTarget, ReseatFail> resolve_reseat_target(const std::string& target, const std::string& registry_text);

/// Runs `jiv-agents registry-commit` once with one JSON request; its reply, or the
/// exit code (-1 when there is none) and message.
struct CommitFailure {
  int code = -1;
  std::string message;
};
using Committer = std::function<Result<nlohmann::ordered_json, CommitFailure>(const nlohmann::ordered_json&)>;
Committer registry_commit(std::string agents_program);

/// Sets `mux` to null on every registry row `matches` takes: through the store's
/// committer when the tables own the registry (retrying revision conflicts), else
/// in the legacy file under its lock. How many rows, or the failure text.
Result<uint64_t, std::string> clear_mux_refs(const std::filesystem::path& registry,
                                             const std::function<bool(const nlohmann::ordered_json&)>& matches,
                                             const Committer& commit);

/// The store mode of `clear_mux_refs`: read, edit and commit at the read revision,
/// again after a revision conflict or a busy store, five commits at most.
Result<uint64_t, std::string> clear_through_committer(const std::filesystem::path& registry,
                                                      const std::function<bool(const nlohmann::ordered_json&)>& matches,
                                                      const Committer& commit);

/// The verb; `agents_program` is the `jiv-agents` whose committer writes the registry.
int reseat(std::span<const std::string> words, const std::optional<std::string>& fallback_session,
           const std::string& agents_program);

}  // namespace jiv::mux_cli::thread_reseat
