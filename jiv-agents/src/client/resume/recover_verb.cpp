/*
 * Parses the recover words, asks the plan seam how the named Claude session re-enters, and then
 * prints the plan, hands it to the respawn seam, or replaces this process with the harness
 * program. The order of steps matters: the plan and its fault check, the print-only exit, the
 * program and directory checks, the session claim, and only then the chdir, the journal entry and
 * the exec. A refusal ahead of the claim therefore leaves nothing held or journaled. Planning and
 * respawning go through RecoverSeams, so the same body can run over substitutes.
 */
#include "client/resume/recover_verb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text/text.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"
#include "client/verbs/trace_verb.h"
#include "drivers/claude/claude_supervisor.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "loops/reentry/reentry_plan.h"
#include "resume/routes/resume_wake.h"

extern char** environ;

namespace jiv::client_verbs::recover {
namespace fs = std::filesystem;

namespace {

// Recover only ever brings a Claude session back: the planner is Claude-only.
constexpr const char* kProvider = "claude";

int say(int code, const std::string& line) {
  std::fprintf(stderr, "jiv agents recover: %s\n", line.c_str());
  return code;
}

// Each word is quoted on its own, so a path with a space stays one word: the directory /w/my dir
// is printed as '/w/my dir'.
std::string command_line(const reentry::ReentryPlan& plan) {
  std::string env, argv;
  for (const auto& [key, value] : plan.env) env += shlex_quote(key) + "=" + shlex_quote(value) + " ";
  for (const auto& word : plan.argv) argv += (argv.empty() ? "" : " ") + shlex_quote(word);
  return "cd " + shlex_quote(plan.cwd) + " && exec " + env + argv;
}

// The inherited environment with the plan's variables set over it, and nothing else changed.
std::vector<std::string> exec_environment(const std::map<std::string, std::string>& plan_env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Dropping the inherited entry first leaves one value per planned name; with two entries of
    // the same name, the started program would decide which one counts.
    if (plan_env.count(std::string(entry.substr(0, entry.find('='))))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [key, value] : plan_env) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

std::variant<RecoverArgs, int> parse_recover_args(std::span<const std::string> raw) {
  const auto words = expand_eq(std::vector<std::string>(raw.begin(), raw.end()));
  RecoverArgs a;
  // Kept apart from a.name so that an empty word still counts as the name, and a further word is
  // refused.
  bool named = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--print-command") {
      a.print_command = true;
    } else if (w == "--session") {
      // A next word starting with "--" means the value was left out, so "--session
      // --print-command" fails; a lone "-" or "-x" is taken as the value.
      if (i + 1 >= words.size() || (words[i + 1].size() > 1 && words[i + 1].rfind("--", 0) == 0)) {
        std::fputs("jiv-agents: --session needs a value\n", stderr);
        return 2;
      }
      a.session = words[++i];
    } else if (w.rfind('-', 0) == 0 || named) {
      return say(2, "unexpected argument " + text::debug_quoted(w));
    } else {
      a.name = w;
      named = true;
    }
  }
  if (!named)
    return say(2, "an agent name is required. With two recorded ids, pass --session <id> to choose.");
  return a;
}

RecoverSeams RecoverSeams::production() {
  RecoverSeams s;
  s.plan = [](const fs::path& registry, const std::string& name, const std::optional<std::string>& session) {
    return reentry::resolve_reentry(registry, name, reentry::Transition::Recover, session, std::nullopt);
  };
  // The respawn path reports and journals for itself, so it is told which verb and which event
  // name to use.
  s.respawn = [](const reentry::ReentryPlan& plan, const std::string& name, const fs::path& agents_home) {
    return resume_wake::run_and_confirm_respawn(plan, name, "recover", "agent_recovered", agents_home);
  };
  return s;
}

int run_recover(std::span<const std::string> words, const paths::AgentsHome& home) {
  return run_recover_with(words, home, RecoverSeams::production());
}

int run_recover_with(std::span<const std::string> words, const paths::AgentsHome& home, const RecoverSeams& seams) {
  auto parsed = parse_recover_args(words);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const auto& a = std::get<RecoverArgs>(parsed);

  auto planned = seams.plan(home.path() / "registry.json", a.name, a.session);
  if (!planned) return say(3, "refused: " + planned.error());
  const reentry::ReentryPlan& plan = *planned;
  // This must precede argv.front() below: a plan that runs nothing is one of the faults.
  if (auto fault = reentry::plan_fault(plan, a.name)) return say(3, "refused: " + *fault);
  // Printing comes before the PATH and directory checks, so it works even where the command could
  // not run.
  if (a.print_command) {
    std::fprintf(stdout, "%s\n", command_line(plan).c_str());
    return 0;
  }

  const std::string& program = plan.argv.front();
  std::error_code ec;
  auto found = find_on_path(program);
  if (!found) return say(14, program + " CLI not on PATH");
  // Found through a relative PATH entry, it must still be found after the chdir below.
  const std::string exe = fs::absolute(*found, ec).string();
  // With the error_code overload, a path that cannot be examined reads as no directory and gets
  // this refusal instead of an exception.
  if (!fs::is_directory(plan.cwd, ec))
    return say(13, "cwd " + py_repr_str(plan.cwd) + " for " + py_repr_str(a.name) +
                       " is no longer reachable; the row keeps the binding, recover the path (or rebind via rm + "
                       "adopt) instead.");
  // Held for the rest of this process's life, which the harness continues after the exec.
  if (auto refusal = resume_wake::acquire_resume_session_claim(plan.session_id)) {
    std::fprintf(stderr, "%s\n", refusal->message.c_str());
    return refusal->code;
  }
  if (plan.mechanism == "respawn" || plan.mechanism == "bg-resume") return seams.respawn(plan, a.name, home.path());

  // Named before the chdir, so a relative home still names the same journal after it.
  const fs::path events = fs::absolute(trace_events_path(home), ec);
  if (::chdir(plan.cwd.c_str()) != 0) {
    // errno is read first, since building and printing the message may change it.
    const std::string err = std::strerror(errno);
    return say(13, "cwd " + py_repr_str(plan.cwd) + " for " + py_repr_str(a.name) + " is no longer reachable: " + err);
  }
  // A successful exec never comes back here, so the entry has to be written first; it stays if the
  // exec fails.
  agents_event::append_agents_event(
      events, "agent_recovered",
      {{"name", a.name}, {"provider", kProvider}, {"session_id", plan.session_id}, {"cwd", plan.cwd}});
  claude_supervisor::guard_birth_for_plan(plan.env);
  // The program found above, exec'd as it is: a file the kernel cannot start is
  // a failure, never handed to a shell.
  std::vector<std::string> argv_text = plan.argv, env_text = exec_environment(plan.env);
  // These arrays point into argv_text and env_text, which must stay unchanged until the exec.
  std::vector<char*> argv, envp;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The exec discards unwritten stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  const std::string err = std::strerror(errno);
  return say(1, "failed to exec " + program + ": " + err);
}

}  // namespace jiv::client_verbs::recover
