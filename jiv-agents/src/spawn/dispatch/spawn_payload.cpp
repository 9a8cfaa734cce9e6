/*
 * Holds the relay-compression text and appends it to a new agent's message at most once.
 */
#include "spawn/dispatch/spawn_payload.h"

namespace jiv::spawn_payload {

const std::string_view kRelayCompressionBlock =
    "<jiv_relay_compression>\n"
    "Keep reports and handoffs at 80 words or fewer unless this payload requires a longer artifact or exact output "
    "schema. Think fully; write only the requested result, essential reason, and next action. Drop filler, "
    "pleasantries, hedges, repeated context, and articles where clear. Fragments work. Keep technical terms, "
    "commands, errors, numbers, units, negation, and code blocks exact. Put long detail in durable artifacts when "
    "available; return a path or link.\n"
    "</jiv_relay_compression>";

std::string enrich_spawn_payload(const std::string& message) {
  // The search is for the whole block, byte for byte, so enriching a message twice equals
  // enriching it once. An empty message stays empty instead of turning into a bare block.
  if (message.empty() || message.find(kRelayCompressionBlock) != std::string::npos) return message;
  return message + "\n\n" + std::string(kRelayCompressionBlock);
}

}  // namespace jiv::spawn_payload
