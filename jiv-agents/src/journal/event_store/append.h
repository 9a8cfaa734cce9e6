#pragma once
// The single entry through which a program writes one envelope line straight
// into a journal's event store: validated, identified, committed once; and
// the batch form that commits many such lines at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

/// What one successful append did.
struct AppendReceipt {
  std::filesystem::path store;            ///< the store the envelope went to
  std::string event_id;                   ///< the id used
  std::string retention_class;            ///< the type's class
  std::int64_t seq = 0;                   ///< the stored row (the existing one for a repeat); 0 when held
  std::int64_t pending_observations = 0;  ///< rows pending in the window that held it
  bool inserted = false;                  ///< a new events row was written by this call
  bool observed = false;                  ///< held by the observation gate instead of stored
};

/// Validates and commits one envelope line for `journal`; a locked store is
/// tried three times, and an envelope that still cannot be written is recorded
/// as lost beside the store. Returns the receipt or the refusal.
Result<AppendReceipt, StoreError> append_envelope(const std::filesystem::path& journal, std::string_view line,
                                                  const std::optional<std::string>& event_id = std::nullopt);

/// `append_envelope` under an id that names the event itself: the first line
/// stored under `event_id` is the event, and a later one (the same event seen
/// again, at another time) is answered as that stored row, not inserted, where
/// `append_envelope` would refuse it as a collision and record it as lost.
Result<AppendReceipt, StoreError> append_envelope_once(const std::filesystem::path& journal, std::string_view line,
                                                       const std::string& event_id);

/// Why a batch was refused, worded as a single append of the event it names
/// words it.
struct BatchError {
  std::optional<std::size_t> index;  ///< the refused event's place; none when the store itself failed
  StoreError error;

  std::string message() const { return error.message(); }
};

/// The event id of the stored row whose text is `line` (found by the row hash an
/// append gives it), or none when no row or no store holds it: a caller that
/// must append a line once under a stable id resumes with the stored one.
Result<std::optional<std::string>, StoreError> stored_event_id(const std::filesystem::path& journal,
                                                               std::string_view line);

/// Appends envelope lines to `journal` in one transaction and one commit, in
/// their order: each is checked and identified as append_envelope checks it,
/// and every event goes in or none does. A refused event (invalid, or
/// colliding with a stored one) is named by its place and nothing is recorded
/// of the others, which the caller still has; a locked store is tried three
/// times, and a store that cannot take the batch has every event recorded as
/// lost. One receipt per line, in order.
Result<std::vector<AppendReceipt>, BatchError> append_envelopes(const std::filesystem::path& journal,
                                                                std::span<const std::string> lines);

/// While one is alive, the envelopes its thread hands to append_or_hold are
/// held, and appended when the outermost one on the thread ends: one
/// append_envelopes per store, in the order handed over. An append_envelope on
/// the thread meanwhile appends the held ones first, so every store keeps the
/// thread's order. Readers see held events only once the scope ends, so a
/// scope spans a pass whose events nothing in it reads back.
class AppendBatch {
 public:
  AppendBatch();
  ~AppendBatch();
  AppendBatch(const AppendBatch&) = delete;
  AppendBatch& operator=(const AppendBatch&) = delete;
};

/// While one is alive, this thread's appends to a store go through one
/// connection, opened by the first and closed when the outermost scope ends,
/// instead of an open, schema check and close per line: a pass that journals
/// several lines to a store opens it once. Each append is still its own
/// transaction and commit, in the order made. A kept connection is used only
/// while the store's path still names the file it was opened on, and one whose
/// try failed is closed, so a retry opens its own. Scopes nest; a forked child
/// starts with none of its parent's.
class SharedAppendConnections {
 public:
  SharedAppendConnections();
  ~SharedAppendConnections();
  SharedAppendConnections(const SharedAppendConnections&) = delete;
  SharedAppendConnections& operator=(const SharedAppendConnections&) = delete;

  /// Connections this thread's scope keeps now (for tests).
  static std::size_t kept();
};

/// Appends a line whose outcome the caller does not ask for: held by this
/// thread's AppendBatch when one is open, else appended at once. Either way a
/// refused event fares as it would alone (a batch refused for one event is
/// appended one by one) and a store that cannot take it records it as lost.
void append_or_hold(const std::filesystem::path& journal, std::string line);

/// Replaces the pause between the tries of a locked store (tests record the
/// pauses); an empty function restores the real sleep.
void set_append_retry_pause(std::function<void(std::chrono::milliseconds)> pause);

/// A scope text a type may carry: canonical and without white space inside
/// members; empty only for stop_decision.
bool is_valid_event_scope(std::string_view type, std::string_view scope);

/// An RFC 3339 stamp as Unix milliseconds (fraction truncated), or nothing.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace jiv::event_store
