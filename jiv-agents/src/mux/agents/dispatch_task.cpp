/*
 * Hands a backlog node to a new agent with two child runs and turns the outcome into one line of
 * text. The first child reads the node, its output yields the id and slug, and the id goes into
 * the argv of the second, which spawns a planner or a worker. The second starts only after the
 * first has succeeded and named a node.
 */
#include "mux/agents/dispatch_task.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/agents/spawn_argv.h"

namespace jiv::mux_agents {

std::optional<dispatch_launch::NodeIdentity> dispatch_launch::node_identity(std::string_view out) {
  // A child may print progress around the record: the last JSON line with a text id wins.
  std::optional<NodeIdentity> found;
  size_t start = 0;
  while (start <= out.size()) {
    // find gives npos, the largest size_t, when no newline is left, so the minimum is the end of
    // the text. `start` then becomes size + 1 and the loop ends.
    const size_t end = std::min(out.find('\n', start), out.size());
    const std::string line(text::trim(out.substr(start, end - start)));
    start = end + 1;
    // Skips progress text cheaply before the parser is tried.
    if (line.empty() || line.front() != '{') continue;
    const auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    const auto id = json_text::str_member(*v, "id");
    // An object without a text id is passed over and does not clear an identity found earlier.
    if (!id) continue;
    found = NodeIdentity{*id, json_text::str_member(*v, "slug").value_or(""),
                         json_text::str_member(*v, "parent").value_or("")};
  }
  return found;
}

std::string agent_launch::run_dispatch_one(const std::optional<std::string>& node,
                                           const std::optional<std::string>& account, bool plan,
                                           const DispatchEnv& env) {
  namespace dl = dispatch_launch;
  // Fixed once, before the read. If the read takes 20 seconds the spawn gets at most 55, although
  // both calls pass the full 75 as their time-out.
  const auto deadline = dl::Clock::now() + kDispatchBudget;
  const auto read = env.run(kDispatchBudget, deadline,
                            node ? std::vector<std::string>{env.jiv_bin, "backlog", "get", *node}
                                 : std::vector<std::string>{env.jiv_bin, "backlog", "next"});
  // Without a named node every way the read can fail means the same thing: nothing is ready.
  if (!read || !read->success) return node ? "grab work failed: the node read produced no answer" : "no ready work";
  const auto identity = dl::node_identity(read->stdout_text);
  if (!identity) return node ? "grab work failed: the node record carried no id" : "no ready work";
  const auto argv = plan ? dl::plan_spawn_argv(env.jiv_bin, identity->id, account)
                         : dl::dispatch_spawn_argv(env.jiv_bin, identity->id, account);
  const auto run = env.run(kDispatchBudget, deadline, argv);
  if (!run) return "grab work: timed out";
  // The hook may be empty, and then no refusal is noted. The operator's notice below does not
  // depend on it.
  if (env.append) dl::note_spawn_refused(argv, run->code, run->stdout_text, run->stderr_text, env.append);
  return dl::dispatch_notice(run->success, run->stdout_text, run->stderr_text, identity->id, identity->slug);
}

}  // namespace jiv::mux_agents
