/*
 * Collects the org model's inputs by running the fold program and the board gathering side by
 * side. The agents are first reduced to a team list, which the fold child receives as an argument;
 * then both results are joined and stamped with the time. A fold that fails comes back as a text
 * in the result, so the board inputs survive it.
 */
#include "board/org_model/gather.h"

#include <csignal>
#include <cstring>
#include <future>

#include <sys/wait.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/admission/spawn_async.h"

namespace jiv::org_model {

// Exited agents are left out, and so are those for which `team_entry` gives nothing; with no leads
// the result is "[]".
std::string teams_json(const std::vector<proto::AgentRow>& agents) {
  Json teams = Json::array();
  for (const proto::AgentRow& a : agents)
    if (!a.exited)
      if (auto e = team_entry(a)) teams.push_back(std::move(*e));
  return json_text::compact_dumps(teams, false);
}

std::variant<Json, std::string> run_fold(const std::string& program, const std::filesystem::path& graph,
                                         const std::string& teams, std::chrono::seconds bound) {
  namespace pa = process_admission;
  pa::AsyncCommand cmd = pa::async_command(program);
  // The teams travel as one argument word, never through a shell.
  cmd.command.args = {"org-fold", "--graph", graph.string(), "--teams-json", teams, "--format", "json"};
  cmd.command.pipe_stdin = true;  // closed at once: the fold reads nothing
  // A fold past its bound is killed, so no graph read goes on after the board stopped listening.
  cmd.kill_on_drop = true;
  auto out = pa::with_timeout(pa::async_output(std::move(cmd)), static_cast<std::uint64_t>(bound.count()), 0);
  if (!out) {
    if (out.error().os_error == ETIMEDOUT) return "org-fold timed out after " + std::to_string(bound.count()) + "s";
    const std::string why = out.error().os_error ? std::strerror(out.error().os_error) : out.error().text;
    return "org-fold could not run: " + why;
  }
  const int st = out->status;
  // A child ended by a signal has no exit code, so the status must be tested before the code is
  // taken from it.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    const std::string code = WIFEXITED(st) ? std::to_string(WEXITSTATUS(st)) : "by signal";
    return "org-fold exited " + code + ": " +
           std::string(text::trim(text::utf8_lossy(out->err), text::Blanks::Unicode));
  }
  std::string error;
  auto fold = json_text::parse(out->out, &error);
  if (!fold) return "org-fold invalid JSON: " + error;
  return std::move(*fold);
}

OrgInputs gather(std::vector<proto::AgentRow> agents, const std::filesystem::path& graph,
                 const backlog_model::BlockingGather& blocking) {
  // Built before the agents are moved into the board gathering below; afterwards the list could no
  // longer be relied on.
  const std::string teams = teams_json(agents);
  // The lambda copies the path and the teams, so the thread holds no reference into this call.
  auto fold = std::async(std::launch::async, [graph, teams] { return run_fold("jiv-agents", graph, teams); });
  OrgInputs in;
  in.inputs = backlog_model::gather(graph, std::move(agents), blocking);
  // Waits for the child, at most about its default bound, so the time taken next is later than
  // both results.
  in.fold = fold.get();
  in.gathered_at = time_text::now_epoch_secs();
  return in;
}

}  // namespace jiv::org_model
