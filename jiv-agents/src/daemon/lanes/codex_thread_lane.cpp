/*
 * Turns one spawn request into a running Codex thread agent, or into an error response that says
 * why not. spawn_codex_thread_lane drives it: parameters are parsed and checked first, so a
 * refusal there leaves no thread behind, and only then is the app-server thread started. The order
 * after that is fixed by what each step needs: the row takes its session id from the start reply,
 * the actor is filed only while that row is still in the registry, and the first message goes to
 * the filed actor. The helpers hand back refusal texts, which the spawn passes on through
 * thread_spawn_refusal.
 */
#include "daemon/lanes/codex_thread_lane.h"

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "daemon/lanes/spawn_provenance.h"
#include "daemon/lanes/thread_actors.h"
#include "daemon/lanes/thread_requests.h"
#include "daemon/lanes/thread_row_status.h"
#include "daemon/lanes/turn_recovery.h"
#include "drivers/codex/codex_projects.h"
#include "drivers/codex/codex_thread_args.h"
#include "drivers/codex/codex_thread_messages.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "harness/provider/codex_roots.h"
#include "harness/provider/provider.h"
#include "pr_watch/canonical_check/canonical_check.h"
#include "registry/state/spawn_edge.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;
using protocol::ErrorCode;
using protocol::Response;

namespace {

// A value of another type reads like a missing key, so callers cannot tell the two apart. An empty
// string does count as present.
std::optional<std::string> str(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements that are not strings are dropped silently: ["a", 1, ""] gives {"a", ""}, or just {"a"}
// with skip_empty.
std::vector<std::string> strings(const Json& params, const char* key, bool skip_empty) {
  std::vector<std::string> out;
  auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !(skip_empty && v.get_ref<const std::string&>().empty())) out.push_back(v.get<std::string>());
  return out;
}

// Trimming first keeps leading blanks from yielding an empty word. Without a separator `end` is
// npos and substr takes the whole text, so only a blank message gives "".
std::string first_word(const std::string& message) {
  std::string_view t = text::trim(message);
  auto end = t.find_first_of(" \t\r\n\f\v");
  return std::string(t.substr(0, end));
}

}  // namespace

// Level and scope must come together or not at all. For example, level 1 with scope " web " gives
// Role{1, "web"}, while a blank scope counts as not given.
Result<std::optional<Role>, std::string> role_from_params(const Json& params) {
  std::optional<std::string> scope;
  if (auto s = str(params, "role_scope")) {
    std::string t(text::trim(*s));
    if (!t.empty()) scope = t;
  }
  // Presence is judged by the key, so an explicit null level still counts as given and ends in a
  // refusal instead of "no role".
  auto level = params.find("role_level");
  const bool has_level = level != params.end();
  if (!has_level && !scope) return std::optional<Role>{};
  if (!has_level) return Err(std::string("a role needs both role_level and role_scope; got a scope with no level"));
  // Stops fractions, strings and negative numbers; 2.0 is refused too, being stored as a float.
  // Null passes here so that a missing scope is reported before it.
  if (!level->is_null() && !(level->is_number_unsigned() || (level->is_number_integer() && level->get<int64_t>() >= 0)))
    return Err(std::string("role_level must be an integer 0..=2"));
  // Negatives are already out, so the unsigned read cannot turn -1 into a huge number.
  // is_number_integer holds for unsigned values as well, so 3 is refused here.
  if (level->is_number_integer() && level->get<uint64_t>() > 2)
    return Err(std::string("role_level must be an integer 0..=2"));
  if (!scope) return Err(std::string("a role needs both role_level and role_scope; got a level with no scope"));
  if (level->is_null()) return Err(std::string("role_level must be an integer 0..=2"));
  return std::optional<Role>(Role{static_cast<uint32_t>(level->get<uint64_t>()), *scope});
}

std::optional<std::string> codex_lead_recovery_blocker(const std::vector<Json>& rows) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto slug = row.find("slug");
    if (slug == row.end() || !slug->is_string() || *slug != "codex-turn-that-ends-error-is") continue;
    auto status = row.find("status");
    auto merge = row.find("merge_status");
    // Either mark is enough to count as finished, and the search then goes on to later rows. A row
    // with neither field counts as unfinished.
    if ((status != row.end() && *status == "done") || (merge != row.end() && *merge == "merged")) continue;
    auto id = row.find("id");
    if (id != row.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives back `cwd` untouched unless a node is named and the message opens with the `target` verb.
// In that case a canonical checkout is exchanged for the node's own work directory, while any
// other directory is kept but must exist.
Result<std::string, std::string> resolve_target_cwd(const std::string& cwd, const std::optional<std::string>& node,
                                                    const std::string& message) {
  if (!node || node->empty()) return cwd;
  const std::string word = first_word(message);
  if (word.empty()) return cwd;
  auto verb = provider::parse_verb_token(word);
  if (!verb || verb->verb != "target") return cwd;
  std::string dir = cwd;
  try {
    if (canonical_check::is_canonical_checkout(cwd)) {
      auto made = ensure_node_workdir(cwd, *node, "codex");
      if (!made) return Err("node " + *node + ": " + made.error());
      dir = *made;
    }
  } catch (const std::exception& e) {
    return Err("node " + *node + ": launch-workdir join failed: " + e.what());
  }
  // Checked outside the try so that it covers both a directory just made and a `cwd` that was
  // kept. The error_code form does not throw on a filesystem error: a path that is gone,
  // unreadable or not a directory comes back as false.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return Err("node " + *node + ": target worktree disappeared before thread start: " + dir);
  return dir;
}

// An override that merely repeats the resolved posture passes; the first one that differs is
// refused, with its key and value in the text. A config that is not an object holds no overrides.
Result<void, std::string> check_sandbox_overrides(const Json& config, const codex_posture::CodexPosture& posture) {
  if (!config.is_object()) return {};
  auto conflict = [&](const std::string& key, const Json& value) {
    return Err("harness_args -c " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()) +
               " conflicts with the thread's sandbox posture (" + std::string(sandbox_text(posture.sandbox)) + ", " +
               std::string(approval_text(posture.approval)) +
               "); choose the posture with `permission_mode` or `yolo`, and writable directories with `state_dirs` "
               "or --add-dir");
  };
  for (const auto& [key, value] : config.items()) {
    if (key == "sandbox_mode" && !(value.is_string() && value == sandbox_text(posture.sandbox)))
      return conflict(key, value);
    if (key == "approval_policy" && !(value.is_string() && value == approval_text(posture.approval)))
      return conflict(key, value);
    // Writable roots are refused whatever their value, in the dotted form here and in the nested
    // table form below, because directories are granted through `state_dirs` or --add-dir.
    if (key == "sandbox_workspace_write.writable_roots") return conflict(key, value);
    if (key == "sandbox_workspace_write" && value.is_object() && value.contains("writable_roots"))
      return conflict(key, value);
  }
  return {};
}

// The event and the response carry the same reason, so the journal and the caller agree on why the
// spawn was refused.
Response thread_spawn_refusal(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                              const std::string& provider, const std::string& reason) {
  Json data = Json::object();
  data["name"] = name;
  data["provider"] = provider;
  data["substrate"] = "thread";
  data["reason"] = reason;
  ctx.emitter.emit("agent_spawn_failed", data);
  return Response::err(req.id, ErrorCode::invalid_params, reason);
}

namespace {

// The Codex project of the repository `cwd` lies in, when the app-server names
// one within 3 seconds; a slow app-server never holds the spawn up.
std::optional<std::string> project_of(const std::string& cwd) {
  // Git's common directory is shared by all worktrees of a repository, so a linked worktree
  // resolves to the same project as its main checkout: /src/app/.git gives the root /src/app.
  auto common = provider::git_common_dir(cwd);
  if (!common) return std::nullopt;
  const std::filesystem::path root = std::filesystem::path(*common).parent_path();
  if (root.empty()) return std::nullopt;
  // The promise is shared with the thread because that thread may outlive this call: after a
  // timeout it still sets its value, which must not land in a destroyed object.
  auto slot = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = slot->get_future();
  try {
    // Detached rather than run through std::async, whose future would block in its destructor
    // until the answer came and so defeat the time limit. If no thread can be created, the spawn
    // goes on without a project.
    std::thread([slot, root] { slot->set_value(codex_inject::ensure_project_for_root(root)); }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The thread start: connection, thread/start, and the thread's fields from the reply.
Result<LaneThread, std::string> start_with_state_dirs(const std::string& cwd, const std::optional<std::string>& model,
                                                      const codex_posture::CodexPosture& posture,
                                                      const std::optional<std::string>& effort,
                                                      const std::vector<std::string>& state_dirs,
                                                      const codex_thread::HarnessCarry& carry) {
  JIV_ASSIGN_OR_RETURN(auto thread, LaneThread::launch(cwd));
  const std::optional<std::string> project_id = project_of(cwd);
  // The id 1 in the frame must equal the id passed to `request` below, which returns only the
  // reply carrying it and parks other frames.
  auto frame = thread_start_request_with_options(1, cwd, model, posture, project_id, &carry.config);
  auto reply = thread.request(frame, 1);
  if (!reply) return Err(reply.error().message());
  auto confirmed = codex_thread::parse_thread_start_response(*reply);
  if (!confirmed) return Err(ThreadDriverError::protocol(confirmed.error().message()).message());
  // From here on the connection knows which thread it belongs to; the spawn later reads the
  // registry session id from this field.
  thread.conn.thread_id = confirmed->thread_id;
  thread.rollout_path = confirmed->path;
  if (effort && !effort->empty()) thread.effort = effort;
  // The granted directories are recorded on the thread, which is later moved whole into its actor.
  thread.writable_roots = granted_roots(cwd, state_dirs);
  thread.posture = posture;
  // What the server reports as its sandbox is kept beside the posture that was asked for, taken
  // from the same raw reply.
  thread.resolved_sandbox_policy = codex_thread::parse_resolved_sandbox(*reply);
  thread.resolved_sandbox_type = codex_thread::parse_resolved_sandbox_type(*reply);
  return thread;
}

// Every status but these two counts as live, so an agent in any other state still holds its thread
// and its role scope.
bool live_status(state::AgentStatus s) {
  return s != state::AgentStatus::Exited && s != state::AgentStatus::PermanentDead;
}

}  // namespace

Response spawn_codex_thread_lane(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                                 const std::string& cwd_in, const std::string& harness,
                                 const std::optional<spawn_contract::SpawnProvenance>& provenance) {
  const Json& params = req.params;
  // Answers `invalid_params` and journals the failure; used for the checks that precede the thread
  // start.
  auto refuse = [&](const std::string& reason) { return thread_spawn_refusal(ctx, req, name, harness, reason); };
  if (harness != "codex")
    return refuse(
        "thread spawn refused: the only attach-with-server destination built drives the codex app-server; harness " +
        harness + " needs its own thread destination wired before its spawn can be served");
  if (!ctx.thread_actors) return Response::err(req.id, ErrorCode::internal, "the daemon keeps no thread table");

  auto model = str(params, "model");
  // Left unset when the request has no boolean `yolo`, so the posture resolver can tell "not
  // given" from an explicit false.
  std::optional<bool> yolo;
  if (auto it = params.find("yolo"); it != params.end() && it->is_boolean()) yolo = it->get<bool>();
  auto mode = str(params, "permission_mode");
  auto posture = codex_posture::resolve_thread_posture(
      yolo, mode ? std::optional<std::string_view>(*mode) : std::optional<std::string_view>());
  if (!posture) return refuse(posture.error().message());
  auto effort = str(params, "effort");
  auto node = str(params, "node");
  auto role = role_from_params(params);
  if (!role) return refuse(role.error());

  // Blank directories are useless and dropped, but harness arguments keep their empty strings,
  // since removing one would shift the arguments around it.
  auto state_dirs = strings(params, "state_dirs", /*skip_empty=*/true);
  auto harness_args = strings(params, "harness_args", /*skip_empty=*/false);
  auto carry = codex_thread::parse_harness_args(harness_args);
  if (!carry) return refuse(carry.error());
  if (auto ok = check_sandbox_overrides(carry->config, *posture); !ok) return refuse(ok.error());
  // Directories from --add-dir join the granted ones once each, in order: {"/a"} plus {"/a", "/b"}
  // gives {"/a", "/b"}.
  for (const auto& d : carry->add_dirs)
    if (std::find(state_dirs.begin(), state_dirs.end(), d) == state_dirs.end()) state_dirs.push_back(d);
  const std::string message = str(params, "message").value_or("");

  // A lead may not start while the fleet's recovery from failed Codex turns is unfinished.
  const std::string word = first_word(message);
  // `*role` tests whether a role was given, not its level, so level 0 passes through the gate as
  // well.
  if (*role || word == "$jiv:lead" || word == "/jiv:lead") {
    try {
      backlog::RowQuery q;
      // Archived rows are read too, so archiving the recovery node does not by itself lift the
      // gate. The fields are the ones codex_lead_recovery_blocker looks at.
      q.include_archived = true;
      q.fields = std::vector<std::string>{"id", "slug", "status", "merge_status"};
      auto rows = graph_store::read_rows_where(backlog::settings::graph_path(), q);
      // The gate fails closed: when the graph cannot be read, the lead is refused rather than let
      // through.
      if (!rows) return refuse("Codex lead spawn refused: recovery gate unreadable (" + rows.error().message() + ")");
      if (auto blocker = codex_lead_recovery_blocker(*rows))
        return refuse("Codex lead spawn refused while fleet recovery is unfinished: " + *blocker);
    } catch (const std::exception& e) {
      return refuse(std::string("Codex lead spawn refused: recovery gate unreadable (worker failed: ") + e.what() +
                    ")");
    }
  }

  // Resolved after the gate because this step may create a worktree, which a refused lead should
  // not leave behind.
  auto cwd = resolve_target_cwd(cwd_in, node, message);
  if (!cwd) return refuse(cwd.error());

  auto thread = start_with_state_dirs(*cwd, model, *posture, effort, state_dirs, *carry);
  // The request itself was acceptable, so this answers `spawn_failed` and not `invalid_params`,
  // and the event names the lane.
  if (!thread) {
    Json data = Json::object();
    data["name"] = name;
    data["provider"] = "codex";
    data["lane"] = "thread";
    data["reason"] = thread.error();
    ctx.emitter.emit("agent_spawn_failed", data);
    return Response::err(req.id, ErrorCode::spawn_failed, thread.error());
  }

  std::optional<std::string> spawn_id;
  if (provenance) {
    spawn_id = allocate_spawn_id();
    if (!spawn_id) return Response::err(req.id, ErrorCode::internal, "OS CSPRNG unavailable");
  }
  ThreadEntryInputs in{name,         *cwd,    model,      effort, node, str(params, "account"),
                       harness_args, &params, provenance, *role};
  auto entry = build_codex_thread_entry(in, *thread, spawn_id);
  // Copied out now because `*thread` is moved into the actor further down, while the id is still
  // needed for the identity, the event and the result.
  const std::string thread_id = thread->conn.thread_id;
  const std::string created_at = entry.created_at;

  // The change returns early on a clash, yet the transaction itself still succeeds; this flag is
  // what tells the two outcomes apart.
  bool written = false;
  auto tx = daemon::update_registry_offloaded(ctx.home.registry_json(), [&](state::Registry& reg) {
    // Checked inside the transaction, so two spawns racing for one name cannot both add a row. Any
    // row blocks its name, even an exited one, whereas a thread id is blocked only by a live Codex
    // row.
    for (const auto& r : reg.agents)
      if (r.name == entry.name) return;
    for (const auto& r : reg.agents)
      if (daemon::effective_harness(r) == "codex" && r.harness_session_id == entry.harness_session_id &&
          live_status(r.status))
        return;
    // Level, scope and grantor are cleared together so that no partial role is written. The spawn
    // still succeeds, only without the role.
    if (entry.role_level && entry.role_scope) {
      for (const auto& r : reg.agents)
        if (r.role_level && r.role_scope == entry.role_scope && live_status(r.status)) {
          // The scope already has its lead: this agent runs as a plain one.
          entry.role_level.reset();
          entry.role_scope.reset();
          entry.role_grantor.reset();
          break;
        }
    }
    reg.agents.push_back(entry);
    written = true;
  });
  if (!tx)
    return Response::err(req.id, daemon::state_error_code(tx.error()), "registry write: " + tx.error().message());
  if (!written)
    return Response::err(req.id, ErrorCode::agent_exists,
                         "agent " + name + " or Codex thread " + thread_id + " already exists");

  // A spawned thread's failed turns are retried within the same bound as a resumed one's.
  auto recovery = std::make_shared<TurnRecovery>();
  auto callbacks = bounded_thread_callbacks(ctx, name, thread_id, recovery, kMaxTurnRecoveries);
  auto actor = into_actor(std::move(*thread), std::move(callbacks.on_done), std::move(callbacks.on_status));
  {
    // The callbacks need `recovery` before the actor exists, and `recovery` needs the actor, so it
    // is filled in afterwards. The lock is there because callbacks may already be using it.
    std::lock_guard<std::mutex> lock(recovery->mu);
    recovery->actor = actor;
  }

  // The row may have been removed since the transaction: an actor filed for a
  // row that is gone would drive a thread no registry row accounts for.
  daemon::RowIdentity identity{"", created_at, std::string("codex"), name, thread_id};
  // The row is looked up by creation time and thread id as well as name, to tell it from a later
  // row of the same name. An unreadable registry counts as "row gone".
  const bool filed = ctx.thread_actors->insert_if(name, actor, [&] {
    auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
    if (!reg) return false;
    for (const auto& r : reg->agents)
      if (daemon::row_identity_matches(r, identity)) return true;
    return false;
  });
  // No table holds this actor, so it is shut down here before the spawn reports failure.
  if (!filed) {
    (void)actor->shutdown();
    return Response::err(req.id, ErrorCode::spawn_failed,
                         "agent " + name + " left the registry before its Codex thread actor was filed");
  }

  // A blank message still yields a first turn. Any other message is sent as given, untrimmed.
  const std::string seed = text::trim(message).empty() ? std::string("Reply with the single word: ready.") : message;
  // By now the row and the actor are both in place, so a failed submit is journaled and the spawn
  // still answers ok.
  if (!actor->submit_with_accept(seed, std::nullopt)) {
    Json data = Json::object();
    data["op"] = "codex_thread_seed";
    data["name"] = name;
    data["error"] = "actor gone at seed submit";
    ctx.emitter.emit("daemon_recovery_error", data);
  }

  Json extra = Json::object();
  extra["provider"] = "codex";
  extra["harness"] = "codex";
  extra["harness_session_id"] = thread_id;
  extra["short_id"] = "";
  extra["status"] = "live";
  extra["lane"] = "thread";
  extra["substrate"] = "thread";
  extra["cwd"] = *cwd;
  // No node and an empty node are both written as an explicit null, so the key is present in
  // either case.
  extra["node"] = node && !node->empty() ? Json(*node) : Json(nullptr);
  ctx.emitter.emit("agent_spawned", spawn_edge::birth_event(name, thread_lineage(params, provenance), extra));

  Json result = Json::object();
  result["short_id"] = "";
  result["harness"] = "codex";
  result["harness_session_id"] = thread_id;
  // The same thread id goes out under both session keys.
  result["session_id"] = thread_id;
  result["status"] = "live";
  result["lane"] = "thread";
  return Response::ok(req.id, result);
}

}  // namespace jiv::lanes
