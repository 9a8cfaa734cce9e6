#include "drivers/codex/codex_control.h"

#include <map>
#include <utility>
#include <vector>

#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_thread_messages.h"

namespace jiv::codex_thread {

namespace {

using Clock = std::chrono::steady_clock;
using P = ThreadDriverError;

bool same_usage_or_more(const GoalUsage& before, const GoalUsage& after) {
  return before.token_budget == after.token_budget && after.tokens_used >= before.tokens_used &&
         after.time_used_seconds >= before.time_used_seconds;
}

}  // namespace

Result<CodexThread, ThreadDriverError> resume_for_control(const std::filesystem::path& cwd,
                                                          std::string_view session_id) {
  if (auto daemon = codex_daemon::ensure_codex_daemon(); !daemon)
    return Err(P::protocol("codex app-server daemon unavailable: " + daemon.error().message()));
  const auto socket = codex_inject::codex_app_server_socket_path();
  auto conn = codex_inject::connect_app_server(socket, kControlConnectLimit);
  if (!conn)
    return Err(P::protocol("codex app-server daemon at " + socket.string() + " refused the connection: " +
                           (conn.error().text == "timeout" ? std::string("timeout") : conn.error().message())));
  CodexThread t(std::move(*conn), std::string(session_id));
  JIV_ASSIGN_OR_RETURN(auto reply, request_value(t, 1, thread_resume_control_request_json(1, session_id, cwd)));
  const std::string text = reply.dump();
  auto confirmed = parse_thread_start_response(text);
  if (!confirmed) return Err(P::protocol(confirmed.error().message()));
  if (confirmed->thread_id != session_id)
    return Err(P::protocol("thread/resume returned " + confirmed->thread_id + ", expected " +
                           std::string(session_id)));
  t.sandbox = parse_resolved_sandbox(text);
  return t;
}

Result<NativeGoal, ThreadDriverError> ensure_lead_goal_typed(CodexThread& t, std::string_view scope,
                                                             std::string_view continuation_owner) {
  JIV_ASSIGN_OR_RETURN(auto goal, goal_get_typed(t));
  if (auto ok = ensure_lead_goal(goal, scope, continuation_owner); !ok) return Err(P::protocol(ok.error()));
  if (goal && goal->status == GoalStatus::Active) return std::move(*goal);
  JIV_ASSIGN_OR_RETURN(auto set, goal_set_typed(t, lead_objective(scope), GoalStatus::Active));
  if (goal && !same_usage_or_more(goal->usage, set.usage))
    return Err(P::protocol("thread/goal/set did not preserve goal usage"));
  return set;
}

Result<Json, ThreadDriverError> compact(CodexThread& t, const CompactionVerifier& verify) {
  const std::uint64_t id = t.take_id();
  JIV_TRY(write_frame(t, thread_compact_start_request_json(id, t.thread_id)));
  const auto deadline = Clock::now() + kCompactLimit;
  bool replied = false;
  std::vector<std::pair<std::string, std::string>> started;
  std::map<std::pair<std::string, std::string>, Json> completed;
  auto verified = [&](const Json& receipt) -> Result<Json, ThreadDriverError> {
    auto ok = verify(receipt, t.thread_id);
    if (!ok) return Err(P::protocol("unverified compaction receipt: " + ok.error()));
    return std::move(*ok);
  };
  for (;;) {
    if (replied) {
      for (const auto& pair : started) {
        auto it = completed.find(pair);
        if (it == completed.end()) continue;
        Json receipt = std::move(it->second);
        completed.erase(it);
        return verified(receipt);
      }
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Err(P::timeout());
    JIV_ASSIGN_OR_RETURN(auto frame, read_value(t, left));
    const Json* fid = codex_inject::member_of(frame, "id");
    if (fid && fid->is_number_integer() && fid->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(fid->get<std::int64_t>()) == id) {
      if (auto ok = provider_response(frame); !ok) return Err(P::protocol(ok.error()));
      replied = true;
      continue;
    }
    auto event = parse_compaction_lifecycle(frame, t.thread_id);
    if (!event) {
      park_frame(t.parked, t.turn_results, std::move(frame));
      continue;
    }
    switch (event->kind) {
      case CompactionEvent::Kind::Started:
        started.emplace_back(event->turn_id, event->item_id);
        break;
      case CompactionEvent::Kind::ItemCompleted:
        completed[{event->turn_id, event->item_id}] = std::move(event->receipt);
        break;
      case CompactionEvent::Kind::ThreadCompacted:
        return verified(event->receipt);
    }
  }
}

}  // namespace jiv::codex_thread
