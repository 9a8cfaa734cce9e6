/*
 * Decides on one Bash tool call: `run` reads the payload and `run_text` does the rest. Guards add
 * to a shared list of refusals, some as Python scripts in child processes and others as built-in
 * functions. Any refusal leads to a block, and this is settled before a launch record is
 * considered, so a refused command leaves none. A script that cannot run or fails is reported and
 * counts as allowing.
 */
#include "hooks/pretooluse/pretooluse_bash.h"

#include <sys/wait.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "config/agents_config/agents_guard_settings.h"
#include "gates/effect/effect_gate.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/guards/bin_install_guard.h"
#include "hooks/guards/pipe_guard.h"
#include "hooks/guards/refusal_streak.h"
#include "hooks/guards/stages.h"
#include "hooks/guards/test_run_guard.h"
#include "base/shell_lex/lexer.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/launch/launch_recognition.h"
#include "registry/launch/launch_record.h"

namespace jiv::pretooluse_bash {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using agents_config::GuardPreset;

namespace {

void err_line(const std::string& s) {
  std::string line = "pretooluse-bash: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<fs::path> plugin_root() {
  // The environment variable wins over the root the provider reports.
  if (auto r = env::nonempty("JIV_REPO_ROOT")) return fs::path(*r);
  return provider::plugin_root();
}

}  // namespace

// The script gets the payload text unparsed on standard input. Just a string decision of `deny` or
// `block` yields a refusal; other output, including text that is not a JSON object, yields none.
std::optional<std::string> run_python_guard(const fs::path& root, std::string_view script, const std::string& raw,
                                            const std::optional<fs::path>& events) {
  fs::path path = root / "hooks" / std::string(script);
  bounded_cmd::Command cmd("python3", {path.string()});
  if (events) cmd.env["JIV_EVENTS_PATH"] = events->string();
  auto run = bounded_cmd::output_with_timeout_stdin(cmd, kScriptTimeoutSecs, raw);
  if (!run) {
    err_line("could not start " + path.string() + ": " + run.error().message() + "; allowing");
    return std::nullopt;
  }
  // Passed on before the exit status is looked at, so the script's own message shows even when it
  // failed.
  if (!run->err.empty()) {
    std::string e = text::utf8_lossy(run->err);
    std::fwrite(e.data(), 1, e.size(), stderr);
  }
  // A failed script's standard output is ignored, even if it holds a denial.
  if (!run->success()) {
    std::string status = run->exit_code() ? "exit status: " + std::to_string(*run->exit_code())
                                          : "signal: " + std::to_string(run->signal().value_or(0));
    err_line(path.string() + " exited " + status + "; allowing");
    return std::nullopt;
  }
  auto out = json_text::parse(run->out);
  if (!out || !out->is_object()) return std::nullopt;
  const Json* decision_obj = &*out;
  // Two shapes are read: `permissionDecision` inside `hookSpecificOutput`, or a top-level
  // `decision`. Without the nested object, both keys are looked up at the top level.
  if (auto it = out->find("hookSpecificOutput"); it != out->end()) decision_obj = &*it;
  const Json* decision = nullptr;
  // The key must be known to exist first, because indexing a const JSON object with a missing key
  // is undefined.
  if (decision_obj->is_object() && decision_obj->contains("permissionDecision"))
    decision = &(*decision_obj)["permissionDecision"];
  else if (out->contains("decision"))
    decision = &(*out)["decision"];
  if (!decision || !decision->is_string()) return std::nullopt;
  std::string d = decision->get<std::string>();
  if (d != "deny" && d != "block") return std::nullopt;
  const Json* reason = nullptr;
  if (decision_obj->is_object() && decision_obj->contains("permissionDecisionReason"))
    reason = &(*decision_obj)["permissionDecisionReason"];
  else if (out->contains("reason"))
    reason = &(*out)["reason"];
  if (reason && reason->is_string()) return reason->get<std::string>();
  // A denial without a readable reason still refuses, with this text in its place.
  return std::string("a Bash PreToolUse guard denied this command");
}

int run_text(const std::string& raw, const std::string& read_fault) {
  hook::StdinPayload in{raw, read_fault};
  Json payload = hook::tool_payload(in);
  fs::path cwd = hook::payload_cwd(payload);
  auto root = plugin_root();
  GuardPreset preset = agents_config::guard_preset(cwd);
  std::optional<fs::path> events = hook::guard_journal(cwd);
  std::vector<std::string> refusals;
  // Strict counts as standard too, so it runs the standard guards and its own.
  bool standard = preset != GuardPreset::off;
  bool strict = preset == GuardPreset::strict;
  auto script = [&](const char* file, const char* skip_line) {
    // Without a root there is no script to run, so the guard is skipped with a line on standard
    // error and adds no refusal.
    if (!root) {
      err_line(skip_line);
      return;
    }
    if (auto r = run_python_guard(*root, file, raw, events)) refusals.push_back(*r);
  };
  auto builtin = [&](const char* guard, std::optional<std::string> r) {
    // Reports the outcome whether or not the guard refused, so passes are recorded as well.
    hook::emit_guard_decision(cwd, guard, "Bash", r.has_value());
    if (r) refusals.push_back(*r);
  };
  if (strict) script("bg-process-guard.py", "plugin root unavailable; skipping bg-process-guard");
  if (strict) builtin("bin-install-guard", bin_install_guard::judge(payload));
  if (standard) script("git-protection.py", "plugin root unavailable; skipping git-protection guard");
  if (standard) builtin("pipe-guard", pipe_guard::judge(payload));
  if (strict) script("recursive-grep-guard.py", "plugin root unavailable; skipping recursive-grep-guard");
  if (strict) {
    auto v = test_run_guard::evaluate(payload);
    // Unlike the built-ins above, this guard reports a decision only when it judged the command,
    // and under the process's directory instead of the payload's. The error code keeps a failed
    // lookup from throwing.
    if (v.judged) {
      std::error_code ec;
      fs::path here = fs::current_path(ec);
      hook::emit_guard_decision(ec ? fs::path(".") : here, "test-run-guard", "Bash", v.refusal.has_value());
    }
    if (v.refusal) refusals.push_back(*v.refusal);
  }
  // The effect gate guards what the tool call does to the world; no preset,
  // and no setting an agent could reach, switches it off.
  builtin("effect-guard", effect_gate::judge(payload, cwd));
  if (standard) builtin("refusal-streak", refusal_streak::judge_pre(payload));
  // Comes after all guards have run, because the wording depends on whether any of them refused.
  if (!in.fault.empty()) hook::say_unreadable("pretooluse-bash", in.fault, refusals.empty() ? "allowing" : "refusing");
  if (!refusals.empty()) {
    std::string joined;
    // A blank line separates refusals and none leads: A and B become A, an empty line, then B.
    for (size_t i = 0; i < refusals.size(); ++i) joined += (i ? "\n\n" : "") + refusals[i];
    return hook::emit_block(joined);
  }
  // The shell guards above let a command they cannot read pass; the hook says so once for all of them.
  if (standard)
    if (auto cmd = test_run_guard::bash_command(payload)) lead_guard::say_if_unreadable("pretooluse-bash", *cmd);
  std::string command = hook::nested_str(payload, "tool_input", "command");
  // The order of the checks matters: indexing a value that is not an object can throw, and
  // indexing a missing key would insert a null into the payload.
  bool is_string = payload.is_object() && payload.contains("tool_input") && payload["tool_input"].is_object() &&
                   payload["tool_input"].contains("command") && payload["tool_input"]["command"].is_string();
  if (is_string && launch_record::may_launch(command)) {
    auto edge = claims::ambient_parent_edge();
    std::optional<std::string> session = edge.session_id;
    // The payload's session id takes precedence over the one found in the environment.
    if (payload.is_object() && payload.contains("session_id") && payload["session_id"].is_string())
      session = payload["session_id"].get<std::string>();
    auto home = paths::AgentsHome::from_env();
    // These views borrow from `session` and `edge`, which must stay alive and unchanged until
    // `record_command` returns.
    std::optional<std::string_view> sv = session ? std::optional<std::string_view>(*session) : std::nullopt;
    std::optional<std::string_view> hv = edge.harness ? std::optional<std::string_view>(*edge.harness) : std::nullopt;
    auto rec = launch_record::record_command(home.path(), command, paths::display_lossy(cwd), sv, hv,
                                             static_cast<int64_t>(time_text::now_epoch_ms()));
    // A record that cannot be written is reported but does not hold the command back.
    if (!rec) err_line("launch record not written: " + rec.error().message());
  }
  return hook::emit_allow();
}

int run() {
  auto in = hook::read_stdin_payload();
  return run_text(in.text, in.fault);
}

}  // namespace jiv::pretooluse_bash
