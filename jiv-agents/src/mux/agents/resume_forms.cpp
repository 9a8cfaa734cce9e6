/*
 * Turns a harness's declared resume form into a command line, and reads a session id back out of a
 * running command line by the same form. A row is first judged by `row_resume_disposition`; the
 * command line can then come from a child run, built by `resume_argv_command` and interpreted by
 * `read_resume_reply`, with the locally filled form as fallback. Both directions rely on the same
 * placeholder token to mark where the session id stands. The functions keep no state, and failures
 * come back as values: an error text, a reason or none.
 */
#include "mux/agents/resume_forms.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/agents/argv_facts.h"
#include "mux/rows/overrides.h"

namespace jiv::mux_agents::resume_argv {

namespace {

// Compared with whole tokens, so a placeholder inside a longer word does not count as the place of
// the session id.
constexpr std::string_view kSessionId = "{session_id}";

std::optional<agents_view::AttachForm> declared_resume(std::string_view harness) {
  return agents_view::declared_form(agents_view::FormKind::Resume, harness);
}

}  // namespace

// Copies the tokens in order and puts the session at each placeholder, so a form that names it
// twice gets it twice. Empty tokens are kept as empty arguments.
Result<Argv, std::string> resume_argv_from_form(const std::optional<agents_view::AttachForm>& form,
                                                std::string_view harness, std::string_view session) {
  const std::string h(harness);
  if (!form) return Err(h + " has no resume form; session " + std::string(session) + " is not resumable");
  Argv filled;
  bool replaced = false;
  for (const std::string& t : form->tokens) {
    if (t == kSessionId) {
      filled.emplace_back(session);
      replaced = true;
      continue;
    }
    // Only the session id is known here; any other placeholder would reach the harness unfilled.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}')
      return Err(h + " resume form names " + t + "; only {session_id} can be filled");
    filled.push_back(t);
  }
  // Without this a form such as `claude --continue` would be returned as a success although the
  // requested session appears nowhere in it.
  if (!replaced) return Err(h + " resume form fills no session id");
  if (form->pre_exec.empty()) return filled;
  // The `;` lets the harness start whatever exit status the preparing command had, and `exec`
  // replaces the shell with the harness. `shell_join` quotes the words, giving for instance
  // `'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 's1' ...`.
  return Argv{"sh", "-c", agents_view::shell_join(form->pre_exec) + "; exec " + agents_view::shell_join(filled)};
}

Result<Argv, std::string> resume_argv_for(std::string_view harness, std::string_view session) {
  return resume_argv_from_form(declared_resume(harness), harness, session);
}

// Finds the program behind any environment prefix, looks up its form, then walks the form's words
// up to the placeholder through the argv. The word after the last one matched is the session. Any
// step that fails gives none rather than a guess.
std::optional<std::string> resume_target_with(
    const Argv& argv, const std::function<std::optional<agents_view::AttachForm>(std::string_view)>& form_of) {
  std::size_t i = argv_facts::env_assignments_start(argv).value_or(0);
  while (i < argv.size() && argv[i].find('=') != std::string::npos) ++i;
  if (i >= argv.size()) return std::nullopt;
  const std::string& program = argv[i];
  // Forms are looked up by bare command name, so `/opt/bin/claude` becomes `claude`; without a
  // slash the whole word is used.
  const std::string cmd = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  const auto form = form_of(cmd);
  if (!form) return std::nullopt;
  std::size_t hole = 0;
  while (hole < form->tokens.size() && form->tokens[hole] != kSessionId) ++hole;
  // At least one word must stand between the program and the session id.
  if (hole >= form->tokens.size() || hole < 2) return std::nullopt;
  std::size_t at = i + 1;
  // The form's words must appear in order, but other words may stand between them. For `claude
  // --model x --resume abc` the scan starts at 1, passes `--model` and `x`, finds `--resume` at 3
  // and leaves `at` on 4, which is `abc`.
  for (std::size_t t = 1; t < hole; ++t) {
    while (at < argv.size() && argv[at] != form->tokens[t]) ++at;
    if (at >= argv.size()) return std::nullopt;
    ++at;
  }
  if (at >= argv.size()) return std::nullopt;
  const std::string& candidate = argv[at];
  // An option or assignment in this place means that no id was given: `claude --resume --verbose`
  // resumes no named session.
  if (candidate.empty() || candidate.find('=') != std::string::npos || candidate.front() == '-') return std::nullopt;
  return candidate;
}

std::optional<std::string> resume_target_from_argv(const Argv& argv) { return resume_target_with(argv, declared_resume); }

bool resume_form(std::string_view harness) { return declared_resume(harness).has_value(); }

std::optional<std::string> row_session(const agents_view::RegistryAgent& row) {
  if (row.harness_session_id) return row.harness_session_id;
  return row.claude_session_uuid;
}

// The order decides which reason is shown when several apply: pane evidence first, then harness,
// form and session, and liveness last. None means the row can be resumed.
std::optional<proto::AgentNoPaneReason> row_resume_disposition(const agents_view::RegistryAgent& row,
                                                               const PaneEvidence& panes, bool has_resume_form) {
  using R = proto::AgentNoPaneReason;
  // One live detached pane holds the session; several leave the choice to the row.
  if (panes.live_detached == 1) return R::live_paneless;
  const auto session = row_session(row);
  if (session && !session->empty() && panes.live_running_session) return R::live_paneless;
  if (!row.harness) return R::missing_harness;
  if (!has_resume_form) return R::unsupported_harness;
  if (!session || session->empty()) return R::missing_session_id;
  // Must precede the switch: an exited row is resumable whatever its liveness field says.
  if (row.exited) return std::nullopt;
  switch (row.liveness) {
    case agents_view::Liveness::Alive:
      return R::live_paneless;
    case agents_view::Liveness::Dead:
      return std::nullopt;
    case agents_view::Liveness::Unmeasured:
      return R::liveness_unmeasured;
  }
  // Reached only for a value outside the enumerators; it refuses, so an unknown state does not
  // lead to a second run of the session.
  return R::live_paneless;
}

std::string_view disposition_text(proto::AgentNoPaneReason reason) {
  switch (reason) {
    case proto::AgentNoPaneReason::live_paneless:
      return "session is live elsewhere";
    case proto::AgentNoPaneReason::missing_harness:
      return "harness is missing";
    case proto::AgentNoPaneReason::missing_session_id:
      return "session id is missing";
    case proto::AgentNoPaneReason::unsupported_harness:
      return "harness cannot resume sessions";
    case proto::AgentNoPaneReason::liveness_unmeasured:
      return "liveness was never measured";
  }
  return "";
}

std::optional<HeldWorker> worker_facts(const agents_view::RegistryAgent& row) {
  const auto session = row_session(row);
  if (!row.harness || !session) return std::nullopt;
  return HeldWorker{row.name, *row.harness, *session, row.cwd};
}

Result<Argv, std::string> resume_argv_command(const std::string& agents_bin, std::string_view harness,
                                              std::string_view session, std::string_view cwd, bool cd) {
  // The `--` below already ends the options of this command; the check also stops a label that
  // starts with a dash from being passed on at all.
  for (std::string_view label : {harness, session})
    if (label.starts_with("-"))
      return Err("resume argv: refusing the label " + std::string(label) + ", which reads as an option");
  Argv a = {agents_bin, "resume-argv", "--cwd", std::string(cwd), "--json"};
  if (cd) a.emplace_back("--cd");
  a.insert(a.end(), {"--", std::string(harness), std::string(session)});
  return a;
}

// Exit code 3 is final and ignores the fallback. Every other failure is noted in `first_error` and
// then answered by the fallback if there is one; the noted text is returned only when the fallback
// is itself an error.
Result<ResumeAnswer, std::string> read_resume_reply(const std::optional<dispatch_launch::CapturedRun>& run,
                                                    bool started, std::string_view harness,
                                                    const Result<Argv, std::string>& fallback) {
  const std::string h(harness);
  std::string first_error;
  if (!run) {
    first_error = started ? "resume argv for " + h + ": timed out" : "resume argv for " + h + ": jiv-agents unavailable";
  } else if (run->code == 3) {
    // The codex route is served by the agent's own resume verb, never by a pane command line.
    return Err(dispatch_launch::first_line_or(
        run->stderr_text, "resume argv: the codex route cannot ride this door; resume it with `jiv agents resume <row>`"));
  } else if (!run->success) {
    first_error = dispatch_launch::first_line_or(run->stderr_text, "resume argv for " + h + ": refused");
  } else {
    std::string error;
    const auto reply = json_text::parse(text::trim(run->stdout_text), &error);
    if (!reply) {
      first_error = "resume argv for " + h + ": " + error;
    } else if (!reply->is_object() || !reply->contains("argv") || !(*reply)["argv"].is_array()) {
      first_error = "resume argv for " + h + ": no argv in reply";
    } else {
      Argv argv;
      // Elements that are not strings are dropped, so `[1]` leaves an empty argv and is treated as
      // a failure below instead of as an answer.
      for (const auto& w : (*reply)["argv"])
        if (w.is_string()) argv.push_back(w.get<std::string>());
      if (!argv.empty()) return ResumeAnswer{std::move(argv), false};
      first_error = "resume argv for " + h + ": empty argv";
    }
  }
  if (fallback) return ResumeAnswer{*fallback, true};
  return Err(std::move(first_error));
}

}  // namespace jiv::mux_agents::resume_argv
