#pragma once
// The message a new agent receives, with the relay-compression block it keeps its reports short by.

#include <string>
#include <string_view>

namespace jiv::spawn_payload {

/// The three-line relay-compression block, without a trailing newline.
extern const std::string_view kRelayCompressionBlock;

/// The message with the block appended after a blank line; empty and already-carrying messages unchanged.
std::string enrich_spawn_payload(const std::string& message);

}  // namespace jiv::spawn_payload
