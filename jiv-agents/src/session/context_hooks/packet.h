#pragma once
// The last stage of a run: every source measured as a cell, the packet put
// into the hook answer the harness reads, and the `context_snapshot` event that
// records the measurement when the session is known.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "session/context_hooks/config.h"
#include "session/context_hooks/native.h"
#include "session/context_hooks/producers.h"

namespace jiv::context_hooks {

/// What the run yields to the verb.
struct RunOutput {
  std::string text;                         ///< the compact hook answer; empty when there is none
  std::optional<json_text::Json> snapshot;  ///< the event envelope; none without a session
};

/// A selected producer and what its slot held after the join (none: its thread was lost).
struct ProducerResult {
  Producer producer;
  std::optional<ProducerOut> out;
};

/// The cell of a producer result (the seven keys in order).
json_text::Json producer_cell(const Producer& producer, const ProducerOut& out);

/// The snapshot envelope of the measured cells and errors, stamped `now`.
json_text::Json build_snapshot(const std::string& session_id, const std::string& harness, const std::string& entry,
                               const std::vector<json_text::Json>& cells, const std::vector<std::string>& errors,
                               std::chrono::system_clock::time_point now);

/// Cells, packet, hook answer and (with a session) the snapshot of a run.
RunOutput collect(const Group& group, const std::string& entry, const std::string& session_id,
                  const NativeResult& native, std::vector<ProducerResult> results,
                  std::chrono::system_clock::time_point now);

}  // namespace jiv::context_hooks
