#pragma once
// The route slot: walking a profile's declared lanes, and appending receipts and
// held routing refusals to event journals as flat lines.

#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "routing/route_slot/output.h"

namespace jiv::route_slot {

using json_text::Json;

/// The answer to a filled request: the walk's decision with the model-family notes
/// first in its chain, the configuration fingerprint, the capacity summary of the
/// readings the lanes were judged by, and the node's effort pin. Journals nothing.
Json resolve_slot_payload(const Json& filled);

/// The first 12 hex digits of the SHA-256 of the request's canonical
/// {policy, rows, slots}: the routing configuration a receipt was decided under.
std::string config_fingerprint(const Json& request);

/// Journals a policy- or capacity-held refusal (`spawn_gate_refused`) to the events
/// journal of the current directory; any other answer, and any failure, writes nothing.
void journal_routing_refusal(const Json& request, const Json& answer);

/// The journal operation: appends the request's `event` as a `spawn_defaults_applied`
/// line to its `path`.
Output run_route_slot_journal(const Json& request);

/// Sets `ts` and then `kind` in `object` and appends it as one compact line to
/// `path`, creating the file (0600) and its parents. The line is written in one
/// O_APPEND write under the journal's maintenance mutex, so neither another writer
/// nor a rotation or prune of the journal can split or lose it. The error is the
/// standard-error line of a failed write (exit status 1).
Result<void, std::string> append_journal_line(const std::filesystem::path& path, Json object, std::string_view kind);

/// One {name, reason} record per "slot skip " line of the chain, in chain order.
Json lanes_from_chain(const Json& chain);

}  // namespace jiv::route_slot
