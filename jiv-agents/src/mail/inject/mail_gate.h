#pragma once
// The mail gate: before mail is typed into a session, deliver it now or hold
// it, with the receipt the sender is told. A hold is broken only for the
// session's own mail (the caller proven to be the recipient) and for control
// mail a system sender or the operator sent through the bus.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/inject/hold_clock.h"

namespace jiv::mail_hold {

/// What the gate decided.
struct GateDecision {
  bool deliver = true;
  std::optional<std::string> pass;     ///< "own" or "control": delivered through a hold
  std::optional<std::string> receipt;  ///< only when a live clock holds the mail
  std::optional<Instant> until;        ///< with the receipt
};

/// Where the gate reaches outside itself; tests hand in their own.
struct GateSeams {
  /// The caller's own harness session, when proven; none otherwise.
  std::function<std::optional<std::string>()> self_session;
  /// The sender the bus recorded for a message id.
  std::function<std::optional<std::string>(std::string_view id)> bus_sender;
};

/// The seams of the running system: `resolve_self_identity` with a proven
/// basis, and the chat store's sender of a message.
const GateSeams& system_seams();

/// The gate's decision for mail to `token`.
GateDecision gate(std::string_view token, std::string_view body, Instant now,
                  const GateSeams& seams = system_seams());

/// {"verdict","pass","receipt","until"}, compact.
std::string gate_json(const GateDecision& d);

/// The clock keys the gate tries for a row, in order.
std::vector<std::string> gate_clock_addresses(std::string_view harness_session_id, std::string_view token);

/// The receipt a live clock gives the sender; none without an until.
std::optional<std::string> hold_receipt(const Clock& clock, std::string_view name, Instant now);

/// True when the caller is proven to be the session `harness_session_id`.
bool caller_is_recipient(std::string_view harness_session_id, const GateSeams& seams = system_seams());

/// True when the body is control mail: a header line whose sender the bus
/// confirms as a system sender or the operator, then a line that starts "control:".
bool is_control_message(std::string_view body, const GateSeams& seams = system_seams());

/// A time as "%H:%M" in the machine's local time zone.
std::string local_hh_mm(Instant t);

}  // namespace jiv::mail_hold
