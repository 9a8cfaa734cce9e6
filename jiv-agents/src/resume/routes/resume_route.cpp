/*
 * Decides how a registry row can be resumed and prints the shell line that does it by hand.
 * resume_route is a pure choice from the harness contract and the caller's flags, and its refusals
 * are finished messages. print_resume_command settles the session id, the directory, the argv and
 * the environment in that order, and writes to stdout only once all have succeeded. It uses the
 * route it is given just to word the error when no argv can be built.
 */
#include "resume/routes/resume_route.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/text/text.h"
#include "client/verbs/py_text.h"
#include "drivers/claude/claude_home.h"
#include "drivers/codex/codex_route.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "loops/reentry/reentry_plan.h"
#include "resume/routes/pane_relaunch.h"
#include "resume/routes/resume_gate.h"

namespace jiv::resume_route {

namespace hc = harness_capabilities;
using client_verbs::py_repr_str;

namespace {

// The support check, the rendering and the pre-exec lookup all go by this one form name, so they
// cannot drift apart.
constexpr const char* kForm = "interactive_resume";

// A missing key and a value that is not a string both read as empty, so callers need one test
// only.
std::string row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike row_text, this keeps an absent value apart from an empty one, which the identity
// assignments receive as such.
std::optional<std::string> row_opt(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// No word is quoted, so the result suits a message and not a shell; the printed command goes
// through print_relaunch_command instead.
std::string join_spaces(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A keeper lane is usable only if its carries list names resume_session_id. Otherwise the refusal
// shows the rendered interactive command, or the harness and form name when rendering fails.
ResumeRoute keeper_route(const hc::HarnessContract& contract, const std::string& harness, const std::string& name,
                         const std::string& session_id) {
  auto caps = contract.capabilities(harness);
  if (caps && caps->get().keeper) {
    const auto& carries = caps->get().keeper->carries;
    if (std::find(carries.begin(), carries.end(), "resume_session_id") != carries.end()) return KeeperRebind{};
  }
  auto rendered = contract.render_session_argv_composed(harness, kForm, session_id, std::nullopt, false);
  std::string command = rendered ? join_spaces(*rendered) : harness + " interactive_resume";
  return Refused{"jiv agents resume: " + name + ": the " + harness +
                 " keeper lane has no proven same-id revival yet ([harness." + harness +
                 ".keeper] does not carry resume_session_id); from a terminal, " + command + " resumes it by hand"};
}

}  // namespace

ResumeRoute resume_route(const std::string& harness, const std::optional<std::string>& substrate, bool has_mux_pane,
                         bool has_terminal, const std::string& name, const std::string& session_id,
                         const hc::HarnessContract& contract) {
  if (!contract.capabilities(harness))
    return Refused{"jiv agents resume: harness " + py_repr_str(harness) + " resume not supported by this jiv version."};
  auto conv = contract.conversion(harness);
  std::string strategy = conv ? conv->strategy : "unsupported";
  // Thread rows are settled by the strategy alone, before the terminal is looked at. A codex
  // thread row therefore gives ServerResume even when the caller has a terminal.
  if (substrate == std::optional<std::string>("thread")) {
    if (strategy == "unsupported") {
      // The contract's own refusal text is preferred, and the generic sentence stands in when
      // there is no conversion or its text is empty.
      std::string refusal = conv && !conv->refusal.empty() ? conv->refusal : "no conversion declared for " + harness;
      return Refused{"jiv agents resume: " + name + ": " + refusal};
    }
    if (strategy == "client-resume") return ClientResume{};
    if (strategy == "server-resume") return ServerResume{};
    if (strategy == "keeper-rebind") return keeper_route(contract, harness, name, session_id);
    return Refused{"jiv agents resume: " + name + ": unknown " + harness + " resume strategy \"" + strategy + "\""};
  }
  // A terminal wins over a recorded mux pane; the pane matters only to a caller without a
  // terminal.
  if (has_terminal) return Terminal{};
  if (has_mux_pane)
    return Refused{"jiv agents resume: " + name + ": this exited row still records a mux pane; run jiv agents resume " +
                   name + " from a terminal"};
  if (strategy == "client-resume") return ClientResume{};
  return Refused{"jiv agents resume: " + name + ": the " + harness +
                 " resume form is a terminal program and this caller has no terminal; run jiv agents resume " + name +
                 " from a terminal"};
}

// An unreadable contract, an unknown harness and an undeclared form all count as unsupported, so
// the answer is false and not an error.
bool interactive_resume_supported(const std::string& harness) {
  auto cache = hc::packaged_cache().get();
  if (!cache) return false;
  auto caps = cache->get().capabilities(harness);
  if (!caps) return false;
  const auto& forms = caps->get().resume_strategy.forms;
  auto it = forms.find(kForm);
  return it != forms.end() && it->second.kind != "unsupported";
}

int print_resume_command(const std::string& name, const Json& row, const std::string& harness,
                         const std::string& session_id, const std::optional<std::string>& cwd,
                         const paths::AgentsHome& home, const hc::HarnessContract& contract, const ResumeRoute& route) {
  std::string sid = session_id;
  // For claude the row's ids come before the caller's: first claude_session_uuid, then
  // harness_session_id, and session_id only when both are empty. With "UU", "HH" and "k1" the
  // result is "UU".
  if (harness == "claude") {
    if (auto u = row_text(row, "claude_session_uuid"); !u.empty())
      sid = u;
    else if (auto h = row_text(row, "harness_session_id"); !h.empty())
      sid = h;
  }
  if (sid.empty()) {
    std::fprintf(stderr, "jiv agents resume: agent %s has no recorded session_id for harness %s.\n",
                 py_repr_str(name).c_str(), py_repr_str(harness).c_str());
    return 13;
  }
  std::string display = row_text(row, "name");
  if (display.empty()) display = name;
  auto conv = contract.conversion(harness);
  bool client_resume = conv && conv->strategy == "client-resume";
  std::string dir;
  // An explicit directory wins. Without one, a client-resume harness has its directory resolved
  // from the Claude home and the session UUID, and other harnesses use the row's cwd as it stands.
  if (cwd && !cwd->empty())
    dir = *cwd;
  else if (client_resume)
    dir = reentry::resolve_resume_cwd(claude_ask::ClaudeHome::from_env(), text::utf8_lossy(row_text(row, "cwd")),
                                      text::utf8_lossy(row_text(row, "claude_session_uuid")));
  else
    dir = row_text(row, "cwd");
  if (dir.empty()) return resume_gate::missing_cwd_refusal(name, sid);

  const auto* refused = std::get_if<Refused>(&route);
  // The route's own refusal explains a missing argv better than the general message, so it is
  // printed when there is one. Either way the exit code is 13.
  auto unbuildable = [&] {
    if (refused)
      std::fprintf(stderr, "%s\n", refused->text.c_str());
    else
      std::fprintf(stderr, "jiv agents resume: harness %s resume contract is invalid.\n", harness.c_str());
    return 13;
  };
  std::vector<std::string> words;
  std::optional<codex_route::ResumeRoute> codex;
  if (harness == "codex") {
    auto split = pane_relaunch::build_resume_argv_tokens_split(harness, sid, dir, true);
    if (!split) return unbuildable();
    words = std::move(*split);
    codex = codex_route::resume_route(harness, row, dir, words);
    // The verdict is only tested for being set; whatever it holds, the command is not printed and
    // the exit code is 3.
    if (codex_route::resume_verdict(*codex, row, display)) return 3;
  } else {
    auto rendered = contract.render_session_argv_composed(harness, kForm, sid, std::nullopt, false);
    if (!rendered) return unbuildable();
    words = std::move(*rendered);
  }
  std::vector<std::pair<std::string, std::string>> env;
  if (codex)
    if (const auto* rr = std::get_if<codex_route::RowRoute>(&*codex))
      if (const auto* r = std::get_if<codex_route::CodexRoute>(rr)) env = r->env_masked();
  // The plan only enriches the command. When it cannot be resolved, a notice goes to stderr and
  // the contract's command is still printed with exit code 0.
  if (client_resume) {
    auto plan = reentry::resolve_reentry(home.path() / "registry.json", display, reentry::Transition::Resume,
                                         std::nullopt, dir);
    if (!plan) {
      // Only the first line of the error is kept, without a trailing carriage return, so that the
      // notice stays on one line.
      std::string reason = plan.error().substr(0, plan.error().find('\n'));
      if (!reason.empty() && reason.back() == '\r') reason.pop_back();
      if (reason.empty()) reason = "re-entry plan unavailable";
      std::fprintf(stderr, "jiv agents resume: %s; printing the declared contract command only.\n", reason.c_str());
    } else {
      plan->carry_pins(words);
      if (plan->route_settings_path && !plan->route_settings_path->empty() &&
          std::find(words.begin(), words.end(), "--settings") == words.end() && !words.empty())
        words.insert(words.begin() + 1, {"--settings", *plan->route_settings_path});
      for (const auto& [k, v] : plan->env) env.emplace_back(k, v);  // std::map: ascending key order
    }
  }
  std::vector<std::string> identity;
  // Client-resume and codex commands carry no identity assignments from here. For the others an
  // identity that cannot be expressed stops the print, since the resumed agent could not be
  // attributed.
  if (!client_resume && harness != "codex") {
    auto assigned = pane_relaunch::mesh_identity_assignments(display, harness, row_opt(row, "node"));
    if (auto* why = std::get_if<std::string>(&assigned)) {
      std::fprintf(stderr, "jiv agents resume: %s; refusing an unattributable resume\n", why->c_str());
      return 13;
    }
    identity = std::get<std::vector<std::string>>(assigned);
  }
  std::vector<std::string> out;
  // The env word appears only when there is something to assign; a bare argv is run directly.
  if (!identity.empty() || !env.empty()) out.push_back("env");
  out.insert(out.end(), identity.begin(), identity.end());
  for (const auto& w : pane_relaunch::env_prefixed(env)) out.push_back(w);
  out.insert(out.end(), words.begin(), words.end());
  if (harness == "codex") {
    auto composed = contract.form_pre_exec(harness, kForm);
    if (!composed) {
      std::fprintf(stderr, "jiv agents resume: harness %s resume contract is invalid.\n", harness.c_str());
      return 13;
    }
    // The pre-exec form is composed around the finished vector, so it also takes in the env words
    // put in front of the argv.
    out = hc::HarnessContract::compose_maybe(*composed, std::move(out), true);
  }
  // The directory is quoted for the shell, and the && keeps the agent from starting elsewhere when
  // the cd fails.
  std::string line = "cd " + client_verbs::shlex_quote(dir) + " && exec " + pane_relaunch::print_relaunch_command(out);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::resume_route
