/*
 * Reads a failed worker spawn from its exit code and printed text, and runs bounded child
 * processes. A refusal needs two things to agree, a code from 75 to 88 and the matching signature
 * at the head of the detail; gate_refusal_detail extracts text in the form that check expects.
 * Where output holds several matching lines, the last one wins. Both child runners end in
 * finished_command, so a failed start, a time-out and a signal are reported alike by either.
 */
#include "backlog/advance_base/spawn_failure.h"

#include <cstdlib>

#include "base/json_text/json_text.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog::advance {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

}  // namespace

// The code alone proves nothing, since a child may exit with 78 for reasons of its own: 78 with
// "plain error" is no refusal. An absent code gives none as well.
std::optional<GateRefusal> SpawnFailure::gate_refusal() const {
  if (!exit_code || *exit_code < 75 || *exit_code > 88) return std::nullopt;
  const int code = *exit_code;
  std::string_view trimmed = text::trim(detail);
  // The sandbox probe signs its own refusal; every other gate line is the gate's.
  std::string_view prefix = code == 85 ? "sandbox-probe:" : "spawn-gate:";
  if (!starts_with(trimmed, prefix)) return std::nullopt;
  std::string kind;
  // The codes of one kind are not contiguous: 86 and 88 join 75 to 80, and 87 joins 81 to 83. The
  // range check above leaves only 85 for the final else.
  if ((code >= 75 && code <= 80) || code == 86 || code == 88)
    kind = "capacity-refused";
  else if ((code >= 81 && code <= 83) || code == 87)
    kind = "gate-unavailable";
  else if (code == 84)
    kind = "state-root-ungranted";
  else
    kind = "sandbox-unreachable";
  GateRefusal r;
  // RetryNone and RetryClaimed both leave the refusal without a time.
  if (auto* at = std::get_if<RetryAt>(&retry)) r.retry_at = at->at;
  r.kind = std::move(kind);
  r.detail = std::string(trimmed);
  r.exit_code = code;
  return r;
}

std::optional<GateRefusal> gate_refusal(const SpawnFailure& failure) { return failure.gate_refusal(); }

std::string gate_refusal_detail(std::string_view output) {
  std::optional<std::string_view> last;
  for (auto line : text::lines_dropping_cr(output)) {
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    if (starts_with(t, "spawn-gate:") || starts_with(t, "sandbox-probe:")) last = t;
  }
  if (last) return std::string(*last);
  return std::string(text::trim(output));
}

// Walks backwards, so the first match met is the newest. Lines that do not parse, or that give
// another reason, are passed over and do not end the search.
std::optional<double> slot_queue_retry_at(std::string_view output) {
  auto lines = text::lines_dropping_cr(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = text::trim(*it);
    if (!starts_with(t, "{")) continue;
    auto j = json_text::parse(t);
    if (!j || !j->is_object()) continue;
    auto reason = j->find("reason");
    if (reason == j->end() || !reason->is_string() || reason->get_ref<const std::string&>() != "slot_exhausted")
      continue;
    // The newest refusal decides, even when it names no time.
    auto at = j->find("retry_at");
    if (at == j->end()) return std::nullopt;
    if (at->is_number()) return at->get<double>();
    if (at->is_string()) {
      // strtod needs a terminated string, which a view does not promise.
      std::string v(text::trim(at->get_ref<const std::string&>()));
      if (v.empty()) return std::nullopt;
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // The whole text must be the number: "12s" stops at the s and gives no time.
      if (end != v.c_str() + v.size()) return std::nullopt;
      return d;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// With no key or no holder there is no claim to name, so nothing is called. The result is dropped,
// so callers never learn whether a claim was released.
void safe_release(std::string_view key, std::string_view holder) {
  if (key.empty() || holder.empty()) return;
  // By key and holder: a claim another holder took meanwhile stays theirs.
  (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
}

namespace {

// Only a child that failed to run or ran out of time is an error. One that exited with a failure
// code is still a value, so callers must check the code too.
Result<CommandOutput, std::string> finished_command(Result<bounded_cmd::Output, bounded_cmd::Error> run,
                                            std::uint64_t timeout_secs) {
  if (!run) return Err(run.error().message());
  if (run->timed_out) return Err("timed out after " + std::to_string(timeout_secs) + "s");
  CommandOutput out;
  out.out = text::utf8_lossy(run->out);
  out.err = text::utf8_lossy(run->err);
  auto code = run->exit_code();
  // Without an exit code the child did not exit by itself; 1 keeps that from looking like success.
  out.code = code ? *code : 1;
  return out;
}

}  // namespace

Result<CommandOutput, std::string> bounded_command_env(const std::string& program, const std::vector<std::string>& args,
                                                       std::uint64_t timeout_secs,
                                                       const std::vector<std::pair<std::string, std::string>>& env) {
  bounded_cmd::Command cmd(program, args);
  // A name given twice keeps its last value.
  for (const auto& [k, v] : env) cmd.env[k] = v;
  return finished_command(bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs), timeout_secs);
}

Result<CommandOutput, std::string> bounded_command_input(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::uint64_t timeout_secs, std::string_view input) {
  return finished_command(bounded_cmd::output_with_timeout_stdin(bounded_cmd::Command(program, args), timeout_secs, input),
                  timeout_secs);
}

}  // namespace jiv::backlog::advance
