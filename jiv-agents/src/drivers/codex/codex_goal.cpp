#include "drivers/codex/codex_goal.h"

#include <array>
#include <limits>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::codex_thread {

using Clock = std::chrono::steady_clock;

namespace {

struct StatusRow {
  GoalStatus status;
  std::string_view name;
  std::string_view wire;
};
constexpr std::array<StatusRow, 6> kStatuses{{
    {GoalStatus::Active, "Active", "active"},
    {GoalStatus::Paused, "Paused", "paused"},
    {GoalStatus::Blocked, "Blocked", "blocked"},
    {GoalStatus::UsageLimited, "UsageLimited", "usageLimited"},
    {GoalStatus::BudgetLimited, "BudgetLimited", "budgetLimited"},
    {GoalStatus::Completed, "Completed", "complete"},
}};

// The camel-case member when present (whatever it holds), else its snake-case twin.
const Json* either(const Json& obj, const char* camel, const char* snake) {
  if (const Json* v = codex_inject::member_of(obj, camel)) return v;
  return codex_inject::member_of(obj, snake);
}

std::optional<std::int64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  return std::nullopt;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// The goal member of a reply: "/result/goal", else the top-level "goal".
const Json* goal_member(const Json& reply) {
  if (const Json* result = codex_inject::member_of(reply, "result"))
    if (const Json* g = codex_inject::member_of(*result, "goal")) return g;
  return codex_inject::member_of(reply, "goal");
}

Result<std::optional<NativeGoal>, ThreadDriverError> exchange(CodexThread& t, std::uint64_t id,
                                                              const std::string& request) {
  JIV_ASSIGN_OR_RETURN(auto reply, request_value(t, id, request));
  auto ok = provider_response(reply);
  if (!ok) return Err(ThreadDriverError::protocol(ok.error()));
  auto goal = parse_goal_value(*ok);
  if (!goal) return Err(ThreadDriverError::protocol(goal.error()));
  return std::move(*goal);
}

}  // namespace

std::string_view goal_status_name(GoalStatus s) {
  for (const auto& r : kStatuses)
    if (r.status == s) return r.name;
  return "Active";
}

std::string_view goal_status_wire(GoalStatus s) {
  for (const auto& r : kStatuses)
    if (r.status == s) return r.wire;
  return "active";
}

std::optional<GoalStatus> goal_status_from_wire(std::string_view s) {
  for (const auto& r : kStatuses)
    if (r.wire == s) return r.status;
  if (s == "usage_limited") return GoalStatus::UsageLimited;
  if (s == "budget_limited") return GoalStatus::BudgetLimited;
  if (s == "completed" || s == "done") return GoalStatus::Completed;
  return std::nullopt;
}

Json GoalUsage::receipt_value() const {
  Json r = Json::object();
  r["token_budget"] = token_budget ? Json(*token_budget) : Json(nullptr);
  r["tokens_used"] = tokens_used;
  r["time_used_seconds"] = time_used_seconds;
  return r;
}

std::string thread_goal_get_request_json(std::uint64_t id, std::string_view thread_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  return codex_inject::rpc_request_json(id, "thread/goal/get", std::move(params));
}

std::string thread_goal_set_request_json(std::uint64_t id, std::string_view thread_id, std::string_view objective,
                                         std::string_view status) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["objective"] = std::string(objective);
  params["status"] = std::string(status);
  return codex_inject::rpc_request_json(id, "thread/goal/set", std::move(params));
}

Result<std::optional<NativeGoal>, std::string> parse_goal_value(const Json& reply) {
  if (const Json* err = codex_inject::member_of(reply, "error")) {
    const Json* m = codex_inject::member_of(*err, "message");
    return Err(m && m->is_string() ? m->get<std::string>() : std::string("unknown app-server error"));
  }
  const Json* g = goal_member(reply);
  if (!g || g->is_null()) return std::optional<NativeGoal>();
  if (!g->is_object()) return Err(std::string("thread/goal response carried a non-object goal"));
  NativeGoal goal;
  const Json* tid = either(*g, "threadId", "thread_id");
  if (!tid || !tid->is_string() || blank(tid->get_ref<const std::string&>()))
    return Err(std::string("thread/goal response has no thread id"));
  goal.thread_id = tid->get<std::string>();
  const Json* obj = either(*g, "objective", "goal");
  if (!obj || !obj->is_string() || blank(obj->get_ref<const std::string&>()))
    return Err(std::string("thread/goal response has no objective"));
  goal.objective = obj->get<std::string>();
  const Json* st = codex_inject::member_of(*g, "status");
  if (!st || !st->is_string()) return Err(std::string("thread/goal response has no status"));
  auto status = goal_status_from_wire(st->get_ref<const std::string&>());
  if (!status)
    return Err("thread/goal response has unknown status " + text::debug_quoted(st->get_ref<const std::string&>()));
  goal.status = *status;
  const Json* budget = either(*g, "tokenBudget", "token_budget");
  if (!budget) return Err(std::string("thread/goal response has no token budget"));
  if (!budget->is_null()) {
    auto b = non_negative(*budget);
    if (!b) return Err(std::string("thread/goal token budget is invalid"));
    goal.usage.token_budget = *b;
  }
  const Json* used = either(*g, "tokensUsed", "tokens_used");
  auto u = used ? non_negative(*used) : std::nullopt;
  if (!u) return Err(std::string("thread/goal response has no valid tokens used"));
  goal.usage.tokens_used = *u;
  const Json* time = either(*g, "timeUsedSeconds", "time_used_seconds");
  auto tm = time ? non_negative(*time) : std::nullopt;
  if (!tm) return Err(std::string("thread/goal response has no valid time used"));
  goal.usage.time_used_seconds = *tm;
  return std::optional<NativeGoal>(std::move(goal));
}

Result<std::optional<NativeGoal>, ThreadDriverError> goal_get_typed(CodexThread& t) {
  const std::uint64_t id = t.take_id();
  JIV_ASSIGN_OR_RETURN(auto goal, exchange(t, id, thread_goal_get_request_json(id, t.thread_id)));
  if (goal && goal->thread_id != t.thread_id)
    return Err(ThreadDriverError::protocol("thread/goal/get returned a different thread id"));
  return goal;
}

Result<NativeGoal, ThreadDriverError> goal_set_typed(CodexThread& t, std::string_view objective, GoalStatus status) {
  if ((status != GoalStatus::Active && status != GoalStatus::Paused) || blank(objective))
    return Err(ThreadDriverError::protocol("typed goal set needs a non-empty active or paused objective"));
  const std::uint64_t id = t.take_id();
  JIV_ASSIGN_OR_RETURN(
      auto goal, exchange(t, id, thread_goal_set_request_json(id, t.thread_id, objective, goal_status_wire(status))));
  if (!goal) return Err(ThreadDriverError::protocol("thread/goal/set returned no typed goal"));
  if (goal->thread_id != t.thread_id)
    return Err(ThreadDriverError::protocol("thread/goal/set returned a different thread id"));
  return std::move(*goal);
}

Result<std::optional<NativeGoal>, ThreadDriverError> read_goal_for_stop(std::string_view thread_id,
                                                                        std::chrono::milliseconds limit) {
  using P = ThreadDriverError;
  if (blank(thread_id) || limit <= std::chrono::milliseconds::zero())
    return Err(P::protocol("Stop goal read needs an exact thread id and positive timeout"));
  const auto deadline = Clock::now() + limit;
  auto conn = codex_inject::connect_app_server(codex_inject::codex_app_server_socket_path(),
                                               std::min<Clock::duration>(codex_inject::kConnectLimit, limit));
  if (!conn) {
    if (conn.error().text == "timeout" && Clock::now() >= deadline) return Err(P::timeout());
    return Err(P::protocol("Codex goal connection unavailable: " + conn.error().text));
  }
  if (auto sent = conn->send_text(thread_goal_get_request_json(1, thread_id)); !sent)
    return Err(P::protocol("Codex goal request write failed: " + sent.error().message()));
  Json reply;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Err(P::timeout());
    auto msg = conn->next_message(left);
    using K = codex_inject::AppServerConn::Message::Kind;
    if (msg.kind == K::TimedOut) return Err(P::timeout());
    if (msg.kind == K::End) return Err(P::protocol("Codex app-server closed before the goal response"));
    if (msg.kind == K::Error || msg.kind == K::OverCap)
      return Err(P::protocol("Codex goal response read failed: " + msg.error));
    if (msg.kind == K::Other) continue;
    auto doc = json_text::parse(text::trim(msg.text), nullptr);
    if (!doc) return Err(P::protocol("Codex goal response is not JSON"));
    const Json* id = codex_inject::member_of(*doc, "id");
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() != 1) continue;
    reply = std::move(*doc);
    break;
  }
  auto ok = provider_response(reply);
  if (!ok) return Err(P::protocol(ok.error()));
  const Json* g = goal_member(reply);
  if (!g || g->is_null()) return std::optional<NativeGoal>();
  const Json* tid = codex_inject::member_of(*g, "threadId");
  if (!tid || !tid->is_string()) return Err(P::protocol("Codex goal response has no thread id"));
  if (tid->get_ref<const std::string&>() != thread_id)
    return Err(P::protocol("Codex goal response returned " + tid->get<std::string>() + ", expected " +
                           std::string(thread_id)));
  auto goal = parse_goal_value(reply);
  if (!goal) return Err(P::protocol(goal.error()));
  return std::move(*goal);
}

std::string lead_objective(std::string_view scope) { return "$jiv:lead " + std::string(text::trim(scope)); }

bool is_lead_objective(std::string_view objective, std::string_view scope) {
  return objective == lead_objective(scope);
}

Result<void, std::string> ensure_lead_goal(const std::optional<NativeGoal>& goal, std::string_view scope,
                                           std::string_view continuation_owner) {
  if (!goal) return {};
  if (!is_lead_objective(goal->objective, scope))
    return Err("refusing native goal " + text::debug_quoted(goal->objective) + "; expected " +
               text::debug_quoted(lead_objective(scope)) + "; continuation owner " + std::string(continuation_owner));
  if (goal->status != GoalStatus::Active && goal->status != GoalStatus::Paused)
    return Err("refusing to reactivate native goal with status " + std::string(goal_status_name(goal->status)));
  return {};
}

}  // namespace jiv::codex_thread
