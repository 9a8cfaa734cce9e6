#include "session/task_context/doors.h"

#include <ostream>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/task_context/binding.h"
#include "session/task_context/internal/door.h"

namespace jiv::task_context {

namespace {

constexpr std::string_view kPayloadUsage =
    "task-context-payload  (one JSON request on stdin: path? - defaults to $JIV_TASK_CONTEXT_FILE)";
constexpr std::string_view kShowUsage = "task-context-show  (one JSON request on stdin: binding)";
constexpr std::string_view kStageUsage = "task-context-stage  (one JSON request on stdin: binding, to)";

// At most this many constraint lines reach the block; the rest are left out without notice.
constexpr std::size_t kMaxConstraintLines = 10;

}  // namespace

std::string RequestError::message() const {
  return (kind == Kind::read ? "could not read stdin: " : "bad request JSON: ") + text;
}

Result<Json, RequestError> read_stdin_json() {
  auto text = safe_read::read_request("the read failed");
  if (!text) return Err(RequestError{RequestError::Kind::read, text.error()});
  if (!text::valid_utf8(*text)) return Err(RequestError{RequestError::Kind::read, "stream did not contain valid UTF-8"});
  std::string why;
  auto value = json_text::parse(*text, &why);
  if (!value) return Err(RequestError{RequestError::Kind::json, why});
  return std::move(*value);
}

Json refusal(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

void print_refusal(const std::string& reason) { internal::print_answer(refusal(reason)); }

namespace internal {

const Json* member(const Json& request, std::string_view key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& request, std::string_view key) {
  const Json* v = member(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> task_context_file_from_env() {
  auto v = env::var("JIV_TASK_CONTEXT_FILE");
  // A value that is not UTF-8 is no path the doors can name in their answers.
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

void print_answer(const Json& answer) {
  std::ostream& out = std_streams::out();
  out << json_text::compact_dumps(answer, false) << '\n';
  out.flush();
}

int run_door(Words args, std::string_view usage, Json (*answer)(const Json&)) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std_streams::out() << "usage: jiv-agents " << usage << '\n';
      std_streams::out().flush();
      return 0;
    }
  if (!args.empty()) {
    std_streams::err() << "jiv-agents: unexpected arguments; the request rides stdin\n";
    return 2;
  }
  auto request = read_stdin_json();
  if (!request) {
    std_streams::err() << "jiv-agents: " << request.error().message() << '\n';
    return 2;
  }
  print_answer(answer(*request));
  return 0;
}

}  // namespace internal

std::optional<std::string> payload_block(const Json& value) {
  auto bound = BoundBinding::load(value);
  if (!bound) return std::nullopt;
  const TaskContextBinding& b = bound->binding;
  // The values go in as they are: the block is read by an agent, not parsed.
  std::string block = "<task-context node=\"" + b.node + "\" attempt=\"" + b.attempt + "\" binding_digest=\"" +
                      bound->binding_digest + "\" stage=\"" + std::string(stage_name(b.stage)) + "\">";
  std::size_t shown = 0;
  for (const auto& c : b.required_constraints) {
    const std::string_view trimmed = text::trim(c, text::Blanks::Unicode);
    if (trimmed.empty()) continue;
    if (shown == kMaxConstraintLines) break;
    if (shown == 0) block += "\nRequired constraints:";
    block += "\n- ";
    block += trimmed;
    ++shown;
  }
  block += "\n</task-context>";
  block += "\nThe binding pointer is not a read; required sources revalidate through the resume receipt context gate.";
  return block;
}

Json show_request(const Json& request) {
  const Json* binding = internal::member(request, "binding");
  if (!binding) return refusal("malformed_binding: missing binding");
  auto bound = BoundBinding::load(*binding);
  if (!bound) return refusal(bound.error().message());
  return Json{{"ok", true},
              {"bound", true},
              {"binding", bound_json(bound->binding, bound->binding_digest)},
              {"stage", std::string(stage_name(bound->binding.stage))}};
}

Json stage_request(const Json& request) {
  const std::string to = internal::text_member(request, "to").value_or("");
  // The stage word is judged before the binding is looked at; "prepared" is no
  // step anyone may take, since no binding ever moves back to it.
  std::optional<Stage> stage = stage_from_name(to);
  if (!stage || *stage == Stage::prepared)
    return refusal("malformed_binding: unknown stage " + text::debug_quoted(to, text::QuoteReach::NonPrintable) +
                   " (expected submitted|observed|unavailable)");
  const Json* binding = internal::member(request, "binding");
  if (!binding || binding->is_null()) return refusal("malformed_binding: missing binding");
  auto bound = BoundBinding::load(*binding);
  if (!bound) return refusal(bound.error().message());
  auto next = bound->binding.advance_stage(*stage);
  if (!next) return refusal(next.error().message());
  auto digest = next->digest();
  if (!digest) return refusal(digest.error().message());
  return Json{{"ok", true},
              {"binding", binding_json(*next)},
              {"binding_digest", *digest},
              {"stage", std::string(stage_name(next->stage))}};
}

Json payload_request(const Json& request) {
  // A `path` text wins even when blank: the caller said which file, or that there is none.
  std::optional<std::string> path = internal::text_member(request, "path");
  if (!path) path = internal::task_context_file_from_env();
  const Json none{{"ok", true}, {"block", nullptr}};
  if (!path) return none;
  const std::string_view trimmed = text::trim(*path, text::Blanks::Unicode);
  if (trimmed.empty()) return none;
  // The file is the caller's to name, so it is read as the doors read their
  // request: a regular file, no more than the request cap. A FIFO, a device or
  // an endless file is no binding; every fault here shows only as a null block.
  auto text = safe_read::read_regular(std::string(trimmed), safe_read::kRequestCap);
  if (!text || !text::valid_utf8(*text)) return none;
  auto value = json_text::parse(*text);
  if (!value) return none;
  auto block = payload_block(*value);
  if (!block) return none;
  return Json{{"ok", true}, {"block", *block}};
}

int run_payload(Words args) { return internal::run_door(args, kPayloadUsage, payload_request); }
int run_show(Words args) { return internal::run_door(args, kShowUsage, show_request); }
int run_stage(Words args) { return internal::run_door(args, kStageUsage, stage_request); }

}  // namespace jiv::task_context
