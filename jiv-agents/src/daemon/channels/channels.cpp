#include "daemon/channels/channels.h"

#include <sys/wait.h>

#include <string>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

namespace {

using protocol::ErrorCode;
using protocol::Response;

std::optional<std::string> text_param(const protocol::Request& req, const char* key) {
  if (!req.params.is_object()) return std::nullopt;
  auto it = req.params.find(key);
  if (it == req.params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json routed(std::optional<std::string> failure) {
  Json out = Json::object();
  out["routed"] = true;
  out["delivered"] = !failure;
  if (failure) out["reason"] = std::move(*failure);
  return out;
}

// The bounded runner says which step failed in its text's first words.
std::string run_failure_reason(const bounded_cmd::Error& e) {
  std::string_view text = e.text;
  auto colon = text.find(": ");
  std::string_view cause = colon == std::string_view::npos ? text : text.substr(colon + 2);
  if (text.rfind("wait for ", 0) == 0) return "wait for `jiv agents mcp send`: " + std::string(cause);
  return "spawn `jiv agents mcp send` failed: " + std::string(cause);
}

}  // namespace

std::string send_failure_reason(int wait_status, std::string_view stderr_bytes) {
  std::string decoded = text::utf8_lossy(stderr_bytes);
  std::string_view all = text::trim(decoded, text::Blanks::Unicode);
  auto nl = all.rfind('\n');
  std::string_view last = text::trim(nl == std::string_view::npos ? all : all.substr(nl + 1), text::Blanks::Unicode);
  if (!last.empty()) return std::string(last);
  std::string status;
  if (WIFEXITED(wait_status))
    status = "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  else if (WIFSIGNALED(wait_status))
    status = "signal: " + std::to_string(WTERMSIG(wait_status));
  else
    status = "wait status " + std::to_string(wait_status);
  return "`jiv agents mcp send` exited " + status;
}

Response handle_register_channel(const Ctx& ctx, const protocol::Request& req) {
  auto session = text_param(req, "cc_session_id");
  if (!session) return Response::err(req.id, ErrorCode::invalid_params, "missing `cc_session_id`");
  auto name = text_param(req, "name");
  auto minted = identity::mint_jiv_id();
  if (!minted) return Response::err(req.id, ErrorCode::internal, minted.error().message());
  const std::string channel = *minted;
  bool matched = false;
  auto written = update_registry_offloaded(ctx.home.registry_json(), [&](state::Registry& reg) {
    matched = false;
    state::RegistryEntry* row = nullptr;
    if (name) {
      row = reg.find_mut(*name);
    } else {
      for (auto& r : reg.agents)
        if (r.cc_session_id == *session) {
          row = &r;
          break;
        }
    }
    if (!row) return;
    row->cc_session_id = *session;
    row->mcp_channel_id = channel;
    matched = true;
  });
  if (!written)
    return Response::err(req.id, ErrorCode::internal,
                         "registry write failed during channel registration: " + written.error().message());
  if (!matched)
    return Response::err(req.id, ErrorCode::channel_unknown, "no agent matched cc_session_id/name for registration");
  ctx.emitter.emit("channel_registered", Json{{"mcp_channel_id", channel}});
  return Response::ok(req.id, Json{{"mcp_channel_id", channel}});
}

Response handle_unregister_channel(const Ctx& ctx, const protocol::Request& req) {
  auto channel = text_param(req, "mcp_channel_id");
  if (!channel) return Response::err(req.id, ErrorCode::invalid_params, "missing `mcp_channel_id`");
  bool matched = false;
  // A failed transaction is not reported: the answer says whether a row carried the id.
  (void)update_registry_offloaded(ctx.home.registry_json(), [&](state::Registry& reg) {
    matched = false;
    for (auto& r : reg.agents)
      if (r.mcp_channel_id == *channel) {
        r.mcp_channel_id.reset();
        matched = true;
      }
  });
  if (!matched) return Response::err(req.id, ErrorCode::channel_unknown, "unknown channel id");
  return Response::ok(req.id, Json{{"unregistered", true}});
}

Response handle_push_to_channel(const Ctx& ctx, const protocol::Request& req) {
  return push_to_channel_within(ctx, req, kChannelSendTimeoutSecs);
}

Response push_to_channel_within(const Ctx& ctx, const protocol::Request& req, uint64_t timeout_secs) {
  auto channel = text_param(req, "mcp_channel_id");
  if (!channel) return Response::err(req.id, ErrorCode::invalid_params, "missing `mcp_channel_id`");
  const Json* envelope = nullptr;
  if (req.params.is_object()) {
    auto it = req.params.find("envelope");
    if (it != req.params.end()) {
      if (!it->is_object()) return Response::err(req.id, ErrorCode::invalid_params, "`envelope` must be a JSON object");
      envelope = &*it;
    }
  }
  auto reg = load_registry_asserted(ctx.home.registry_json());
  if (!reg) return registry_read_failed(req.id, reg.error());
  bool found = false;
  for (const auto& r : reg->agents)
    if (r.mcp_channel_id == *channel) found = true;
  if (!found)
    return Response::err(req.id, ErrorCode::channel_unknown,
                         "channel id not registered (channel server should re-register)");
  if (!envelope) return Response::ok(req.id, Json{{"routed", true}});
  std::string body;
  try {
    body = json_text::compact_dumps(*envelope, false);
  } catch (const std::exception& e) {
    return Response::ok(req.id, routed(std::string("serialize envelope: ") + e.what()));
  }
  // Nothing larger than a frame reaches a child: it could only have come from
  // re-encoding, and the send verb reads it whole into memory.
  if (body.size() > protocol::kMaxFrame)
    return Response::err(req.id, ErrorCode::invalid_params,
                         "`envelope` serialises to " + std::to_string(body.size()) + " bytes, over the " +
                             std::to_string(protocol::kMaxFrame) + "-byte frame limit");
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "mcp", "send", "--session-id", *channel});
  auto ran = bounded_cmd::output_with_timeout_stdin(std::move(cmd), timeout_secs, body);
  if (!ran) return Response::ok(req.id, routed(run_failure_reason(ran.error())));
  if (ran->timed_out)
    return Response::ok(req.id,
                        routed("`jiv agents mcp send` timed out after " + std::to_string(timeout_secs) + "s"));
  if (ran->success()) return Response::ok(req.id, routed(std::nullopt));
  return Response::ok(req.id, routed(send_failure_reason(ran->status, ran->err)));
}

Response dispatch_channel(const Ctx& ctx, const protocol::Request& req) {
  if (req.method == "channel.register_channel") return handle_register_channel(ctx, req);
  if (req.method == "channel.unregister_channel") return handle_unregister_channel(ctx, req);
  if (req.method == "channel.push_to_channel") return handle_push_to_channel(ctx, req);
  return Response::err(req.id, ErrorCode::unknown_method, "unknown channel verb in `" + req.method + "`");
}

}  // namespace jiv::daemon
