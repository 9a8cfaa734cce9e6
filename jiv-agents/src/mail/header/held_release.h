#pragma once
// The held-release block: the turn that delivers mail held back while the
// operator talked to a session, opened by the release line and followed by each
// message as its own header line and body.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::mail_header {

/// One held message, as the bus stored it.
struct HeldMessage {
  std::string sender;   ///< may be an older short system sender name
  std::string sent_at;  ///< RFC 3339
  std::string id;
  std::string body;  ///< may still carry its own header line or a legacy container
};

/// One release of held mail.
struct HeldRelease {
  int64_t held_for_s = 0;
  std::optional<std::string> harness;  ///< the receiving session's harness
  std::vector<HeldMessage> messages;   ///< in any order
};

/// A release read from its JSON text: unknown keys are ignored; a missing required
/// key, a key given twice or a value of the wrong type is refused with the
/// reader's message, which names the key.
Result<HeldRelease, std::string> read_held_release(std::string_view text);

/// The harness contract's "@" flag of a harness; none when the harness has no row.
using MailHeaderAt = std::function<std::optional<bool>(std::string_view harness)>;

/// "HH:MM" of the instant in the machine's local time zone, or "unknown" when the
/// text is not an RFC 3339 time with an offset.
std::string local_sent_time(std::string_view sent_at);

/// The block text: the release line and every message in time order (messages
/// whose time does not read last), lines joined by newlines. The plain sender form
/// is used only when `header_at` says false for the record's harness.
std::string render_held_release(const HeldRelease& release, const MailHeaderAt& header_at);

/// True when the text is a release line followed by exactly as many messages as it
/// counts, each opened by a header line, with no release line inside a body.
bool is_held_release_turn(std::string_view text);

}  // namespace jiv::mail_header
