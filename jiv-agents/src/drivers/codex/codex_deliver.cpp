// Turn delivery into a Codex thread: mail, wakes and seed prompts arrive as a
// new turn, with the sandbox policy the thread's posture and directory call for.
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_posture.h"
#include "drivers/codex/codex_thread_args.h"
#include "drivers/codex/codex_thread_messages.h"
#include "drivers/codex/internal/app_server_wait.h"
#include "harness/provider/codex_roots.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::codex_inject {

namespace {

using Clock = std::chrono::steady_clock;
using internal::TimedOut;

constexpr std::uint64_t kReadId = 1, kResumeId = 2, kTurnId = 3;

// Sends one request and waits for its reply under the delivery's deadline.
internal::WaitResult exchange(AppServerConn& conn, Clock::time_point deadline, std::string_view request,
                              std::uint64_t id) {
  if (!conn.send_text(request)) return ReviewStartError::reason("io-error");
  return internal::wait_for_id(conn, Json(id), deadline);
}

struct Expired {};
using Step = std::variant<Result<void, ReviewStartError>, Expired>;

Step start_turn(AppServerConn& conn, Clock::time_point deadline, std::string_view thread_id, std::string_view text,
                const std::optional<Json>& policy) {
  if (!conn.send_text(turn_start_request_json_with_policy(kTurnId, thread_id, text, policy)))
    return Result<void, ReviewStartError>(Err(ReviewStartError::reason("io-error")));
  auto reply = internal::wait_for_id(conn, Json(kTurnId), deadline);
  if (std::holds_alternative<TimedOut>(reply)) return Expired{};
  if (std::holds_alternative<ReviewStartError>(reply))
    return Result<void, ReviewStartError>(Err(ReviewStartError::reason("turn-start-unacked")));
  return classify_turn_start_response(std::get<std::string>(reply));
}

std::optional<Json> sandbox_policy(AppServerConn& conn, Clock::time_point deadline, std::string_view thread_id,
                                   const std::optional<std::filesystem::path>& cwd, bool& expired) {
  std::string dir;
  if (cwd) {
    dir = text::utf8_lossy(cwd->native());
  } else {
    auto reply = exchange(conn, deadline, thread_read_request_json(kReadId, thread_id), kReadId);
    if (std::holds_alternative<TimedOut>(reply)) expired = true;
    if (auto* text = std::get_if<std::string>(&reply)) dir = parse_thread_read_cwd(*text).value_or("");
  }
  if (expired || dir.empty()) return std::nullopt;
  auto roots = provider::codex_writable_roots(dir);
  if (roots.empty()) return std::nullopt;
  auto reply = exchange(conn, deadline, thread_resume_probe_json(kResumeId, thread_id), kResumeId);
  if (std::holds_alternative<TimedOut>(reply)) expired = true;
  auto* text = std::get_if<std::string>(&reply);
  if (!text) return std::nullopt;
  auto sandbox = codex_thread::parse_resolved_sandbox(*text);
  if (!sandbox || !sandbox->is_object()) return std::nullopt;
  const Json* type = member_of(*sandbox, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "workspaceWrite") return std::nullopt;
  return codex_thread::sandbox_policy_with_roots(*sandbox, roots);
}

Result<void, ReviewStartError> inject(const std::filesystem::path& socket, Clock::time_point deadline,
                                      std::string_view thread_id, std::string_view text,
                                      const std::optional<std::filesystem::path>& cwd) {
  const auto io_error = ReviewStartError::reason("io-error");
  const bool full_access = recorded_posture_is_full_access(thread_id);
  auto conn = internal::connect_within(socket, deadline);
  if (!conn) return Err(conn.error().text == "timeout" && Clock::now() >= deadline ? io_error : conn.error());
  std::optional<Json> policy;
  if (full_access) {
    policy = Json::object();
    (*policy)["type"] = "dangerFullAccess";
  } else {
    bool expired = false;
    policy = sandbox_policy(*conn, deadline, thread_id, cwd, expired);
    if (expired) return Err(io_error);
  }
  auto first = start_turn(*conn, deadline, thread_id, text, policy);
  if (std::holds_alternative<Expired>(first)) return Err(io_error);
  auto& result = std::get<Result<void, ReviewStartError>>(first);
  if (result || result.error() != ReviewStartError::reason("thread-not-loaded")) return result;
  // Not loaded: resume it once and start the turn again.
  auto resumed = exchange(*conn, deadline, thread_resume_probe_json(kResumeId, thread_id), kResumeId);
  if (std::holds_alternative<TimedOut>(resumed)) return Err(io_error);
  if (auto* e = std::get_if<ReviewStartError>(&resumed)) return Err(*e);
  auto confirmed = codex_thread::parse_thread_start_response(std::get<std::string>(resumed));
  if (!confirmed) {
    if (confirmed.error().kind == codex_thread::ThreadStartError::Kind::Server)
      return Err(ReviewStartError::server(confirmed.error().server_message));
    return Err(ReviewStartError::reason("unexpected-response"));
  }
  if (confirmed->thread_id != thread_id) return Err(ReviewStartError::reason("thread-resume-mismatch"));
  auto second = start_turn(*conn, deadline, thread_id, text, policy);
  if (std::holds_alternative<Expired>(second)) return Err(io_error);
  return std::get<Result<void, ReviewStartError>>(second);
}

}  // namespace

std::string turn_start_request_json_with_policy(std::uint64_t id, std::string_view thread_id, std::string_view text,
                                                const std::optional<Json>& policy) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(text);
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["input"] = Json::array({item});
  if (policy) params["sandboxPolicy"] = *policy;
  return rpc_request_json(id, "turn/start", params);
}

Result<void, ReviewStartError> classify_turn_start_response(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return Err(ReviewStartError::reason("invalid-response"));
  const Json* turn_id = member_path(*doc, {"result", "turn", "id"});
  if (turn_id && turn_id->is_string()) return {};
  if (const Json* err = member_of(*doc, "error")) {
    const Json* m = member_of(*err, "message");
    std::string message = m && m->is_string() ? m->get<std::string>() : "";
    std::string lowered = message;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("not found") != std::string::npos) return Err(ReviewStartError::reason("thread-not-loaded"));
    if (!message.empty()) return Err(ReviewStartError::server(message));
  }
  return Err(ReviewStartError::reason("unexpected-response"));
}

bool recorded_posture_is_full_access(std::string_view thread_id) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return false;
  auto registry = state::load_registry(home->registry_json());
  if (!registry) return false;
  const state::RegistryEntry* row = registry->find_name_or_full_session_id(thread_id);
  if (!row) return false;
  return codex_posture::entry_posture_is_full_access(row->requested_permission_mode, row->sandbox_posture);
}

Result<void, ReviewStartError> deliver(std::string_view thread_id, std::string_view text,
                                       const std::optional<std::filesystem::path>& cwd, Clock::duration limit) {
  auto check = codex_native_command_refusal(text);
  if (check.kind == NativeCommandCheck::Kind::Refused) return Err(ReviewStartError::reason(check.text));
  if (check.kind == NativeCommandCheck::Kind::PolicyUnreadable)
    return Err(ReviewStartError::server("native-command policy unreadable: " + check.text));
  return inject(codex_app_server_socket_path(), Clock::now() + limit, thread_id, text, cwd);
}

Result<void, ReviewStartError> deliver_via_codex_daemon(std::string_view thread_id, std::string_view text) {
  return deliver(thread_id, text, std::nullopt);
}

Result<void, ReviewStartError> deliver_seed_via_codex_daemon(std::string_view thread_id, std::string_view text,
                                                             const std::filesystem::path& cwd) {
  return deliver(thread_id, text, cwd);
}

}  // namespace jiv::codex_inject
