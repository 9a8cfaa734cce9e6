#pragma once
// Refuses a harness's native SendMessage to a session the registry knows: such a
// message never reaches the mail journal. While jiv mail itself looks broken the
// native send is let through, and that fallback is journaled.

#include <optional>
#include <string>

namespace jiv::send_message_guard {

/// The `send-message-guard` hook verb: reads the payload on standard input; the exit status.
int run();

/// Why jiv mail cannot be relied on now, or nothing when it can.
std::optional<std::string> outage();

/// The refusal text for a registered recipient.
std::string refusal(const std::string& recipient);

}  // namespace jiv::send_message_guard
