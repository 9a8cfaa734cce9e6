#pragma once
// The server side of "agent.logs": the log path a registry row records, the
// acknowledgement, the WebSocket upgrade and the follow of the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "home/paths/paths.h"
#include "protocol/wire/protocol.h"

namespace boost::asio {
class io_context;
}

namespace jiv::logs {

/// The most one poll reads into one binary message; a log that grew by more is
/// sent in several messages, each after the client took the one before.
inline constexpr size_t kReadCap = 1024 * 1024;

/// The `log_path` of the first row named `name` (exact bytes) under `agents`,
/// else `entries`; none when that row has no text path or the registry is unreadable.
std::optional<std::filesystem::path> registry_log_path(const std::filesystem::path& registry, std::string_view name);

/// A followed file's size and inode.
struct FileStat {
  uint64_t size = 0;
  uint64_t inode = 0;
};

/// The size and inode of `path` (links followed); none when its metadata cannot be read.
std::optional<FileStat> stat(const std::filesystem::path& path);

/// Up to `cap` bytes of the open file `fd` from `offset` on (none at its end),
/// or the read's system error text.
Result<std::string, std::string> read_from(int fd, uint64_t offset, size_t cap = kReadCap);

/// As read_from, into `out` (its earlier contents replaced; empty at the end of
/// the file or on an error), reusing the room `out` already has.
Result<void, std::string> read_into(int fd, uint64_t offset, std::string& out, size_t cap = kReadCap);

/// The end frame's text: {"t":"end","msg":reason}.
std::string end_frame(std::string_view reason);

/// The answer when there is nothing to follow: `agent_not_found`, naming `name`.
protocol::Response no_log_path(uint64_t id, std::string_view name);

/// Serves one "agent.logs" request on the connection `fd`, which it owns from
/// here on. The path lookup runs on the calling thread (it reads the registry,
/// so the caller is a blocking-pool thread); the acknowledgement, the upgrade
/// and the follow then run on `io`. `released` is called once the connection
/// is closed.
void handle_logs(boost::asio::io_context& io, int fd, const paths::AgentsHome& home, const protocol::Request& req,
                 std::function<void()> released);

}  // namespace jiv::logs
