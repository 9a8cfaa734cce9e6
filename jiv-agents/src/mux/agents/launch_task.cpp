/*
 * Carries one launch request to its final LaunchState with at most two child runs. For a worktree
 * request, run_launch first sends launch_workdir_payload to the helper, and read_launch_workdir
 * either supplies a new cwd or ends the launch as refused. The spawn follows: a captured run is
 * decoded from its output, while a missing one hands the registry text to registry_birth_since.
 * The order matters, since the argv and the registry search both use the replaced cwd, and the
 * birth mark must be read before the spawn starts.
 */
#include "mux/agents/launch_task.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/agents/spawn_argv.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::agent_launch {

namespace {

using Json = nlohmann::ordered_json;
using proto::LaunchState;

constexpr const char* kNoBudget = "launch budget spent before the spawn could start; no worker was started";

}  // namespace

// Json is the ordered variant, so the keys are written in the order they are set here; reordering
// the lines changes the text on the helper's input.
std::string launch_workdir_payload(const proto::AgentLaunchRequest& r, uint64_t epoch) {
  Json p = Json::object();
  p["recorded_cwd"] = r.cwd;
  p["node"] = r.node ? *r.node : "composer-" + std::to_string(epoch);
  p["harness"] = r.harness;
  p["branch"] = r.branch ? Json(*r.branch) : Json(nullptr);
  return json_text::compact_dumps(p, false);
}

Result<std::string, std::string> read_launch_workdir(const std::optional<dispatch_launch::CapturedRun>& run) {
  if (!run) return Err(std::string("launch-workdir timed out"));
  if (!run->success) {
    const std::string_view err = text::trim(run->stderr_text);
    if (err.empty()) return Err(std::string("launch-workdir failed"));
    // Keeps the first line only. "no repo here \nmore" is cut at the newline, and the second trim
    // drops the space left before it; with no newline, find gives npos and substr keeps the whole
    // text.
    return Err(std::string(text::trim(err.substr(0, err.find('\n')))));
  }
  std::string error;
  const auto answer = json_text::parse(text::trim(run->stdout_text), &error);
  if (!answer) return Err("launch-workdir answered unparseable json: " + error);
  // A hold outranks a directory given beside it.
  if (answer->is_object()) {
    if (const auto hold = answer->find("hold"); hold != answer->end() && hold->is_string())
      return Err(hold->get<std::string>());
    // An empty workdir counts as no answer, so it ends in the same refusal as an object with
    // neither key or a JSON value that is no object.
    if (const auto dir = answer->find("workdir"); dir != answer->end() && dir->is_string() && !dir->get_ref<const std::string&>().empty())
      return dir->get<std::string>();
  }
  return Err(std::string("launch-workdir answered neither workdir nor hold"));
}

LaunchState registry_birth_since(const Result<std::string, std::string>& registry, const proto::AgentLaunchRequest& r,
                                 std::string_view cwd, uint64_t birth_mark, uint64_t now, LaunchedNames* launched) {
  static const std::string kReadFailed =
      "launch timed out; the follow-up registry read failed, a worker may have been born";
  static const std::string kNoneBorn = "launch timed out; a follow-up read found no worker born";
  // A failed read or parse says nothing about the spawn, so its text leaves open that a worker
  // exists.
  if (!registry) return LaunchState::unknown(kReadFailed);
  const auto rows = agents_view::derive_rows_counted(*registry, now);
  if (!rows) return LaunchState::unknown(kReadFailed);
  // A model that names its harness leaves the harness to the spawn.
  const bool harness_known = !(r.model_names_harness && !r.provider);
  std::vector<std::string> born;
  for (const auto& row : rows->rows) {
    // The mark and created_at are compared in whole seconds, so a row born in the mark's own
    // second counts: with mark 1700000000, 1700000000 passes and 1699999999 does not. A row
    // without a birth time cannot be shown to be new and is passed over.
    if (row.cwd != cwd || !row.created_at || *row.created_at < birth_mark) continue;
    if (harness_known && row.harness != r.harness) continue;
    if (row.node != r.node) continue;
    born.push_back(row.name);
  }
  // A caller that shares no names gets an empty set here, so the single-match rule still applies
  // but no candidate is ruled out.
  LaunchedNames none;
  const auto one = (launched ? launched : &none)->claim_single(born);
  if (!one) return LaunchState::unknown(kNoneBorn);
  return LaunchState::launched(*one);
}

LaunchState run_launch(proto::AgentLaunchRequest request, const LaunchEnv& env) {
  // Fixed before the work directory step, so time spent there comes off the spawn: 30 seconds in
  // the helper leave it 45 of the 75.
  const auto budget_end = env.mono_now() + kLaunchBudget;
  const auto epoch = [&] { return env.epoch_now ? env.epoch_now() : 0; };
  if (request.worktree) {
    const std::vector<std::string> argv = {env.agents_bin, "launch-workdir"};
    const auto run =
        env.run(kWorkdirLimit, env.mono_now() + kWorkdirLimit, argv, launch_workdir_payload(request, epoch()));
    auto dir = read_launch_workdir(run);
    if (!dir) return LaunchState::refused("worktree: " + dir.error());
    request.cwd = std::move(*dir);
  }
  // Built only after cwd may have been replaced, so that --cwd names the worktree.
  const std::vector<std::string> argv = dispatch_launch::launch_spawn_argv(env.jiv_bin, request, env.session);
  const uint64_t birth_mark = epoch();
  // Started with no time left, the spawn would be killed half way through placing its agent.
  if (dispatch_launch::run_limit(kLaunchBudget, budget_end, env.mono_now()) <= dispatch_launch::Clock::duration::zero())
    return LaunchState::unknown(kNoBudget);
  const auto run = env.run(kLaunchBudget, budget_end, argv, request.message);
  if (run) {
    dispatch_launch::note_spawn_refused(argv, run->code, run->stdout_text, run->stderr_text, env.append);
    LaunchState s = dispatch_launch::decode_launch_outcome(run->success, run->stdout_text, run->stderr_text);
    // Records the name so that another launch whose spawn gave no answer does not take this worker
    // for its own.
    if (s.kind == LaunchState::Kind::launched && env.launched) env.launched->add(s.name);
    return s;
  }
  const auto text = env.registry_text ? env.registry_text() : Result<std::string, std::string>(Err(std::string("no registry")));
  return registry_birth_since(text, request, request.cwd, birth_mark, epoch(), env.launched.get());
}

Json forced_launch_event(const proto::AgentLaunchRequest& r, std::string_view ts) {
  Json data = Json::object();
  data["actor"] = "user";
  data["harness"] = r.harness;
  data["cwd"] = r.cwd;
  data["substrate"] = r.substrate;
  return dispatch_launch::agents_envelope(ts, "composer_launch_forced", "server", std::move(data));
}

}  // namespace jiv::mux_agents::agent_launch
