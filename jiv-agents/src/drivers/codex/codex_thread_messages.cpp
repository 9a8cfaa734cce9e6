/*
 * Builds the requests that resume and compact a thread, and reads the replies and notifications
 * about them. Every function works on its arguments alone and keeps no state. The text of one
 * reply can go to parse_thread_start_response for the thread's identity and to the sandbox
 * functions for its policy, each of which parses it anew. Compaction is followed through
 * parse_compaction_lifecycle, which takes messages that are already parsed and picks out those for
 * one thread.
 */
#include "drivers/codex/codex_thread_messages.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::codex_thread {

namespace {

// Trimming serves only the test: the caller gets the original value, so " t1 " keeps its blanks
// while "  " is refused.
const Json* nonblank_string(const Json* v) {
  if (!v || !v->is_string() || text::trim(v->get_ref<const std::string&>()).empty()) return nullptr;
  return v;
}

}  // namespace

// `server_message` appears only in the Server text; the other kinds have fixed ones.
std::string ThreadStartError::message() const {
  switch (kind) {
    case Kind::InvalidResponse:
      return "invalid thread response";
    case Kind::NotConfirmed:
      return "thread identity was not confirmed";
    case Kind::Server:
      break;
  }
  return "server-error: " + server_message;
}

// `id` has to be the number the caller then waits for, since request_value finds the reply by it.
std::string thread_resume_control_request_json(std::uint64_t id, std::string_view thread_id,
                                               const std::filesystem::path& cwd) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["excludeTurns"] = true;
  // A directory whose name is not UTF-8 is written with replacement characters.
  params["cwd"] = text::utf8_lossy(cwd.native());
  return codex_inject::rpc_request_json(id, "thread/resume", std::move(params));
}

// Names only the thread. Starts and completions are recognised separately, by
// parse_compaction_lifecycle.
std::string thread_compact_start_request_json(std::uint64_t id, std::string_view thread_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  return codex_inject::rpc_request_json(id, "thread/compact/start", std::move(params));
}

// "error" is looked at before "result", so a reply with both is a server error, and a null "error"
// counts as one as well. A thread is confirmed only with both an id and a path: an id alone gives
// NotConfirmed.
Result<ConfirmedThread, ThreadStartError> parse_thread_start_response(std::string_view reply) {
  using K = ThreadStartError::Kind;
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return Err(ThreadStartError{K::InvalidResponse, {}});
  if (const Json* err = codex_inject::member_of(*doc, "error")) {
    const Json* m = codex_inject::member_of(*err, "message");
    return Err(ThreadStartError{K::Server, m && m->is_string() ? m->get<std::string>() : "unknown app-server error"});
  }
  const Json* thread = codex_inject::member_path(*doc, {"result", "thread"});
  if (!thread || !thread->is_object()) return Err(ThreadStartError{K::NotConfirmed, {}});
  const Json* id = codex_inject::member_of(*thread, "id");
  const Json* path = codex_inject::member_of(*thread, "path");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() || !path || !path->is_string() ||
      path->get_ref<const std::string&>().empty())
    return Err(ThreadStartError{K::NotConfirmed, {}});
  return ConfirmedThread{id->get<std::string>(), path->get<std::string>()};
}

std::optional<Json> parse_resolved_sandbox(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return std::nullopt;
  const Json* s = codex_inject::member_path(*doc, {"result", "sandbox"});
  if (!s) return std::nullopt;
  // Copies the value out, because the pointer refers into `doc`, which ends with this function.
  return *s;
}

// Stricter than parse_resolved_sandbox: a sandbox that is null or has no usable type gives nothing
// here.
std::optional<std::string> parse_resolved_sandbox_type(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return std::nullopt;
  const Json* t = codex_inject::member_path(*doc, {"result", "sandbox", "type"});
  if (!t || !t->is_string() || t->get_ref<const std::string&>().empty()) return std::nullopt;
  return t->get<std::string>();
}

// Accepts three methods and yields nothing as soon as a required part is missing, blank or of
// another thread. Callers can therefore offer it any message and act only on a result.
std::optional<CompactionEvent> parse_compaction_lifecycle(const Json& message, std::string_view thread_id) {
  const Json* method = codex_inject::member_of(message, "method");
  if (!method || !method->is_string()) return std::nullopt;
  const std::string& m = method->get_ref<const std::string&>();
  auto thread_matches = [&](const Json* v) {
    return v && v->is_string() && v->get_ref<const std::string&>() == thread_id;
  };
  // This form names a thread and a turn but no item, so `item_id` stays empty and the receipt has
  // neither "item" nor "completedAtMs". Its fields are taken from "params" alone.
  if (m == "thread/compacted") {
    const Json* params = codex_inject::member_of(message, "params");
    if (!params || !thread_matches(codex_inject::member_of(*params, "threadId"))) return std::nullopt;
    const Json* turn = nonblank_string(codex_inject::member_of(*params, "turnId"));
    if (!turn) return std::nullopt;
    CompactionEvent e;
    e.kind = CompactionEvent::Kind::ThreadCompacted;
    e.turn_id = turn->get<std::string>();
    e.receipt = Json::object();
    e.receipt["threadId"] = std::string(thread_id);
    e.receipt["turn"] = e.turn_id;
    e.receipt["type"] = "contextCompaction";
    e.receipt["status"] = "completed";
    return e;
  }
  if (m != "item/started" && m != "item/completed") return std::nullopt;
  const Json* params = codex_inject::member_of(message, "params");
  const Json& p = params ? *params : message;
  // Looks in "params" first and then at the top level, key by key, so a message may carry
  // "threadId" outside and "item" inside.
  auto lookup = [&](const char* key) {
    const Json* v = codex_inject::member_of(p, key);
    return v ? v : codex_inject::member_of(message, key);
  };
  if (!thread_matches(lookup("threadId"))) return std::nullopt;
  const Json* turn = nonblank_string(lookup("turnId"));
  if (!turn) return std::nullopt;
  const Json* item = lookup("item");
  if (!item) return std::nullopt;
  const Json* type = codex_inject::member_of(*item, "type");
  // The item methods are not specific to compaction, so the item's type has to be checked.
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "contextCompaction") return std::nullopt;
  const Json* item_id = nonblank_string(codex_inject::member_of(*item, "id"));
  if (!item_id) return std::nullopt;
  CompactionEvent e;
  e.turn_id = turn->get<std::string>();
  e.item_id = item_id->get<std::string>();
  // Returns before the completion time is looked at, which a start need not have; the receipt
  // stays null.
  if (m == "item/started") {
    e.kind = CompactionEvent::Kind::Started;
    return e;
  }
  // Read from `p` without the top-level fallback of `lookup`. A completion whose time is missing,
  // negative, a string or a float such as 5.0 is dropped entirely.
  const Json* at = codex_inject::member_of(p, "completedAtMs");
  if (!at || !at->is_number_integer() || (!at->is_number_unsigned() && at->get<std::int64_t>() < 0))
    return std::nullopt;
  e.kind = CompactionEvent::Kind::ItemCompleted;
  e.receipt = Json::object();
  e.receipt["threadId"] = std::string(thread_id);
  e.receipt["turn"] = e.turn_id;
  e.receipt["item"] = e.item_id;
  e.receipt["type"] = "contextCompaction";
  e.receipt["status"] = "completed";
  // Copies the JSON number as it is, so the receipt repeats the server's value exactly.
  e.receipt["completedAtMs"] = *at;
  return e;
}

}  // namespace jiv::codex_thread
