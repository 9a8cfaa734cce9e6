#pragma once
// The daemon's `agent.convert`: the request prepared under the agent's lock
// (row, declared conversion, live panes and keepers, classification), the
// answers that need no route (refusals, "already a thread", dry runs), and the
// hand-off of a plan to the route that carries it out.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/context/context.h"
#include "daemon/convert/plan.h"
#include "graph/lock/agent_lock.h"
#include "protocol/wire/protocol.h"

namespace jiv::state {
struct RegistryEntry;
struct Registry;
}

namespace jiv::daemon::convert {

using jiv::convert::ConvertPlan;
using jiv::convert::ConvertRefusal;

/// A finished answer; the agent's lock is already released.
struct Answer {
  protocol::Response response;
};

/// A plan to carry out, with the agent's lock held until the route answers.
struct Run {
  agent_lock::AgentLock lock;
  ConvertPlan plan;
};

/// What the preparation hands back.
using Prepared = std::variant<Answer, Run>;

/// How long the preparation waits for the agent's lock.
inline constexpr std::chrono::milliseconds kLockWait{30000};

/// Prepares a request: validates it, takes the agent's lock, reads the row, the
/// declared conversion, the panes and keepers, and classifies. Blocking.
Prepared prepare(const Ctx& ctx, const protocol::Request& req);

/// As `prepare`, waiting `lock_wait` for the agent's lock.
Prepared prepare_waiting(const Ctx& ctx, const protocol::Request& req, std::chrono::milliseconds lock_wait);

/// The panes the mux lists now: of the row's mux session when it has one, else of every session.
std::vector<jiv::convert::PaneRead> read_panes(const state::RegistryEntry& row);

/// The keepers `jiv mux pane keeper list --json` reports; none when it cannot run
/// or prints no JSON array.
std::vector<jiv::convert::KeeperSighting> read_keepers();

/// Emits one `agent_convert_phase` event: the plan's name and strategy, `phase`,
/// then the members of `more` in their order.
void emit_phase(const Ctx& ctx, const ConvertPlan& plan, std::string_view phase, const Json& more = Json::object());

/// The result object of a dry run, and the base of every route's success result.
Json plan_json(const ConvertPlan& plan, bool dry_run);

/// The first row named exactly `name` in the registry at `registry`; none when
/// there is none or the registry cannot be read.
std::optional<state::RegistryEntry> read_row(const std::filesystem::path& registry, const std::string& name);

/// The row named exactly `name` inside a registry transaction (no alias or id
/// match, as `read_row` reads it); null when there is none.
state::RegistryEntry* row_named(state::Registry& reg, const std::string& name);
const state::RegistryEntry* row_named(const state::Registry& reg, const std::string& name);

/// The request's `allow_new_id`: true only for a JSON true.
bool allow_new_id(const protocol::Request& req);

/// The answer to a refusal: "already a thread" is a success, any other an `invalid_params` error.
protocol::Response refusal_response(uint64_t id, ConvertRefusal refusal);

/// Carries a prepared plan out by the route of its strategy and releases the
/// agent's lock once the route has answered.
protocol::Response run_plan(const Ctx& ctx, const protocol::Request& req, Run run);

/// The daemon's handler of `agent.convert`.
protocol::Response handle_convert(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon::convert
