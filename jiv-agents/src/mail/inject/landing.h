#pragma once
// The proof that a typed message landed: where each harness keeps the
// transcript that shows it, the search for the typed marker in what the
// transcript gained, and the audit event journaled after a raw payload went
// into a session's mouth.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"

namespace jiv::pi {
struct PiSessionStore;
}

namespace jiv::mail_inject {

/// The transcript exists: only what follows `offset` counts.
struct TranscriptSource {
  std::filesystem::path path;
  std::uint64_t offset = 0;
};
/// The transcript does not exist yet: each check looks it up again.
struct PendingSource {
  std::string harness;
};
/// The harness keeps nothing that can prove a landing.
struct Unconfirmable {};
using LaneConfirm = std::variant<TranscriptSource, PendingSource, Unconfirmable>;

/// A confirmation source, or "no-confirm-source", "session-store-unreadable",
/// "duplicate-session-store".
using ConfirmOrWord = std::variant<LaneConfirm, std::string>;

/// True when a transcript line after `offset` carries `marker` in one of its
/// strings. Each line is read as JSON, so the harness's own escaping (a "·"
/// written as "\u00b7") does not hide the marker; a line that is not JSON is
/// searched as it stands. An empty marker is never found.
Result<bool, std::string> confirm_content_after(const std::filesystem::path& transcript, std::string_view marker,
                                                std::uint64_t offset);

/// Where the session's transcript is kept, by harness.
ConfirmOrWord resolve_confirm(const std::string& harness, const std::string& session, const std::filesystem::path& cwd,
                              const pi::PiSessionStore* pi_source, const std::filesystem::path& grok_sessions_dir);

/// Looks a pending source up again; the transcript once it exists.
std::optional<std::filesystem::path> pending_transcript(const PendingSource& pending, const std::string& session,
                                                        const std::filesystem::path& cwd,
                                                        const pi::PiSessionStore* pi_source,
                                                        const std::filesystem::path& grok_sessions_dir, bool keeper);

/// Whether the marker is in the source now (errors count as not yet).
bool landed(const LaneConfirm& source, std::string_view marker, const std::string& session,
            const std::filesystem::path& cwd, const pi::PiSessionStore* pi_source,
            const std::filesystem::path& grok_sessions_dir, bool keeper);

/// The delivery lanes, in the verb's order.
enum class Lane : std::uint8_t { Claude, Codex, OpenCode, Keeper, Pane };
/// The audit names of a lane: harness "claude" … "pane", lane "control.sock" … "mux-pane".
std::string_view lane_harness(Lane lane);
std::string_view lane_wire(Lane lane);

/// Journals `agent_raw_inject` for a bare body; mail bodies write nothing. A failed append is ignored.
void emit_raw_inject_audit_with_origin(const std::filesystem::path& events_path, const std::optional<std::string>& sender,
                                       const std::string& session, std::string_view body, Lane lane, bool delivered,
                                       const std::optional<std::string>& origin, bool self_send);

}  // namespace jiv::mail_inject
