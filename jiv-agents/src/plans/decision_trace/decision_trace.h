#pragma once
// The decision trace: who decided, on whose behalf, through which channel. Each
// step is one `decision_span` event in a journal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::decision_trace {

/// The trace record of one span.
struct Trace {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::optional<std::string> actor_session;
  std::string actor_kind;
  std::string comms;
  std::optional<std::string> recipient_session;
  std::optional<std::string> recipient_kind;
};

/// A fresh span id from the time, the process id and random bytes, in hex.
std::string new_span_id();

/// The record's JSON form: `trace_id`, `span_id`, `parent_span_id`, `actor_session`,
/// `actor_kind`, `comms`, `recipient_session`, `recipient_kind`, the optional ones
/// left out when none.
nlohmann::ordered_json trace_json(const Trace& trace);

/// The span id of the ask a reference names: a reference of more than one
/// character beginning "s-" is a span id itself. A mail message id would name
/// its message's ask span, which nothing in this build records, so it names none.
std::optional<std::string> resolve_ask_span(const std::filesystem::path& journal, std::string_view reference);

/// Appends one `decision_span` event (source "hook") whose data holds `span_kind`,
/// `trace` and every key of `attrs`; the error text when it cannot.
std::optional<std::string> emit_span_to(const std::filesystem::path& journal, std::string_view span_kind,
                                        const Trace& trace, const nlohmann::ordered_json& attrs);

/// "sweep" for the daemon, "user" without a handle, "lead" for the lead of a live
/// team in the agents home's registry, else "worker".
std::string actor_kind_in(const std::filesystem::path& agents_home, std::string_view handle, std::string_view source);

}  // namespace jiv::decision_trace
