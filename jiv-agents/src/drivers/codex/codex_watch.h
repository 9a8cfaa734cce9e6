#pragma once
// Settle watches: the session that went idle waiting on an outside condition,
// one current watch per session, so a waker knows whom to wake and when.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopcheck/watch_expiry/watch_expiry.h"

namespace jiv::codex_watch {

struct SettleWatch {
  std::string harness;
  std::optional<std::string> codex_thread_id;  ///< only for "codex", where it is required
  std::int64_t expires_at_ms = 0;
  std::optional<std::int64_t> pr;
  std::string node;
  std::string blocker;  ///< "unknown" when the row names none
  std::optional<std::string> task_id;
  std::optional<std::string> reason;
  std::string cwd;
  std::string session_id;
  std::string event_id;
  std::uint64_t event_line = 0;
  std::int64_t event_ms = 0;
};

/// At most one watch per session (the latest by time, then line), ordered by session id.
std::vector<SettleWatch> settle_watches(const std::vector<watch_expiry::Evidence>& rows);

/// The watch of a Codex registry row: the first of `watches` naming its
/// harness session (or thread) id, not yet expired and still current.
std::optional<SettleWatch> watch_for_row(const std::vector<SettleWatch>& watches, std::string_view harness_session_id,
                                         std::int64_t now_ms, const std::vector<watch_expiry::Evidence>& rows);

}  // namespace jiv::codex_watch
