// The prepare door: a binding its caller composed, validated and stamped with
// its digest, and on request written in its bound form to a file.
#include <filesystem>
#include <system_error>

#include "base/json_text/json_text.h"
#include "os/atomic_file/atomic_file.h"
#include "session/task_context/binding.h"
#include "session/task_context/doors.h"
#include "session/task_context/internal/door.h"

namespace jiv::task_context {

namespace {

constexpr std::string_view kPrepareUsage = "task-context-prepare  (one JSON request on stdin: binding, out?)";

// The bound binding file is read by the payload and gate doors of other
// processes, so it is replaced whole: a reader sees the old file or the new one.
std::optional<std::string> write_out(const std::filesystem::path& out, const Json& bound) {
  std::error_code ec;
  if (out.has_parent_path()) {
    std::filesystem::create_directories(out.parent_path(), ec);
    if (ec) return "out_write_failed: " + ec.message();
  }
  // Not a secret: other processes of the user read it; the mode a plain write under the usual umask gives.
  auto wrote = atomic_file::write_file_atomic(out, json_text::indented_dumps(bound, 2, false) + "\n", 0644);
  if (!wrote) return "out_write_failed: " + wrote.error().code.message();
  return std::nullopt;
}

}  // namespace

Json prepare_request(const Json& request) {
  const Json* value = internal::member(request, "binding");
  if (!value) return refusal("malformed_binding: missing binding");
  auto binding = read_binding(*value);
  if (!binding) return refusal(binding.error().message());
  // The digest only of a binding that validates, and a file only after both:
  // a refused request never creates, changes or truncates `out`.
  if (auto valid = binding->validate(); !valid) return refusal(valid.error().message());
  auto digest = binding->digest();
  if (!digest) return refusal(digest.error().message());
  Json plain = binding_json(*binding);
  // The path is used as given, spaces and all; only the empty text means none.
  if (auto out = internal::text_member(request, "out"); out && !out->empty())
    if (auto failed = write_out(*out, bound_json(*binding, *digest))) return refusal(*failed);
  return Json{{"ok", true},
              {"binding", std::move(plain)},
              {"binding_digest", *digest},
              {"stage", std::string(stage_name(binding->stage))}};
}

int run_prepare(Words args) { return internal::run_door(args, kPrepareUsage, prepare_request); }

}  // namespace jiv::task_context
