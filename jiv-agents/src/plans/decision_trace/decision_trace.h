#pragma once
// The decision trace: who decided, on whose behalf, through which channel. Each
// step is one `decision_span` event in a journal.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// A fresh span id: "s-" and 8 lower-case hex digits of 4 bytes of the
/// kernel's source, or of the clock's low 32 nanosecond bits exclusive-or the
/// process id (least significant byte first) when it fails.
std::string new_span_id();

/// The span id of `bytes` as `new_span_id` writes it.
std::string span_id_of(const unsigned char (&bytes)[4]);

/// The actor kind an authority word implies: "operator" a user, "role" a lead, else a worker.
std::string actor_kind_from_authority(const std::optional<std::string>& authority);

/// The 12 hex digits that tie a mail message to its ask span: the start of the
/// SHA-256 of sender, a zero byte, recipient, a zero byte and body.
std::string ask_key(const std::optional<std::string>& sender, const std::optional<std::string>& recipient,
                    std::string_view body);

/// The span id of the first `decision_span` in `journal` whose data carries `key`.
std::optional<std::string> find_ask_span_id(const std::filesystem::path& journal, std::string_view key);

/// A mail bus message's sender, recipient and body.
struct BusMessage {
  std::string from, to, body;
};

/// The bus message `id` of the agents home's bus, when its three texts are strings.
std::optional<BusMessage> read_bus_message(std::string_view id);

/// True when the body's first non-blank line begins "Approval:".
bool is_approval_request(std::string_view body);

/// `jiv-agents mail-record --origin O --lane L [--sender S] [--target-session T]
/// [--reply-to ID] [--node N]`, the body on standard input: the origin row, an
/// ask span for an approval request, a route span for a reply to one.
int run_mail_record(std::span<const std::string> args);

/// The record's JSON form: `trace_id`, `span_id`, `parent_span_id`, `actor_session`,
/// `actor_kind`, `comms`, `recipient_session`, `recipient_kind`, the optional ones
/// left out when none.
nlohmann::ordered_json trace_json(const Trace& trace);

/// The span id of the ask a reference names: a reference beginning "s-" is a
/// span id itself; any other is a bus message id, naming its message's ask span.
std::optional<std::string> resolve_ask_span(const std::filesystem::path& journal, std::string_view reference);

/// Appends one `decision_span` event (source "target") whose data holds `span_kind`,
/// `trace` and every key of `attrs`; the error text when it cannot.
std::optional<std::string> emit_span_to(const std::filesystem::path& journal, std::string_view span_kind,
                                        const Trace& trace, const nlohmann::ordered_json& attrs);

/// "sweep" for the daemon, "user" without a handle, "lead" for the lead of a live
/// team in the agents home's registry, else "worker".
std::string actor_kind_in(const std::filesystem::path& agents_home, std::string_view handle, std::string_view source);

}  // namespace jiv::decision_trace
