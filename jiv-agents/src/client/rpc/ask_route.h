#pragma once
// Whether an ask ends at the daemon whatever the client would route: the name
// is a Codex app-server thread's and none of the client's ask runners takes it.
// The daemon answers such an ask before the client reads the registry; any
// other ask it hands back for the client's own routing.

#include <string>

#include "base/json_text/json_text.h"
#include "registry/state/registry_doc.h"

namespace jiv::ask_route {

/// The method of an ask handed to the daemon before the client's routing.
inline constexpr const char* kThreadAskMethod = "agent.thread_ask";

/// True when the client's routing of an ask for `name` with `params` on
/// `registry` ends with the daemon answering it. Where a runner's choice is in
/// any doubt (a provider named, another harness's row answering to the name)
/// the answer is false, and the client routes the ask itself.
bool daemon_answers(const state::Registry& registry, const json_text::Json& params, const std::string& name);

}  // namespace jiv::ask_route
