#pragma once
// The owner of a mux server: a server started on behalf of one agent session
// leaves an owner sidecar beside its socket naming that session and both
// processes' identities. A pid alone is re-used, so the sidecar is trusted only
// when it names the running server by pid and start time; every doubt is an
// answer that lets a caller act on positive proof alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::process_owner {

/// What a trusted sidecar yields.
struct OwnerLease {
  std::string owner_session;
  uint64_t owner_birth = 0;
  uint32_t owner_pid = 0;
  bool operator==(const OwnerLease&) const = default;
};

/// The sidecar does not exist.
struct NoSidecar {};
/// Anything else that is not a lease: unreadable, not a regular file, too long, not
/// naming the running server, or the server gone.
struct Unproven {};
/// The answer of `owner_lease_for_server`.
using OwnerAnswer = std::variant<OwnerLease, NoSidecar, Unproven>;

/// The largest sidecar ever trusted.
inline constexpr std::size_t kSidecarCap = 4096;

/// The value after `--server` of a `ps` command line whose program's file name is
/// exactly "jiv" (quotes of a quoted value removed); none for any other line.
std::optional<std::string> mux_server_socket(std::string_view command_line);

/// The lease of sidecar bytes that name the server `server_pid` started at
/// `server_birth`, with a sound owner; none otherwise.
std::optional<OwnerLease> lease_from_sidecar(std::string_view bytes, uint32_t server_pid, uint64_t server_birth);

/// The sidecar beside `socket` ("S.sock" has "S.owner") read, never through a link,
/// and trusted against the live start time of `server_pid`.
OwnerAnswer owner_lease_for_server(uint32_t server_pid, const std::filesystem::path& socket);

}  // namespace jiv::process_owner
