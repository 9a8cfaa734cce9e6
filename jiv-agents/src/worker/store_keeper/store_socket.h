#pragma once
// What every program that talks to a graph store keeper shares: the rule that
// turns a store path into the keeper's socket path, the seat lock that lets one
// keeper serve a store, and the store frame (a tag byte, a little-endian body
// length, a compact JSON body of at most 64 MiB).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "graph/keeper_serve/store_state.h"

namespace jiv::store_keeper {

/// The frame tags.
enum Tag : std::uint8_t { kRequest = 1, kDrain = 2, kStatus = 3, kReply = 4, kStatusReply = 5 };
/// The largest body a frame may carry.
inline constexpr std::uint32_t kFrameCap = 67108864;
/// The longest socket path used as it is; a longer one is replaced by a hashed name.
inline constexpr std::size_t kSocketPathMax = 96;

/// The per-user directory of hashed socket names, in the temporary directory.
std::filesystem::path fallback_dir();
/// The keeper socket of a graph store.
std::filesystem::path store_socket_for(const std::filesystem::path& graph);
/// The seat lock beside a socket: its name with ".lock" appended.
std::filesystem::path seat_lock_path(const std::filesystem::path& sock);

/// Creates the socket's directory 0700 when missing; when it is the shared
/// fallback directory, refuses one that is not this user's alone.
/// The refusal is the whole line to print.
std::optional<std::string> prepare_socket_dir(const std::filesystem::path& sock);

/// An open, locked seat lock; closing it gives the seat up.
class Seat {
 public:
  Seat() = default;
  explicit Seat(int fd) : fd_(fd) {}
  Seat(Seat&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Seat& operator=(Seat&& o) noexcept;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Takes the seat of `sock`, waiting briefly for a holder that is leaving; nothing when it stays busy.
std::optional<Seat> take_seat(const std::filesystem::path& sock);
/// Removes the seat lock file; a failure is ignored.
void release_seat(const std::filesystem::path& sock);
/// The (device, inode) of the file at `path`, not following a link.
std::optional<graph_keeper::SocketIdentity> socket_identity(const std::filesystem::path& path);
/// True when the identity is absent, or `path` still names that file.
bool seat_still_ours(const std::filesystem::path& path, const std::optional<graph_keeper::SocketIdentity>& id);

/// The bytes of one frame.
std::string encode(std::uint8_t tag, std::string_view body);
/// Writes all of `bytes`, without raising SIGPIPE; false when the peer is gone.
bool write_all(int fd, std::string_view bytes);

}  // namespace jiv::store_keeper
