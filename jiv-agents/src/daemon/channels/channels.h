#pragma once
// The channel methods of supervisor.sock. Each handler answers exactly one
// Response for the request's id and blocks (registry transactions, the send
// child), so the connection server runs them on the blocking pool.

#include <cstdint>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"

namespace jiv::daemon {

/// How long one push waits for `jiv agents mcp send` before its group is killed.
inline constexpr uint64_t kChannelSendTimeoutSecs = 30;

/// "channel.register_channel": mints a channel id and records it on the row
/// named by `name`, else on the first row carrying `cc_session_id`.
protocol::Response handle_register_channel(const Ctx& ctx, const protocol::Request& req);

/// "channel.unregister_channel": clears `mcp_channel_id` on every row carrying it.
protocol::Response handle_unregister_channel(const Ctx& ctx, const protocol::Request& req);

/// "channel.push_to_channel": delivers `envelope` through `jiv agents mcp send`.
protocol::Response handle_push_to_channel(const Ctx& ctx, const protocol::Request& req);

/// As `handle_push_to_channel` with the send child's time limit given.
protocol::Response push_to_channel_within(const Ctx& ctx, const protocol::Request& req, uint64_t timeout_secs);

/// The reason a failed send gives: the last line of its trimmed standard error,
/// else "`jiv agents mcp send` exited {status}".
std::string send_failure_reason(int wait_status, std::string_view stderr_bytes);

/// Routes one "channel." method to its handler; any other verb is `unknown_method`.
protocol::Response dispatch_channel(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon
