#pragma once
// Three questions a green PR still has to answer before its work counts as
// shipped: has the operator forbidden merging for this run, does a ruling hold
// the node, and does the session's plan still agree with what was delivered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::coverage::plan_fidelity {

struct GreenConjunctRequest {
  bool no_merge = false;  ///< the operator's per-run no-merge is in force
  std::optional<std::string> no_merge_source;
  bool attended = false;  ///< the manifest says an operator attends the run
  std::optional<std::string> node, plan_path;
  std::filesystem::path project_root;
  std::int64_t pr = 0;
  std::string head;
  std::chrono::nanoseconds timeout{0};
  std::string jiv;  ///< the jiv program
};

/// At most one is set; neither means this conjunct stands in nobody's way.
struct GreenConjunct {
  std::optional<std::string> fidelity_refusal, hold;
};

/// The ruling that holds a node's dispatch, or none.
using RulingHoldOf = std::function<std::optional<std::string>(const std::string& node)>;
/// Journals a fidelity read that hung: called with the reason.
using DegradedRead = std::function<void(const std::string& reason)>;

GreenConjunct green_conjunct_read(const GreenConjunctRequest& req, const RulingHoldOf& ruling_hold,
                                  const DegradedRead& degraded);

/// The data of `loop_check_fidelity_degraded`: session_id, plan_path (null when
/// none), reason.
json_text::Json fidelity_degraded_data(const std::string& session_id, const std::optional<std::string>& plan_path,
                                       const std::string& reason);

}  // namespace jiv::loopcheck::coverage::plan_fidelity
