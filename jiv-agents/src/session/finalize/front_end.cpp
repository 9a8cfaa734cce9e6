/*
 * Builds the argument lists for the front end's Python modules and `jiv` verbs, and runs them
 * under a time limit. The builders only assemble words and start nothing. `run_module` and
 * `run_jiv` take such a list, attach a program and a working directory, and share one helper that
 * turns the limit into a deadline. The remaining functions turn a run's result into message text
 * or copy its output to standard error.
 */
#include "session/finalize/front_end.h"

#include <cstdio>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "session/finalize/messages.h"
#include "session/finalize/py_module.h"

namespace jiv::finalize {

namespace {

using Strings = std::vector<std::string>;

// The lists own their words, so a caller's view need not outlive the call that builds one.
std::string word(std::string_view v) { return std::string(v); }

// The limit becomes a point on the steady clock just before the run starts, so setting the wall
// clock neither shortens nor stretches it.
Result<bounded_cmd::Output, bounded_cmd::Error> run_step_until(bounded_cmd::Command cmd,
                                                               std::chrono::milliseconds limit) {
  return bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + limit);
}

}  // namespace

Strings verify_advise_args(std::string_view node_id, std::string_view plan_path, std::string_view session_id,
                           std::string_view reason, std::string_view events, std::string_view global_events) {
  return {"-m",
          "jiv.verify_advise",
          "--node-id",
          word(node_id),
          "--plan-path",
          word(plan_path),
          "--session-id",
          word(session_id),
          "--reason",
          word(reason),
          "--events",
          word(events),
          "--global-events",
          word(global_events)};
}

Strings session_cost_args(std::string_view cost_key) {
  return {"-m", "jiv.cost._session_cost", "--json", word(cost_key)};
}

Strings register_args(std::string_view manifest, std::string_view cost_key, std::string_view reason,
                      const std::optional<std::string>& cost_json) {
  Strings out{"-m", "jiv.cost._register", word(manifest), word(cost_key), "--termination-reason", word(reason)};
  // Presence decides, not content: nullopt leaves the flag out, while an empty string would still
  // be passed as its value.
  if (cost_json) {
    out.push_back("--cost-json");
    out.push_back(*cost_json);
  }
  return out;
}

Strings plan_validate_args(std::string_view plan) { return {"-m", "jiv.cli", "do", "plan", "validate", word(plan)}; }

// This list and those below hold no "-m": they are words for the `jiv` program and belong with
// `run_jiv`, not `run_module`.
Strings pr_info_args(const std::optional<std::string>& number) {
  Strings out{"do", "pr", "info"};
  if (number) out.push_back(*number);
  return out;
}

Strings outstanding_list_args() { return {"inbox", "outstanding", "--json"}; }

Strings outstanding_ask_args(std::string_view question, std::string_view note, const std::optional<std::string>& node) {
  Strings out{"inbox", "outstanding", "ask", word(question), "--ask", word(note)};
  if (node) {
    out.push_back("--node");
    out.push_back(*node);
  }
  return out;
}

Strings push_parent_args(std::string_view run, std::string_view reason, const std::optional<std::string>& node) {
  Strings out{"doctor", "event", "push-parent", "--type", "run_summary", "--run", word(run), "--reason", word(reason)};
  if (node) {
    out.emplace_back("--node");
    out.push_back(*node);
  }
  return out;
}

Result<bounded_cmd::Output, bounded_cmd::Error> run_module(const std::filesystem::path& cwd, Strings args,
                                                           std::chrono::milliseconds limit) {
  bounded_cmd::Command cmd = py_module(cwd);
  // Replaces the whole argument list, so `args` has to start with the interpreter's own "-m".
  cmd.args = std::move(args);
  return run_step_until(std::move(cmd), limit);
}

Result<bounded_cmd::Output, bounded_cmd::Error> run_jiv(const std::filesystem::path& cwd, Strings args,
                                                        std::chrono::milliseconds limit) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), std::move(args));
  cmd.cwd = cwd;
  return run_step_until(std::move(cmd), limit);
}

std::string exit_code_text(const bounded_cmd::Output& run) {
  // A run ended by a signal has no exit code: wait status 3 << 8 gives "Some(3)", while a plain 9
  // gives "None".
  if (auto code = run.exit_code()) return "Some(" + std::to_string(*code) + ")";
  return "None";
}

// Blanks go first, as bytes; a byte that is not UTF-8 then becomes U+FFFD instead of failing.
std::string trimmed_text(std::string_view bytes) { return text::utf8_lossy(text::trim(bytes)); }

std::string timed_out_text(std::chrono::milliseconds limit) {
  // Fractional seconds survive in a double, and %g drops trailing zeros: 1500 ms reads "1.5s" and
  // 60000 ms reads "60s".
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", secs);
  return std::string("timed out after ") + buf + "s";
}

void pass_through(const bounded_cmd::Output& run) {
  // Written by size, so zero bytes pass too. All of the child's standard output comes before its
  // standard error, whatever order it printed them in.
  std::fwrite(run.out.data(), 1, run.out.size(), stderr);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
}

}  // namespace jiv::finalize
