#include "daemon/switchboard/switchboard.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/context/registry_access.h"
#include "daemon/lanes/stream_client.h"
#include "daemon/switchboard/internal/request_state.h"
#include "daemon/thread_row/thread_identity.h"
#include "home/paths/paths_daemon.h"

namespace jiv::daemon {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::ErrorCode;
using protocol::Response;

Json json_obj(std::initializer_list<std::pair<const char*, Json>> pairs) {
  Json out = Json::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

bool switchboard_identity_matches(const state::RegistryEntry& row, const Json& identity) {
  if (!identity.is_object()) return false;
  auto text = [&](const char* key) -> const std::string* {
    auto it = identity.find(key);
    return it != identity.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto* harness = text("harness");
  const auto* short_id = text("short_id");
  const auto* created_at = text("created_at");
  auto session = identity.find("session_id");
  if (!harness || !short_id || !created_at || session == identity.end()) return false;
  if (!session->is_string() && !session->is_null()) return false;
  RowIdentity id;
  id.short_id = *short_id;
  id.created_at = *created_at;
  id.harness = *harness;
  if (session->is_string()) id.harness_session_id = session->get<std::string>();
  return row_identity_matches(row, id);
}

Result<bool, state::StateError> stamp_orphaned(const fs::path& registry, const std::string& name,
                                               const Json& identity) {
  bool matched = false;
  auto w = update_registry_offloaded(registry, [&](state::Registry& reg) {
    matched = false;
    auto* row = reg.find_mut(name);
    if (!row || !switchboard_identity_matches(*row, identity)) return;
    matched = true;
    if (row->status == state::AgentStatus::Live) row->status = state::AgentStatus::Orphaned;
  });
  if (!w) return Err(w.error());
  return matched;
}

namespace {

Response refuse(const protocol::Request& req, std::string text) {
  return Response::err(req.id, ErrorCode::invalid_params, std::move(text));
}

Response not_delivered(const protocol::Request& req, const std::string& reason) {
  return Response::ok(req.id, json_obj({{"delivered", false}, {"reason", reason}}));
}

// Reads and checks the parameters in their fixed order; the first failed check answers.
std::optional<Response> read_params(const protocol::Request& req, internal::TurnRequest& t) {
  const Json& p = req.params;
  auto string_at = [&](const char* key) -> const Json* {
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? &*it : nullptr;
  };
  auto object_at = [&](const char* key) -> const Json* {
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    return it != p.end() && it->is_object() ? &*it : nullptr;
  };
  const Json* to = string_at("to");
  if (!to) return refuse(req, "missing `to`");
  t.to = to->get<std::string>();
  if (const Json* from = string_at("from")) t.from = from->get<std::string>();
  const Json* body = string_at("body");
  if (!body) return refuse(req, "missing `body`");
  t.body = body->get<std::string>();
  // Only the JSON value false turns mirroring off.
  if (p.is_object()) {
    auto m = p.find("mirror");
    t.mirror = !(m != p.end() && m->is_boolean() && !m->get<bool>());
  }
  const Json* recipient = object_at("recipient_identity");
  if (!recipient) return refuse(req, "missing `recipient_identity`");
  t.recipient_identity = *recipient;
  if (t.mirror) {
    const Json* from_identity = object_at("from_identity");
    if (!from_identity) return refuse(req, "missing `from_identity` for mirrored switchboard turn");
    t.from_identity = *from_identity;
  }
  if (p.is_object()) {
    auto it = p.find("timeout_ms");
    // Negative and fractional numbers take the default like any other type.
    if (it != p.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
      t.timeout_ms = it->get<uint64_t>();
  }
  if (t.body.size() > kSwitchboardMaxBody)
    return refuse(req, "body too large: " + std::to_string(t.body.size()) + " bytes > " +
                           std::to_string(kSwitchboardMaxBody));
  return std::nullopt;
}

Json stream_event(const internal::TurnRequest& t) {
  return json_obj({{"name", t.to}, {"from_name", t.from}, {"provider", "claude"}, {"transport", "switchboard"}});
}

// A failed stream turn: the recipient stamped when it is still the agent
// addressed, the stamp's own failure journaled, then the demotion.
Response stream_turn_failed(const Ctx& ctx, const protocol::Request& req, const internal::TurnRequest& t,
                            const std::string& reason) {
  auto stamped = stamp_orphaned(ctx.home.registry_json(), t.to, t.recipient_identity);
  if (!stamped) {
    Json d = stream_event(t);
    d["reason"] = "registry-write-failed";
    d["error"] = stamped.error().message();
    ctx.emitter.emit("agent_deliver_status_write_failed", d);
  } else if (!*stamped) {
    Json d = stream_event(t);
    d["reason"] = "recipient-identity-changed";
    ctx.emitter.emit("agent_deliver_status_write_failed", d);
  }
  Json d = stream_event(t);
  d["reason"] = reason;
  ctx.emitter.emit("agent_deliver_demoted", d);
  return not_delivered(req, reason);
}

}  // namespace

std::optional<Clock::time_point> internal::deadline_after(std::chrono::milliseconds span) {
  const auto now = Clock::now();
  if (span > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return std::nullopt;
  return now + span;
}

std::optional<fs::path> internal::worker_socket(const Ctx& ctx, const state::RegistryEntry& row) {
  return paths::worker_sock(ctx.home, row.short_id);
}

Response handle_switchboard(const Ctx& ctx, const protocol::Request& req) {
  internal::TurnRequest t;
  if (auto refused = read_params(req, t)) return std::move(*refused);

  // The registry the daemon shares between requests while the store is unchanged.
  auto registry = load_registry_cached(ctx.home.registry_json());
  if (!registry) return registry_read_failed(req.id, registry.error());
  const auto* found = (*registry)->find(t.to);
  if (!found) return Response::err(req.id, ErrorCode::agent_not_found, "agent '" + t.to + "' not found");
  const state::RegistryEntry row = *found;
  if (!switchboard_identity_matches(row, t.recipient_identity)) return not_delivered(req, "recipient-identity-changed");

  if (thread_row::is_codex_thread_entry(row))
    return deliver_to_codex_thread(ctx, req, row, t.from, t.body, t.timeout_ms, t.recipient_identity);

  auto socket = internal::worker_socket(ctx, row);
  if (thread_row::effective_harness(row) != "claude" || !socket || !lanes::is_live_stream_thread(*socket))
    return not_delivered(req, "not-a-live-stream-thread");

  const std::chrono::milliseconds budget(
      t.timeout_ms > static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 2)
          ? std::chrono::milliseconds::max() / 2
          : std::chrono::milliseconds(t.timeout_ms));
  auto turn = lanes::drive_stream_turn(*socket, t.body, budget,
                                       internal::deadline_after(budget + std::chrono::milliseconds(kDriveGrace)));
  if (!turn) return stream_turn_failed(ctx, req, t, turn.error());

  bool mirrored = false;
  if (t.mirror && t.from != t.to) mirrored = internal::mirror_reply(ctx, t, turn->reply);
  Json d = stream_event(t);
  d["mirrored"] = mirrored;
  d["is_error"] = turn->is_error;
  ctx.emitter.emit("agent_deliver_injected", d);
  return Response::ok(req.id, json_obj({{"delivered", true},
                                        {"identity_verified", true},
                                        {"transport", "switchboard"},
                                        {"reply", turn->reply},
                                        {"is_error", turn->is_error},
                                        {"mirrored", mirrored},
                                        {"receipt", turn->receipt}}));
}

}  // namespace jiv::daemon
