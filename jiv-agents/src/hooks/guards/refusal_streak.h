#pragma once
// The refusal streak: a Bash command that failed twice in a row with the
// identical output, in one session, is refused the third time before it runs.
// `posttooluse-bash` records failures in a per-session ledger; the pre-tool-use
// Bash hook reads it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::refusal_streak {

/// What a payload gives the streak: only Bash calls with a directory and a command.
struct Parts {
  std::string cwd;
  std::string command;      ///< untrimmed
  std::string session_key;  ///< the session id when plain, else "session-" and a digest
};

/// The parts of a payload, or none when it is not a usable Bash call.
std::optional<Parts> parts(const nlohmann::ordered_json& payload);

/// The hexadecimal digest the ledger keys are made of.
std::string digest_hex(std::string_view bytes);

/// The key of a command's shape: directory and command with white space collapsed.
std::string shape_key(std::string_view cwd, std::string_view command);

/// The digest of a tool response's stderr, output and stdout (first 512 characters).
std::string output_digest(const nlohmann::ordered_json& tool_response);

/// `refusal-streak/<session key>.json` in the events space of `cwd`.
std::filesystem::path ledger_path(const std::filesystem::path& cwd, std::string_view session_key);

/// The ledger's entries by shape key; empty when missing or unreadable.
std::map<std::string, nlohmann::ordered_json> load(const std::filesystem::path& ledger);

/// Updates the ledger for one finished call at `now` (seconds) and writes it when it changed.
void record_at(const std::filesystem::path& ledger, const std::string& shape, bool failed, const std::string& digest,
               const std::string& preview, uint64_t now);

/// The refusal for a PreToolUse payload, or none; never writes.
std::optional<std::string> judge_pre(const nlohmann::ordered_json& payload);

/// The `posttooluse-bash` hook verb: records the call; prints nothing, returns 0.
int run();

}  // namespace jiv::refusal_streak
