#pragma once
// Framing one message for delivery into a session: the header line and the body,
// the header alone, or a checked held-release block. This is where peer mail is
// framed, so it is also where anything that could forge a second message is
// refused: a legacy tag or a header-shaped line in the body, a sender that could
// break out of its field, attribute values with quotes or angle brackets, the
// bare product name as a sender.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "mail/header/held_release.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::mail_envelope {

using Json = json_text::Json;

/// The harness contract's "@" flag, read from the packaged contract (none for an
/// unknown harness or a contract that does not load).
std::optional<bool> packaged_header_at(std::string_view harness);

/// The delivered text for a payload, or the refusal. The registry at `registry`
/// supplies sender and recipient rows; one that cannot be read means no rows.
Result<std::string, std::string> render(const Json& payload, const std::filesystem::path& registry,
                                        const mail_header::MailHeaderAt& header_at = packaged_header_at);

/// The key's value when it is a non-empty string.
std::optional<std::string> attr(const Json& payload, std::string_view key);

/// The refusal of a header sender, or none.
std::optional<std::string> validate_sender(std::string_view sender);

/// True when an attribute value holds no double quote and no angle bracket.
bool validate_attr(std::string_view value);

/// The team rank label of a row (none without a rank level), themed from the
/// team_names.json beside the registry.
std::optional<std::string> team_label(const std::filesystem::path& registry, const state::RegistryEntry& row);

/// True when JIV_MAIL_FENCE is exactly "1", else the payload's boolean "fence".
bool fence_requested(const Json& payload);

/// Backticks, one more than the body's longest run of them and never fewer than three.
std::string fence_for(std::string_view body);

/// True when the payload's "form" is exactly "plain".
bool form_of(const Json& payload);

// ---- the mail-envelope verb ----

/// Reads the whole payload text, or the read error.
using PayloadReader = std::function<Result<std::string, std::string>()>;

/// The verb over given streams: the options, then one JSON payload from `read`,
/// rendered or (with --classify) reported. Returns the exit code.
int run_io(std::span<const std::string> args, const PayloadReader& read, std::ostream& out, std::ostream& err,
           const mail_header::MailHeaderAt& header_at = packaged_header_at);

/// The verb over standard input and output.
int run(std::span<const std::string> args);

/// The framing report of a payload: one object for an object payload, else an
/// array of one report per item.
Json classify_report(const Json& payload);

}  // namespace jiv::mail_envelope
