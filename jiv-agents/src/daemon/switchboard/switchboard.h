#pragma once
// The daemon's answer to `agent.switchboard`: one turn put straight into the
// live session of a registered agent, addressed both by a handle and by the
// identity the row must still carry, and the outcome (with the recipient's
// reply on a Claude stream lane, mirrored into the sender's stream session).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

/// The longest body a turn may carry, in bytes.
inline constexpr size_t kSwitchboardMaxBody = 16 * 1024 * 1024;
/// The turn budget when the request names none.
inline constexpr uint64_t kSwitchboardDefaultTimeoutMs = 120000;
/// What a stream drive may run past its own budget before it is ended.
inline constexpr std::chrono::seconds kDriveGrace{5};
/// The whole bound of one mirror exchange.
inline constexpr std::chrono::seconds kMirrorWait{5};

/// Answers one switchboard request; always exactly one answer for its id.
protocol::Response handle_switchboard(const Ctx& ctx, const protocol::Request& req);

/// True when `identity` is an object with string `harness`, `short_id` and
/// `created_at` and a `session_id` that is a string or null, and the row still
/// carries it (the session compared only when it is a string).
bool switchboard_identity_matches(const state::RegistryEntry& row, const Json& identity);

/// An object of the pairs in order; a repeated key keeps its first place and the later value.
Json json_obj(std::initializer_list<std::pair<const char*, Json>> pairs);

/// Turns the row `name` finds from `live` into `orphaned` while it still carries
/// `identity`: true when the row was found and matched (whatever its status),
/// false when it is gone or another agent now; the transaction's error otherwise.
Result<bool, state::StateError> stamp_orphaned(const std::filesystem::path& registry, const std::string& name,
                                               const Json& identity);

/// The Codex lane: the turn handed to the row's thread actor, answered once the
/// thread accepts it (no reply), or demoted.
protocol::Response deliver_to_codex_thread(const Ctx& ctx, const protocol::Request& req,
                                           const state::RegistryEntry& row, const std::string& from,
                                           const std::string& body, uint64_t timeout_ms,
                                           const Json& recipient_identity);

/// Writes `text` as a turn into the stream worker at `socket` and reads its
/// acknowledgement, all within 5 seconds; the failure text otherwise.
Result<void, std::string> mirror_into(const std::filesystem::path& socket, const std::string& text);

}  // namespace jiv::daemon
