// The revalidate and gate doors: whether a bound binding still holds for the
// worktree, node, attempt and session the work goes on in, with every required
// source byte for byte what was declared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/fd/fd.h"
#include "os/safe_read/safe_read.h"
#include "session/task_context/binding.h"
#include "session/task_context/doors.h"
#include "session/task_context/internal/door.h"

namespace jiv::task_context {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRevalidateUsage =
    "task-context-revalidate  (one JSON request on stdin: binding, expect{node,attempt,session}, root)";
constexpr std::string_view kGateUsage =
    "task-context-gate  (one JSON request on stdin: node, root, binding?, expect?, env?)";

// Both name the same worktree: the same bytes, or both resolve (links followed,
// both existing) to one canonical path.
bool same_worktree(const std::string& bound, const std::string& root) {
  if (bound == root) return true;
  std::error_code a, b;
  const fs::path x = fs::canonical(bound, a);
  const fs::path y = fs::canonical(root, b);
  return !a && !b && x == y;
}

enum class SourceCheck { fresh, missing, stale };

// A required source is named by the request under a root the request names, so
// it may be anything: a FIFO, a device, a file of many gigabytes. It is opened
// only as a regular file, without waiting on a FIFO (anything else is missing),
// and read at most one byte past its declared size, streamed through the hash:
// a file already longer than declared is stale before a byte of it is hashed.
// No byte of it reaches an answer.
SourceCheck check_source(const fs::path& path, const SourceRef& source) {
  auto opened = safe_read::open_regular(path, O_RDONLY, 0);
  if (!opened) return SourceCheck::missing;
  os_fd::Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SourceCheck::missing;
  if (static_cast<std::uint64_t>(st.st_size) > source.byte_size) return SourceCheck::stale;
  const std::uint64_t limit =
      source.byte_size == std::numeric_limits<std::uint64_t>::max() ? source.byte_size : source.byte_size + 1;
  digest::Sha256 hash;
  std::uint64_t seen = 0;
  char buf[65536];
  while (seen < limit) {
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - seen));
    const ssize_t n = ::read(fd.get(), buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SourceCheck::missing;
    }
    if (n == 0) break;
    seen += static_cast<std::uint64_t>(n);
    if (seen > source.byte_size) return SourceCheck::stale;
    hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (seen != source.byte_size) return SourceCheck::stale;
  // Exact bytes: a digest declared in upper case never matches the lower-case hex computed here.
  return digest::hex(hash.finish()) == source.content_digest ? SourceCheck::fresh : SourceCheck::stale;
}

Json unreadable(const std::string& detail) {
  return Json{{"ok", false}, {"reason", "context_binding_unreadable"}, {"detail", detail}};
}

}  // namespace

Json revalidate_request(const Json& request) {
  const std::string root = internal::text_member(request, "root").value_or("");
  if (text::trim(root, text::Blanks::Unicode).empty()) return refusal("malformed_binding: missing root");
  const Json* value = internal::member(request, "binding");
  if (!value) return refusal("malformed_binding: missing binding");
  auto bound = BoundBinding::load(*value);
  if (!bound) return refusal(bound.error().message());
  const TaskContextBinding& b = bound->binding;
  if (!same_worktree(b.worktree, root))
    return refusal("wrong_worktree: binding is bound to " + b.worktree + ", gate ran against " + root);
  if (const Json* expect = internal::member(request, "expect"); expect && expect->is_object()) {
    const std::pair<std::string_view, std::string_view> words[] = {
        {"node", "wrong_node"}, {"attempt", "wrong_attempt"}, {"session", "foreign_session"}};
    const std::string* fields[] = {&b.node, &b.attempt, &b.session};
    for (std::size_t i = 0; i < 3; ++i) {
      auto want = internal::text_member(*expect, words[i].first);
      if (want && *want != *fields[i])
        return refusal(std::string(words[i].second) + ": expected " + *fields[i] + ", got " + *want);
    }
  }
  const bool slash = !root.empty() && root.back() == '/';
  for (const auto& source : b.required_sources) {
    const std::string path = root + (slash ? "" : "/") + source.path;
    switch (check_source(path, source)) {
      case SourceCheck::fresh: break;
      case SourceCheck::missing: return refusal("missing_source: " + source.path);
      case SourceCheck::stale: return refusal("stale_source: " + source.path);
    }
  }
  return Json{{"ok", true},
              {"node", b.node},
              {"attempt", b.attempt},
              {"stage", std::string(stage_name(b.stage))},
              {"checked_sources", static_cast<std::uint64_t>(b.required_sources.size())}};
}

Json gate_request(const Json& request) {
  const std::string node = internal::text_member(request, "node").value_or("");
  // The gate's node is checked against the binding unless `expect` names one itself.
  Json expect = Json::object();
  if (const Json* given = internal::member(request, "expect")) expect = *given;
  if (expect.is_object() && !expect.contains("node")) expect["node"] = node;

  Json declared;
  if (const Json* binding = internal::member(request, "binding")) {
    declared = *binding;
  } else {
    std::string path;
    if (const Json* env = internal::member(request, "env"); env && env->is_object())
      path = internal::text_member(*env, "JIV_TASK_CONTEXT_FILE").value_or("");
    else
      path = internal::task_context_file_from_env().value_or("");
    const std::string trimmed(text::trim(path, text::Blanks::Unicode));
    if (trimmed.empty()) return Json{{"ok", true}, {"declared", false}};
    // Read as the doors read their request: a regular file within the request cap.
    auto text = safe_read::read_regular(trimmed, safe_read::kRequestCap);
    if (!text) return unreadable(text.error().reason);
    if (!text::valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
    std::string why;
    auto value = json_text::parse(*text, &why);
    if (!value) return unreadable(why);
    if (!value->is_object()) return unreadable("binding file is not a JSON object");
    declared = std::move(*value);
  }

  const Json* root = internal::member(request, "root");
  Json check{{"binding", std::move(declared)}, {"expect", std::move(expect)}, {"root", root ? *root : Json(nullptr)}};
  Json answer = revalidate_request(check);
  if (answer["ok"].get<bool>()) return Json{{"ok", true}, {"declared", true}, {"answer", std::move(answer)}};
  const std::string& reason = answer["reason"].get_ref<const std::string&>();
  const std::string code = "context_" + reason.substr(0, reason.find(':'));
  return Json{{"ok", false}, {"reason", code}, {"detail", json_text::compact_dumps(answer, false)}};
}

int run_revalidate(Words args) { return internal::run_door(args, kRevalidateUsage, revalidate_request); }
int run_gate(Words args) { return internal::run_door(args, kGateUsage, gate_request); }

}  // namespace jiv::task_context
