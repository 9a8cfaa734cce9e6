#include "drivers/opencode/serve_sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/opencode/internal/detached.h"
#include "drivers/opencode/session_archive.h"
#include "graph/lock/agent_lock.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"
#include "spawn/gate/axes.h"

namespace jiv::opencode_serve {

namespace {

constexpr std::chrono::seconds kHttpTimeout{10};
constexpr std::chrono::milliseconds kPoll{250};

std::string dq(std::string_view s) { return text::debug_quoted(s); }

void journal_failure(const fs::path& home, const std::string& stage, const std::string& name,
                     std::optional<std::string> error, std::optional<std::string> session_id = std::nullopt) {
  std::vector<claude_ask::EventField> f = {
      {"stage", Json(stage)}, {"name", Json(name)}, {"provider", Json("opencode")}};
  if (error) f.emplace_back("error", Json(*error));
  if (session_id) f.emplace_back("session_id", Json(*session_id));
  claude_ask::emit_event(paths::AgentsHome::at(home).events_jsonl(), "agent_ask_failed", f);
}

std::string harness_of(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

fs::path logs_dir(const fs::path& home) { return home / "agents" / "logs"; }

std::optional<std::string> string_at(const Json& msg, const char* a, const char* b) {
  auto i = msg.find(a);
  if (i == msg.end() || !i->is_object()) return std::nullopt;
  auto j = i->find(b);
  if (j == i->end() || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& m : list)
    if (m.is_object())
      if (auto id = string_at(m, "info", "id")) ids.push_back(*id);
  return ids;
}

bool seen(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The first part of type "text" holding a string.
std::optional<std::string> first_text(const Json& msg) {
  auto parts = msg.find("parts");
  if (parts == msg.end() || !parts->is_array()) return std::nullopt;
  for (const auto& p : *parts) {
    if (!p.is_object()) continue;
    auto t = p.find("type");
    auto x = p.find("text");
    if (t != p.end() && t->is_string() && *t == "text" && x != p.end() && x->is_string()) return x->get<std::string>();
  }
  return std::nullopt;
}

bool carries(const Json& msg, const std::string& sent) {
  auto parts = msg.find("parts");
  if (parts == msg.end() || !parts->is_array()) return false;
  for (const auto& p : *parts) {
    if (!p.is_object()) continue;
    auto x = p.find("text");
    if (x != p.end() && x->is_string() && x->get<std::string>().find(sent) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> last_id(const Json& list) {
  std::optional<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& m : list)
    if (m.is_object())
      if (auto id = string_at(m, "info", "id")) out = id;
  return out;
}

std::string prompt_text(const std::string& prompt, const std::string& from_name) {
  return opencode_ask::opencode_envelope(provider::render_verb_seed(prompt, "opencode"), from_name);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// Lock-file names are plain agent names; anything that could climb out of the lock directory is refused.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

}  // namespace

std::string percent_encode_path(std::string_view bytes) { return text::percent_encode(bytes, "/"); }

Json permission_rules_for(const std::vector<std::string>& dirs) {
  Json out = Json::array();
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    for (const std::string& pat : {d, d + "/*"})
      out.push_back(Json{{"permission", "external_directory"}, {"pattern", pat}, {"action", "allow"}});
  }
  return out;
}

Json permission_rules_for_v2(const std::vector<std::string>& dirs) {
  Json out = Json::array();
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    for (const std::string& pat : {d, d + "/*"})
      out.push_back(Json{{"action", "external_directory"}, {"resource", pat}, {"effect", "allow"}});
  }
  return out;
}

Result<Json, std::string> fetch_messages(const std::string& base_url, const std::string& token,
                                         const std::string& session_id) {
  if (!provider::is_opencode_session_id(session_id))
    return Err("refusing session id " + dq(session_id) + ": expected a full ses_<alnum> id");
  JIV_ASSIGN_OR_RETURN(HttpReply r, http_json(base_url, "GET", "/session/" + session_id + "/message", std::nullopt,
                                              token, kHttpTimeout));
  if (r.status != 200)
    return Err("GET messages answered " + std::to_string(r.status) + ": " + tail_reason(r.body, r.status));
  std::string perr;
  auto v = json_text::parse(r.body, &perr);
  if (!v) return Err("messages body parse: " + perr);
  return std::move(*v);
}

std::optional<std::string> new_assistant_text_after(const Json& before, const Json& after) {
  const auto old = ids_of(before);
  if (!after.is_array()) return std::nullopt;
  for (const auto& m : after) {
    if (!m.is_object()) continue;
    auto id = string_at(m, "info", "id");
    if (!id || seen(old, *id) || string_at(m, "info", "role") != std::optional<std::string>("assistant")) continue;
    if (auto t = first_text(m)) return t;
  }
  return std::nullopt;
}

std::optional<std::string> new_message_id_after(const Json& before, const Json& after) {
  const auto old = ids_of(before);
  if (!after.is_array()) return std::nullopt;
  for (const auto& m : after) {
    if (!m.is_object()) continue;
    auto id = string_at(m, "info", "id");
    if (id && !seen(old, *id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> reply_to_delivered(const Json& before, const Json& after, const std::string& sent) {
  const auto old = ids_of(before);
  if (!after.is_array()) return std::nullopt;
  std::optional<std::string> delivered;
  for (const auto& m : after) {
    if (!m.is_object()) continue;
    auto id = string_at(m, "info", "id");
    if (!id || seen(old, *id)) continue;
    auto role = string_at(m, "info", "role");
    if (!delivered) {
      // Another writer's text (a mail delivery, a second ask) may land first.
      if (role == std::optional<std::string>("user") && carries(m, sent)) delivered = id;
      continue;
    }
    if (role != std::optional<std::string>("assistant")) continue;
    auto parent = string_at(m, "info", "parentID");
    if (parent && *parent != *delivered) continue;
    if (auto t = first_text(m)) return t;
  }
  return std::nullopt;
}

Result<pid_t, std::string> spawn_attach_writer(const ServeHandle& serve, const std::string& session_id,
                                               const std::string& text, const std::optional<std::string>& model,
                                               const fs::path& cwd, const fs::path& log_path,
                                               const std::string& agent_name) {
  std::vector<std::string> argv = {
      "opencode", "run", "--attach", serve.base_url, "--session", session_id, "--dangerously-skip-permissions"};
  if (model && !model->empty()) {
    argv.push_back("--model");
    argv.push_back(*model);
  }
  for (auto& w : provider::opencode_run_tail(text)) argv.push_back(std::move(w));
  argv = spawn_gate::qos_wrap(cwd, std::move(argv));

  bounded_cmd::Command stamp;
  claims::stamp_command_env(stamp, agent_name, "opencode", session_id);
  auto env = stamp.env;
  env["PWD"] = cwd.string();
  env["NO_COLOR"] = std::nullopt;
  env["FORCE_COLOR"] = std::nullopt;
  env["OPENCODE_SERVER_PASSWORD"] = serve.token;

  int out = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  int err = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  auto pid = internal::spawn_detached(argv, cwd, env, out, err);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (!pid) return Err(std::error_code(pid.error(), std::generic_category()).message());
  return *pid;
}

Result<std::string, std::string> steer_existing_session(const fs::path& home, const std::string& session_id,
                                                        const std::string& text,
                                                        const std::optional<std::string>& model, const fs::path& cwd,
                                                        std::chrono::seconds timeout) {
  if (!provider::is_opencode_session_id(session_id))
    return Err("opencode serve steering refused session " + dq(session_id) + ": expected a full ses_<alnum> id");
  JIV_ASSIGN_OR_RETURN(ServeHandle serve, ensure_serve(home));
  JIV_ASSIGN_OR_RETURN(Json before, fetch_messages(serve.base_url, serve.token, session_id));
  std::error_code ec;
  fs::create_directories(logs_dir(home), ec);
  if (ec) return Err("steering log directory: " + ec.message());
  const fs::path log = logs_dir(home) / ("steer-" + session_id + ".jsonl");
  auto writer = spawn_attach_writer(serve, session_id, text, model, cwd, log, "jiv-opencode-steer");
  if (!writer)
    return Err("opencode serve steering writer launch failed for session " + session_id + ": " + writer.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> last = last_id(before);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Err("opencode serve steering UNKNOWN for session " + session_id + ": no new message within " +
                 std::to_string(timeout.count()) + "s; last message id " + last.value_or("<none>"));
    if (auto now = fetch_messages(serve.base_url, serve.token, session_id)) {
      if (auto id = new_message_id_after(before, *now)) return *id;
      last = last_id(*now);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Result<std::string, std::string> steer_registered_session(const std::string& session_id, const std::string& text,
                                                          std::chrono::seconds timeout) {
  const auto home = paths::AgentsHome::from_env();
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return Err("registry read failed: " + reg.error().message());
  const state::RegistryEntry* row = nullptr;
  for (const auto& r : reg->agents) {
    if (harness_of(r) != "opencode") continue;
    if (r.harness_session_id == session_id || r.session_id == session_id) {
      row = &r;
      break;
    }
  }
  if (!row) return Err("opencode serve steering refused: no row for session " + session_id);
  if (row->substrate != std::optional<std::string>("thread"))
    return Err("opencode serve steering refused session " + session_id + ": row is not a serve thread");
  if (!is_dir(row->cwd))
    return Err("opencode serve steering refused session " + session_id + ": cwd " + row->cwd + " is not a directory");
  return steer_existing_session(home.path(), session_id, text, row->model, row->cwd, timeout);
}

AskOutcome ask_registered_session(const fs::path& home, const std::string& name, const std::string& message,
                                  const std::string& from_name, const std::optional<std::string>& model,
                                  std::chrono::seconds timeout) {
  const auto ah = paths::AgentsHome::at(home);
  auto reg = state::load_registry(ah.registry_json());
  if (!reg) return AskOutcome::err("registry read failed: " + reg.error().message(), 12);
  const state::RegistryEntry* found = reg->find_name_or_full_session_id(name);
  if (!found) return AskOutcome::err("agent " + dq(name) + " has no registry row", 13);
  const state::RegistryEntry row = *found;
  if (harness_of(row) != "opencode" || row.substrate != std::optional<std::string>("thread"))
    return AskOutcome::err("agent " + dq(name) + " is not an opencode serve thread", 2);
  std::string sid = row.harness_session_id.value_or(row.session_id.value_or(""));
  if (sid.empty()) return AskOutcome::err("agent " + dq(name) + " is an opencode serve row with no full session id", 2);
  if (!is_dir(row.cwd))
    return AskOutcome::err("agent " + dq(name) + " recorded cwd " + row.cwd + " is not a directory", 13);

  // One ask at a time per agent: two asks' replies would otherwise be told apart
  // only by the text each delivered.
  std::optional<agent_lock::AgentLock> held;
  if (plain_name(row.name)) {
    held = agent_lock::AgentLock::acquire(ah, row.name, timeout * 2 + std::chrono::seconds(60));
    if (!held)
      return AskOutcome::err("agent " + dq(name) + " is busy with another ask" + agent_lock::holder_note(ah, row.name) +
                                 "; ask again when it has answered",
                             12);
  }

  const std::string text = prompt_text(message, from_name);
  auto serve = ensure_serve(home);
  if (!serve) return AskOutcome::err(serve.error(), 13);
  auto before = fetch_messages(serve->base_url, serve->token, sid);
  if (!before) return AskOutcome::err(before.error(), 12);
  auto steered = steer_existing_session(home, sid, text, model ? model : row.model, row.cwd, timeout);
  if (!steered) return AskOutcome::err(steered.error(), 12);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto now = fetch_messages(serve->base_url, serve->token, sid)) {
      if (auto reply = reply_to_delivered(*before, *now, text)) {
        AskOutcome out;
        out.stdout_text = *reply;
        return out;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return AskOutcome::err("opencode serve ask UNKNOWN for session " + sid + ": no new assistant reply within " +
                             std::to_string(timeout.count()) + "s",
                         12);
}

AskOutcome dispatch_opencode_serve(const SpawnInputs& in) {
  return dispatch_opencode_serve_inner(in, claude_ask::state_dirs_from_env());
}

AskOutcome dispatch_opencode_serve_inner(const SpawnInputs& in, const std::vector<std::string>& extra_dirs) {
  const fs::path& home = in.home;
  const auto ah = paths::AgentsHome::at(home);
  const std::string& name = in.name;
  if (auto refusal = claude_ask::validate_spawn_inputs(name, in.from_name)) return AskOutcome::err(*refusal, 2);
  auto reg = state::load_registry(ah.registry_json());
  if (!reg) {
    journal_failure(home, "registry-read", name, reg.error().message());
    return AskOutcome::err("registry read failed: " + reg.error().message(), 12);
  }
  if (reg->find(name))
    return AskOutcome::err(
        "agent " + dq(name) + " already exists; use 'jiv agents rm " + name + "' first or pick another name", 2);
  const bool has_model = in.model && !in.model->empty();
  const std::string variant_model = has_model ? *in.model : std::string(opencode_ask::kDefaultVariantModel);
  std::optional<opencode_ask::PriorVariant> prior;
  if (in.effort) {
    auto applied = opencode_ask::apply_opencode_variant(variant_model, *in.effort);
    if (!applied) return AskOutcome::err(applied.error(), 2);
    prior = *applied;
  }
  // The effort is this spawn's, not every later OpenCode run's: once the writer
  // has read it, OpenCode's global model file gets its earlier entry back.
  auto restore_variant = [&] {
    if (!prior) return;
    if (auto path = opencode_ask::opencode_model_state_path())
      (void)opencode_ask::restore_opencode_variant_at(*path, variant_model, *in.effort, *prior);
    prior.reset();
  };
  auto fail = [&](const std::string& stage, const std::string& msg, int code) {
    journal_failure(home, stage, name, msg);
    restore_variant();
    return AskOutcome::err(msg, code);
  };

  auto serve = ensure_serve(home);
  if (!serve) return fail("opencode-serve", serve.error(), 13);
  const std::string text = prompt_text(in.prompt.empty() ? std::string("hello") : in.prompt, in.from_name);

  const std::string cwd = text::utf8_lossy(in.cwd);
  Json title = {{"title", name}};
  auto created = http_json(serve->base_url, "POST", "/session?directory=" + percent_encode_path(in.cwd),
                           json_text::compact_dumps(title, false), serve->token, kHttpTimeout);
  if (!created) return fail("session-create", "opencode serve session create failed: " + created.error(), 12);
  std::string sid;
  {
    auto body = json_text::parse(created->body);
    std::optional<std::string> id;
    if (body && body->is_object())
      if (auto it = body->find("id"); it != body->end() && it->is_string()) id = it->get<std::string>();
    if (id && provider::is_opencode_session_id(*id)) {
      sid = *id;
    } else {
      return fail("session-create",
                  "opencode serve returned " + std::to_string(created->status) + " with no usable session id (" +
                      (id ? dq(*id) : std::string("\"\"")) + ")",
                  12);
    }
  }

  if (!extra_dirs.empty()) {
    Json body = classify_contract("opencode").v2 ? Json{{"permissions", permission_rules_for_v2(extra_dirs)}}
                                                 : Json{{"permission", permission_rules_for(extra_dirs)}};
    auto granted = http_json(serve->base_url, "PATCH", "/session/" + sid, json_text::compact_dumps(body, false),
                             serve->token, kHttpTimeout);
    if (!granted) {
      std::fprintf(stderr, "note: opencode permission grant POST failed: %s; this worker's claim writes may fail\n",
                   granted.error().c_str());
    } else if (granted->status != 200 && granted->status != 204) {
      std::fprintf(stderr,
                   "note: opencode permission grant for %zu dir(s) answered %s: this worker's claim writes may fail\n",
                   extra_dirs.size(), tail_reason(granted->body, granted->status).c_str());
    }
  }

  const fs::path log = logs_dir(home) / (name + ".jsonl");
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  bool log_ok = false;
  if (int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); fd >= 0) {
    log_ok = true;
    ::close(fd);
  }
  std::optional<std::string> writer_model =
      has_model
          ? in.model
          : (in.effort ? std::optional<std::string>(std::string(opencode_ask::kDefaultVariantModel)) : std::nullopt);
  auto writer = spawn_attach_writer(*serve, sid, text, writer_model, fs::path(in.cwd), log, name);
  if (!writer) {
    (void)delete_session(serve->base_url, serve->token, sid);
    if (writer.error().find("No such file") != std::string::npos)
      return fail("writer-launch", "opencode binary not found on PATH (writer launch; session removed)", 13);
    return fail("writer-launch", "opencode writer spawn failed: " + writer.error(), 2);
  }

  auto lineage = spawn_lineage::ambient_lineage();
  auto row = state::RegistryEntry::make(sid, lineage);
  row.name = name;
  row.short_id = sid;
  row.provider = "opencode";
  if (has_model) {
    row.model = *in.model;
    row.model_basis = "requested";
    row.requested_model = *in.model;
    row.model_name = *in.model;
  }
  if (in.effort) {
    row.effort = *in.effort;
    if (!in.effort->empty()) row.requested_effort = *in.effort;
  }
  row.cwd = cwd;
  row.project_root = "";
  row.session_id = sid;
  row.harness = "opencode";
  if (in.node && !in.node->empty()) row.node = *in.node;
  row.route_provider_id = "opencode";
  row.account_record_id = "default";
  row.status = state::AgentStatus::Live;
  row.created_at = claude_ask::now_iso();
  row.substrate = "thread";
  if (log_ok) row.log_path = log.string();
  row.origin = "spawn";
  auto written = state::update_registry(ah.registry_json(), [&](state::Registry& r) {
    if (r.find(name)) return false;
    r.agents.push_back(row);
    return true;
  });
  if (!written || !*written) {
    (void)delete_session(serve->base_url, serve->token, sid);
    (void)::kill(*writer, SIGTERM);
    if (!written) return fail("registry-write", "registry write failed: " + written.error().message(), 12);
    journal_failure(home, "name-collision", name, std::nullopt, sid);
    restore_variant();
    return AskOutcome::err(
        "agent " + dq(name) + " already exists (registered concurrently); opencode session removed, writer stopped",
        12);
  }

  if (prior) {
    // The writer has read the effort once the session shows its message.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto now = fetch_messages(serve->base_url, serve->token, sid);
      if (now && new_message_id_after(Json::array(), *now)) break;
      std::this_thread::sleep_for(kPoll);
    }
    restore_variant();
  }

  Json extra = {{"provider", "opencode"},
                {"harness", "opencode"},
                {"session_id", sid},
                {"serve_url", serve->base_url},
                {"node", in.node.value_or("")}};
  Json payload = spawn_edge::birth_event(name, spawn_lineage::ambient_lineage(), extra);
  std::vector<claude_ask::EventField> fields;
  for (auto it = payload.begin(); it != payload.end(); ++it) fields.emplace_back(it.key(), it.value());
  claude_ask::emit_event(ah.events_jsonl(), "agent_spawned", fields);

  Json ok = {{"ok", true},
             {"name", name},
             {"session_id", sid},
             {"short_id", sid},
             {"serve_url", serve->base_url},
             {"permission_posture", "explicit allow-all (serve config permission.{*}=allow)"},
             {"durability", "daemon-owned"},
             {"incarnation", std::to_string(serve->pid) + ":" + std::to_string(serve->pid_start.value_or(0))},
             {"endpoint", serve->base_url},
             {"log_path", text::utf8_lossy(log.string())}};
  AskOutcome out;
  out.stdout_text = json_text::compact_dumps(ok, false) + "\n";
  return out;
}

}  // namespace jiv::opencode_serve
