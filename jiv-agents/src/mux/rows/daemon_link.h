#pragma once
// One request and answer with the supervisor over its socket (4-byte
// little-endian length, then compact JSON), and the registry watch and agent
// list built on it. Every failure is a text; none ends the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::agents_view {

/// The identity of one version of a document: its time and length. A store-held
/// registry's version is its revision, carried as nanoseconds with length 0.
struct FileStamp {
  int64_t secs = 0;
  uint32_t nanos = 0;
  uint64_t len = 0;
  bool operator==(const FileStamp&) const = default;
};

/// What a producer hands the reader for one document: its stamp and, when the
/// stamp differs from the held one, its bytes.
struct FileRead {
  std::optional<FileStamp> stamp;
  std::optional<std::string> bytes;
};

/// Answers above this many bytes are refused before their body is read.
inline constexpr uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;

/// `supervisor.sock` in `JIV_AGENTS_HOME` when it is set and not empty, else in
/// `~/.jiv/agents`.
std::filesystem::path supervisor_sock_path();

/// One exchange: the answer's `result`, or "{method} error: {value}" and the other
/// texts of a failed exchange. No time limit of its own.
Result<json_text::Json, std::string> daemon_rpc(const std::filesystem::path& sock, const std::string& method,
                                                const json_text::Json& params);

/// `agent.watch` since the held stamp, bounded at 2 seconds.
Result<FileRead, std::string> watch_registry(const std::filesystem::path& sock, const std::optional<FileStamp>& since);

/// `agent.list`, bounded at 120 seconds.
Result<json_text::Json, std::string> agent_list_rpc(const std::filesystem::path& sock);

/// The registry read without the daemon: its version (the store's revision while
/// the tables own it, else the file's time and length) and, when that differs from
/// `held`, its text. A store that cannot be read gives a version but no text.
FileRead registry_fallback_read(const std::optional<FileStamp>& held);

/// A file's stamp and, when it differs from `held`, its bytes (at most `cap`).
FileRead file_read(const std::filesystem::path& path, const std::optional<FileStamp>& held, size_t cap);

}  // namespace jiv::agents_view
