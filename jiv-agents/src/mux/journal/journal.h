#pragma once
// The way the mux side of the program writes to the agents' events journal.
// Callers that must never wait on the disk (the server's Core above all) queue
// envelopes for one background writer, which appends them in the order queued;
// callers that may block append directly. The pane-send audit row is built and
// appended here too, so what is typed into a pane is on record with who sent it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::mux_journal {

using Json = json_text::Json;

/// Shared between a caller and the jobs it queued: how many of its events were lost.
using FailureCounter = std::shared_ptr<std::atomic<uint64_t>>;

/// `events.jsonl` in a non-empty `JIV_AGENTS_HOME`, else `.jiv/agents/events.jsonl`
/// under a non-empty `HOME`, else that path relative to the working directory.
std::filesystem::path pane_send_audit_events_path();

/// Appends one envelope synchronously; the error carries the journal's message.
Result<void, std::string> append_agents_event(const std::filesystem::path& journal, const Json& envelope);

/// Hands the envelope to the writer without waiting. A lost event (no writer,
/// a full queue) is announced on stderr and counted in `failures` when given.
void queue_agents_event(std::filesystem::path journal, Json envelope, FailureCounter failures = {});

/// True once every job queued before the call was handled within `timeout`, or
/// when no writer exists; false on time-out or when the writer is gone.
bool flush_agents_journal(std::chrono::milliseconds timeout);

/// The queue's room: a queue this full loses the next event.
inline constexpr std::size_t kJournalQueueLimit = 1024;

/// Nothing but control keys: C0 controls and DEL, or a short escape sequence
/// (ESC and at most three letters, digits or "["). Empty is not.
bool pane_send_is_control_only(std::string_view bytes);

/// How the payload reached the pane: wrapped as a mail envelope, or typed raw.
/// Raw sends answer prompts, passwords among them, so their text is never kept.
enum class SendForm { Enveloped, Raw };

/// Who hosts the target pane, as the registry says.
struct PaneHost {
  std::optional<std::string> identity, name, harness;
};

/// The record of one pane send, made before the send and emitted after it.
struct PaneSendAudit {
  std::string digest;   ///< SHA-256 of the whole payload, lowercase hex
  std::string preview;  ///< the first 512 characters (enveloped sends; empty for raw ones)
  std::optional<std::string> expected_identity, source_label;
  uint64_t pane = 0, bytes = 0;
  bool submit = false;

  static PaneSendAudit make(uint64_t pane, std::optional<std::string> expected_identity, std::string_view payload,
                            bool submit, std::optional<std::string> source_label, SendForm form);

  /// The `agent_raw_inject` envelope. `caller_session` is the sender's session
  /// variable when usable; `ts` the stamp in whole seconds.
  Json envelope(std::string_view session, int exit_status, const std::optional<PaneHost>& host, int64_t pid,
                const std::optional<std::string>& caller_session, std::string_view ts) const;

  /// Looks up the pane's host in the registry, builds the row and appends it
  /// synchronously; a failed append is dropped and never changes the send's status.
  void emit(std::string_view session, int exit_status) const;
};

/// The outcome word of a send's exit status.
std::string_view send_outcome(int exit_status, bool submit);

namespace testing_writer {
/// Holds the writer before its next job until `release` (stall tests only).
void stall();
void release();
}  // namespace testing_writer

}  // namespace jiv::mux_journal
