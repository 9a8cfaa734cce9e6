#pragma once
// The route slot: walking a profile's declared lanes, and appending the
// composition's journal line to the shared events journal.

#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::route_slot {

using json_text::Json;

/// The slot answer: chain, refusal_terminal, exhausted_payload, fingerprint, candidate.
Json resolve_slot_payload(const Json& filled);

/// Journals a policy- or capacity-held refusal to the state root of the current directory.
void journal_routing_refusal(const Json& filled, const Json& answer);

/// Appends the payload's `event` (with "ts" and "kind" added) as one line to its `path`.
Result<std::string, std::string> run_route_slot_journal(const Json& payload);

/// Appends `line` (a line feed is added) to `path` in one O_APPEND write, creating
/// the file and its parents; several writers never interleave or split a line.
Result<void, std::string> append_line(const std::filesystem::path& path, std::string line);

}  // namespace jiv::route_slot
