#pragma once
// A PR's cancelled and timed-out checks put in context: how long the failed job
// ran against a baseline of recent passing PR runs of the same job elsewhere,
// how often its workflow passed on this branch, and how many of the branch's
// runs a newer push cancelled.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "github/facts/gh_probe.h"

namespace jiv::pr_status_facts {

/// {"checks": rows, "line": summary} for a request {cwd, branch, rollup,
/// workflow_runs, prior}; never fails. Reads through `probe`.
json_text::Json branch_history_op(const GhProbe& probe, const json_text::Json& request);
/// The same through the real `gh`.
json_text::Json branch_history_op(const json_text::Json& request);

/// The run id of a job link ("/actions/runs/RUN/job/JOB").
std::optional<std::string> actions_id(std::string_view link);

/// The minutes one job of the jobs API ran; none without both stamps or when it
/// ended before it started.
std::optional<double> job_minutes(const json_text::Json& job);

/// The workflow runs of a runs answer: an object's `workflow_runs`, or every
/// page of an array (nested lists included).
std::vector<json_text::Json> workflow_rows(const json_text::Json& value);

/// `text` percent-encoded for a query value: everything but letters, digits
/// and "-._~".
std::string query_encoded(std::string_view text);

}  // namespace jiv::pr_status_facts
