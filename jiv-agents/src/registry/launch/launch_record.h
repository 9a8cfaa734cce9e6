#pragma once
// Pending launch records: one small JSON file per agent launch that an agent typed
// into its shell, left under the agents home for the child session to claim when it
// first reports. Files appear only by rename, so readers never see half a record;
// they are not synced, because a record lost in a crash only loses a lineage hint.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "registry/launch/launch_recognition.h"

namespace jiv::launch_record {

/// A pending or claimed launch: the launch's four keys flattened, then its own.
struct Record {
  Launch launch;                                ///< `cwd` is canonical here
  std::string launcher_session;                 ///< trimmed
  std::optional<std::string> launcher_harness;  ///< unchanged
  std::optional<std::string> launcher_cwd;      ///< the tool call's directory, unchanged
  int64_t launched_at_ms = 0;
  std::string command;                       ///< the first 300 characters of the command
  std::optional<std::string> child_session;  ///< set by a claim
  std::optional<int64_t> claimed_at_ms;      ///< set by a claim
  bool operator==(const Record&) const = default;
};

/// A failed directory creation, temporary file, write or rename.
struct IoError {
  std::string text;

  std::string message() const { return text; }
};

/// `launches/pending` under the agents home.
std::filesystem::path pending_dir(const std::filesystem::path& agents_home);
/// `launches/claimed` under the agents home.
std::filesystem::path claimed_dir(const std::filesystem::path& agents_home);

/// Compact JSON, absent optional keys left out, no trailing newline.
std::string record_text(const Record& r);
/// The record a text holds; nothing for a missing required key, a repeated key, a
/// value of the wrong type or trailing text.
std::optional<Record> parse_record(std::string_view text);

/// The 16 lower-case hex digits that name the record's pending file.
std::string file_key(const Record& r);

/// Writes the record to `path` through a temporary file in the same directory.
Result<void, IoError> write_atomic(const std::filesystem::path& path, const Record& r);

/// The record in a file; nothing when the file cannot be read or holds no record.
std::optional<Record> read_record(const std::filesystem::path& path);

/// Records each launch of `command` in `launches/pending` and returns how many; a
/// blank or absent launching session records nothing. Prunes pending records more
/// than ten minutes older than `now_ms` first, when there is a launch to record.
Result<size_t, IoError> record_command(const std::filesystem::path& agents_home, std::string_view command,
                                       std::string_view cwd, std::optional<std::string_view> launcher_session,
                                       std::optional<std::string_view> launcher_harness, int64_t now_ms);

}  // namespace jiv::launch_record
