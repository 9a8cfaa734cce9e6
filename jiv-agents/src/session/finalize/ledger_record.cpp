/*
 * Enters a session in the cost ledger with two module runs in a fixed order. The first reads the
 * cost, and its output becomes an argument of the second, which registers the session. A failed
 * cost read is printed and dropped, while a failed register is returned to the caller. Each run
 * gets the full limit, so the call may take about twice that.
 */
#include "session/finalize/ledger_record.h"

#include <optional>

#include "session/finalize/messages.h"

namespace jiv::finalize {

namespace {

// Why a run of `module` failed, in the ledger's words; none when it exited 0.
std::optional<std::string> ledger_run_failure(std::string_view module,
                                              const Result<bounded_cmd::Output, bounded_cmd::Error>& run,
                                              std::chrono::milliseconds limit) {
  const std::string name(module);
  if (!run) return name + " spawn failed: " + run.error().message();
  // Tested before the exit, since a run killed at its limit is no success either and would be
  // reported as a bare "exit None".
  if (run->timed_out) return name + " " + timed_out_text(limit);
  if (!run->success()) return name + " exit " + exit_code_text(*run) + ": " + trimmed_text(run->err);
  return std::nullopt;
}

}  // namespace

Result<void, std::string> write_ledger_record(const std::filesystem::path& project, std::string_view manifest,
                                              std::string_view cost_key, std::string_view reason,
                                              std::chrono::milliseconds limit) {
  std::optional<std::string> cost_json;
  if (!cost_key.empty()) {
    auto read = run_module(project, session_cost_args(cost_key), limit);
    // `read` is dereferenced only in the else branch, where a null reason proves that the run
    // started and exited 0. Blank output counts as no cost.
    if (auto why = ledger_run_failure("jiv.cost._session_cost", read, limit)) {
      say("finalize: " + *why);
    } else if (std::string out = trimmed_text(read->out); !out.empty()) {
      // Passed on as it came: the ledger's front end reads its own answer.
      cost_json = std::move(out);
    }
  }
  // Runs even with an empty key, so a session whose cost cannot be looked up is still registered.
  auto reg = run_module(project, register_args(manifest, cost_key, reason, cost_json), limit);
  if (auto why = ledger_run_failure("jiv.cost._register", reg, limit)) return Err(std::move(*why));
  return {};
}

}  // namespace jiv::finalize
