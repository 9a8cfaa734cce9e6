#include "daemon/rename/rename_handler.h"

#include <nlohmann/json.hpp>

#include "registry/rename/rename.h"

namespace jiv::daemon::rename_handler {

namespace {

using protocol::ErrorCode;
using protocol::Response;

const Json* string_param(const protocol::Request& req, const char* key) {
  if (!req.params.is_object()) return nullptr;
  auto it = req.params.find(key);
  return it != req.params.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

Response respond(const paths::AgentsHome& home, const protocol::Request& req) {
  const Json* name = string_param(req, "name");
  if (!name || name->get_ref<const std::string&>().empty())
    return Response::err(req.id, ErrorCode::invalid_params,
                         "rename needs a <name> (current label, short id, or full session id)");
  const Json* new_name = string_param(req, "new_name");
  if (!new_name) return Response::err(req.id, ErrorCode::invalid_params, "rename needs --name <new-label>");
  const auto& wanted = new_name->get_ref<const std::string&>();
  if (!rename::follows_name_rule(wanted))
    return Response::err(req.id, ErrorCode::invalid_params, std::string(rename::kNameRuleText));
  auto done = rename::rename_agent(home.registry_json(), name->get_ref<const std::string&>(), wanted);
  if (!done) return Response::err(req.id, ErrorCode::internal, done.error().message());
  Json result = Json::object();
  result["renamed"] = true;
  result["old_name"] = done->first;
  result["new_name"] = done->second;
  // No team follows a label in this build: team naming has no live teams to rename.
  result["role"] = nullptr;
  return Response::ok(req.id, std::move(result));
}

Response handle_rename(const Ctx& ctx, const protocol::Request& req) { return respond(ctx.home, req); }

}  // namespace jiv::daemon::rename_handler
