/*
 * Answers an `agent.spawn` request by checking its parameters in a fixed order and handing it to a
 * lane. The name is checked first, then the directory, then the provenance, and the first check
 * that fails decides the reply. A request with substrate `thread` is routed by the packaged
 * harness contract, an interactive claude request goes to the stream lane, and what remains is
 * refused as retired pane hosting. A refused directory and the retired route also journal
 * `agent_spawn_failed`, while a bad name or bad provenance is only answered.
 */
#include "daemon/lanes/spawn_handler.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "daemon/lanes/claude_stream_lane.h"
#include "daemon/lanes/codex_thread_lane.h"
#include "daemon/lanes/spawn_provenance.h"
#include "harness/capabilities/harness_capabilities.h"
#include "registry/row/row_guards.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;
using protocol::ErrorCode;
using protocol::Response;

namespace {

// A member of the wrong type counts as absent, so a caller's `value_or` default also covers
// `"provider": 5`. An empty string is present and comes back as it is.
std::optional<std::string> param_text(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The string elements of `argv`, in order; none when it is not an array.
std::optional<std::vector<std::string>> child_argv(const Json& params) {
  auto it = params.find("argv");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Other elements are dropped, not refused: `["a", 1, "b"]` gives `a` and `b`. An empty array
  // gives an empty vector, which is not the same answer as nullopt.
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

constexpr const char* kRetired =
    "daemon PTY hosting was retired at G4 : spawn a mux-hosted agent pane with `jiv agents spawn --substrate pane`, "
    "or use `--substrate bg|headless`. The daemon serves only claude stream-json adoption (host_mode=interactive, "
    "mode=stream_json).";

// A spawn names the directory its agent works in: a missing or empty one is
// refused rather than replaced by a world-writable temporary directory.
std::optional<std::pair<std::string, std::string>> cwd_refusal(const std::optional<std::string>& cwd) {
  // The pair holds the journal's reason code first and the reply text second. Absence has to be
  // ruled out before `cwd` is dereferenced below.
  if (!cwd)
    return std::make_pair(std::string("cwd_missing"),
                          std::string("missing `cwd`: pass the agent's working directory (an existing "
                                      "directory) as `cwd`"));
  if (cwd->empty())
    return std::make_pair(std::string("cwd_empty"),
                          std::string("`cwd` is empty: pass the agent's working directory (an existing directory)"));
  // With an `error_code` the query returns false instead of throwing, so a path that cannot be
  // examined gets the same refusal as a plain file.
  std::error_code ec;
  if (!std::filesystem::is_directory(*cwd, ec))
    return std::make_pair(std::string("cwd_not_a_directory"),
                          "cwd " + *cwd + " is not an existing directory: pass the agent's working directory");
  return std::nullopt;
}

Response route_thread_spawn(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                            const std::string& cwd, const std::string& provider,
                            const std::optional<spawn_contract::SpawnProvenance>& provenance) {
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract)
    return thread_spawn_refusal(ctx, req, name, provider,
                                "thread spawn refused: capability table unreadable: " + contract.error().message());
  auto lane = contract->thread_lane(provider);
  if (!lane) return thread_spawn_refusal(ctx, req, name, provider, "thread spawn refused: " + lane.error().message());
  if (*lane == "attach") {
    // The `attach` lane alone does not settle it: the daemon starts a thread only for a harness
    // that needs a server.
    auto server = contract->attach_needs_server(provider);
    if (!server)
      return thread_spawn_refusal(ctx, req, name, provider, "thread spawn refused: " + server.error().message());
    if (*server) return spawn_codex_thread_lane(ctx, req, name, cwd, provider, provenance);
    return thread_spawn_refusal(
        ctx, req, name, provider,
        "thread spawn refused: harness " + provider +
            " hosts its own detached thread client, so the daemon has no thread to hold for it. Spawn it through the "
            "client-side detached lane (`jiv agents spawn --substrate thread`).");
  }
  if (*lane == "keeper")
    return thread_spawn_refusal(ctx, req, name, provider,
                                "thread spawn refused: harness " + provider +
                                    " is a keeper-lane harness; jiv's keeper process holds the pty for its thread. "
                                    "Spawn it through the jiv CLI's keeper entry point, not the daemon.");
  return thread_spawn_refusal(ctx, req, name, provider,
                              "thread spawn refused: harness " + provider +
                                  " declares no interactive resume form, so no thread lane exists for it");
}

}  // namespace

Response handle_spawn(const daemon::Ctx& ctx, const protocol::Request& req) {
  const Json& params = req.params;
  auto name = param_text(params, "name");
  if (!name) return Response::err(req.id, ErrorCode::invalid_params, "missing `name`");
  if (!state::is_valid_registry_label(*name))
    return Response::err(req.id, ErrorCode::invalid_params, "name must be 1-64 chars of [A-Za-z0-9_'-]");
  const std::string provider = param_text(params, "provider").value_or("codex");
  auto cwd = param_text(params, "cwd");
  // Runs before the substrate is read, so `*cwd` is a present, existing directory on both lane
  // calls below.
  if (auto refusal = cwd_refusal(cwd)) {
    Json data = Json::object();
    data["name"] = *name;
    data["reason"] = refusal->first;
    data["provider"] = provider;
    ctx.emitter.emit("agent_spawn_failed", data);
    return Response::err(req.id, ErrorCode::invalid_params, refusal->second);
  }
  // With only a name and a directory the defaults are codex, `exec` and `pane`, which match
  // neither lane and end in the retired refusal.
  const std::string host_mode = param_text(params, "host_mode").value_or("exec");
  const std::string substrate = param_text(params, "substrate").value_or("pane");
  auto provenance = parse_request_provenance(params);
  // The outer result carries a parse error; the inner optional, passed on as it is, says whether
  // the request had any provenance.
  if (!provenance) return Response::err(req.id, ErrorCode::invalid_params, provenance.error());
  // Tested before `host_mode`, so substrate `thread` wins even for an interactive claude request.
  if (substrate == "thread") return route_thread_spawn(ctx, req, *name, *cwd, provider, *provenance);
  // An absent `mode` counts as `stream_json`, and only the text `interactive` keeps an interactive
  // claude request out of this lane.
  if (host_mode == "interactive" && provider == "claude" &&
      param_text(params, "mode").value_or("stream_json") != "interactive")
    return spawn_claude_stream_lane(child_argv(params), ctx, req, *name, *cwd, param_text(params, "resume_id"),
                                    *provenance);
  Json data = Json::object();
  data["name"] = *name;
  data["reason"] = "daemon_pty_hosting_retired";
  data["provider"] = provider;
  ctx.emitter.emit("agent_spawn_failed", data);
  return Response::err(req.id, ErrorCode::invalid_params, kRetired);
}

}  // namespace jiv::lanes
